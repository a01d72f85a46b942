// Running a walk directly on a test store, and reading back what it wrote.

#ifndef VARNOX_TESTS_TARJAN_WALK_SUPPORT_H_
#define VARNOX_TESTS_TARJAN_WALK_SUPPORT_H_

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "heap_dump_explorer/environment.h"
#include "heap_dump_explorer/error.h"
#include "heap_dump_explorer/records.h"
#include "heap_dump_explorer/transaction.h"
#include "tarjan/tarjan_walk.h"

namespace varnox::testing {

// The walk as the post-import pass runs it, without the summaries: a write
// transaction, then a read snapshot with its roots cursor; commits only on
// success. `before_walk` may change the write transaction first.
template <typename Estimator, typename BeforeWalk>
Status run_walk(const HeapDumpExplorer& explorer, BeforeWalk before_walk) {
  StoreResult<WriteTransaction> write_txn = begin_write(explorer.env);
  if (!write_txn) return std::unexpected(write_txn.error());
  before_walk(*write_txn);
  Status walked;
  {
    StoreResult<ReadTransaction> read_txn = begin_read(explorer.env);
    if (!read_txn) return std::unexpected(read_txn.error());
    StoreResult<Cursor> roots = open_cursor(*read_txn, explorer.primary);
    if (!roots) return std::unexpected(roots.error());
    IdSet module_ids;
    SubtreeSizeContext context{module_ids, explorer, *read_txn, *write_txn, *roots};
    walked = compute_subtree_sizes<Estimator>(context);
  }
  if (!walked) return walked;
  if (auto committed = commit(std::move(*write_txn)); !committed) return std::unexpected(committed.error());
  return {};
}

template <typename Estimator>
Status run_walk(const HeapDumpExplorer& explorer) {
  return run_walk<Estimator>(explorer, [](WriteTransaction&) {});
}

// Every record's `subtree_size`, by id.
std::map<ObjectId, std::optional<uint64_t>> stored_subtree_sizes(const HeapDumpExplorer& explorer);

// Every record, by id.
std::map<ObjectId, RawObjectRecord> stored_records(const HeapDumpExplorer& explorer);

// Every (key, entry) of `types_subtree_size_index`, in stored order; the key
// as its bytes.
std::vector<std::pair<std::string, SizeIndexEntry>> subtree_index_rows(const HeapDumpExplorer& explorer);

}  // namespace varnox::testing

#endif  // VARNOX_TESTS_TARJAN_WALK_SUPPORT_H_
