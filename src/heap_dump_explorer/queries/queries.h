// The read side of the store. Every query runs in one read-only transaction
// of its own, ended before the result is returned.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_QUERIES_QUERIES_H_
#define VARNOX_HEAP_DUMP_EXPLORER_QUERIES_QUERIES_H_

#include <optional>
#include <utility>
#include <vector>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"
#include "heap_dump_explorer/store/transaction.h"

namespace varnox {

Result<std::optional<ObjectRecord>, StoreError> get_object(const HeapDumpExplorer& explorer, ObjectId obj_id);
Result<std::vector<std::pair<TypeSelector, TypeSummary>>, StoreError> get_type_summaries(
    const HeapDumpExplorer& explorer);
// The `count` of the selector's row, 0 without one: `get_count_for_type`.
Result<uint64_t, StoreError> count_for_type(const HeapDumpExplorer& explorer, const TypeSelector& selector);
// The pages of 1000 entries that `count_for_type` entries fill.
Result<uint64_t, StoreError> get_page_count_for_type(const HeapDumpExplorer& explorer, const TypeSelector& typename_);
// `page` none lists every entry; page p the entries p*1000 to p*1000+999.
Result<std::vector<ObjectSummary>, StoreError> get_objects_by_type(const HeapDumpExplorer& explorer,
                                                                   const TypeSelector& typename_,
                                                                   std::optional<uint64_t> page);
Result<std::vector<ObjectSummary>, StoreError> get_objects_by_type_ordered_by_size(const HeapDumpExplorer& explorer,
                                                                                   const TypeSelector& type,
                                                                                   bool subtree_size,
                                                                                   std::optional<uint64_t> page);

// One record as ObjectSummary inside the caller's transaction; a missing
// record is the Decoding error "Decoding error: Missing record for ID {}".
Result<ObjectSummary, StoreError> load_object_summary(const Transaction& txn, const HeapDumpExplorer& explorer,
                                                      ObjectId id);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_QUERIES_QUERIES_H_
