// The import's six writes of one record, made at once, in their order: the
// record in `primary`, a `referrers` pair per reference, the id under its
// type and under "All Types" in `types`, and its size entry under both in
// `types_size_index`. The import gathers the same writes and makes them
// sorted (import_batch.h); tests compare the two, and tests and benchmarks
// write stores with these.

#ifndef VARNOX_TESTS_SUPPORT_RECORD_WRITES_H_
#define VARNOX_TESTS_SUPPORT_RECORD_WRITES_H_

#include <string_view>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/base/result.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"
#include "heap_dump_explorer/store/transaction.h"

namespace varnox::testing {

Result<void, StoreError> write_imported_record(WriteTransaction& txn, const HeapDumpExplorer& explorer,
                                               const RawObjectRecord& record);

// The same six writes with the record's JSON already encoded as `json`.
Result<void, StoreError> write_encoded_record(WriteTransaction& txn, const HeapDumpExplorer& explorer,
                                              const RawObjectRecord& record, std::string_view json);

// Stores `bytes` in `primary` under `id` as they are, in a transaction of its
// own, as a damaged store would hold them.
Result<void, StoreError> put_primary_bytes(const HeapDumpExplorer& explorer, ObjectId id, std::string_view bytes);

}  // namespace varnox::testing

#endif  // VARNOX_TESTS_SUPPORT_RECORD_WRITES_H_
