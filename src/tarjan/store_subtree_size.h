// The subtree-size writer: stores one member's result when its strongly
// connected component closes.

#ifndef VARNOX_TARJAN_STORE_SUBTREE_SIZE_H_
#define VARNOX_TARJAN_STORE_SUBTREE_SIZE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/error.h"
#include "heap_dump_explorer/store/primary.h"
#include "heap_dump_explorer/store/tables.h"
#include "tarjan/subtree_size_context.h"

namespace varnox {

// "Missing record for node ID {id}": the object's own key holds no record of
// it.
StoreError missing_node_record(ObjectId id);

// The error of a record read under `key` whose own `id` differs. The pass
// knows an object by its record's id and writes it back under that id, so
// going on would rewrite the record under another key or make one up. When
// key `id` holds the record of `id`, the text names both keys; otherwise the
// object has no record of its own, and the text says so as the writer would.
// A read of key `id` that fails gives its own error.
StoreError misplaced_record(const Transaction& txn, const DatabaseHandle& primary, ObjectId key, ObjectId id);

// Rewrites the record of `id` with `subtree_size` = the sketch's estimate and
// adds {estimate, id} to `types_subtree_size_index` under the record's type
// and under "All Types", all through `write_txn`. Nothing is written before
// the record has been read; an error after the first put leaves the earlier
// puts in the transaction, which the pass then aborts whole. Entries are
// only ever added: one from an earlier pass with another value stays.
template <typename Estimator>
Result<void, StoreError> store_subtree_size(SubtreeSizeContext& context, ObjectId id,
                                            const typename Estimator::SizeSketch& sketch) {
  Result<std::optional<RawObjectRecord>, StoreError> read =
      get_raw_object_record(context.write_txn, context.explorer.primary, id);
  if (!read) return std::unexpected(std::move(read.error()));
  // The walk's ids come from a snapshot of a store nothing deletes from, so
  // this holds on any undamaged store; it guards against one that is not.
  if (!read->has_value()) return std::unexpected(missing_node_record(id));
  RawObjectRecord& record = **read;
  // The put keys the record by its own id, which must be the one read.
  if (record.id != id) {
    return std::unexpected(misplaced_record(context.write_txn, context.explorer.primary, id, record.id));
  }

  const uint64_t subtree_size = Estimator::estimate(sketch);
  record.subtree_size = subtree_size;
  if (auto put = put_raw_object_record(context.write_txn, context.explorer.primary, record); !put) return put;

  const SizeIndexEntry entry{.size = subtree_size, .id = id};
  auto& index = context.explorer.types_subtree_size_index;
  if (auto put = put_size_index_entry(context.write_txn, index, TypeSelector::named(std::move(record.type)), entry);
      !put) {
    return put;
  }
  return put_size_index_entry(context.write_txn, index, TypeSelector::all_types(), entry);
}

}  // namespace varnox

#endif  // VARNOX_TARJAN_STORE_SUBTREE_SIZE_H_
