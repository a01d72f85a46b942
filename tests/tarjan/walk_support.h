// Running a walk directly on a test store, and reading back what it wrote.

#ifndef VARNOX_TESTS_TARJAN_WALK_SUPPORT_H_
#define VARNOX_TESTS_TARJAN_WALK_SUPPORT_H_

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"
#include "heap_dump_explorer/store/transaction.h"
#include "tarjan/dense_graph.h"
#include "tarjan/sorted_writes.h"
#include "tarjan/walk_instances.h"

namespace varnox::testing {

// The walk as the post-import pass runs it, without the summaries: a write
// transaction, then a read snapshot with its roots cursor; commits only on
// success. `before_walk` may change the write transaction first.
template <typename Estimator, typename BeforeWalk>
Status run_walk(const HeapDumpExplorer& explorer, BeforeWalk before_walk) {
  Result<WriteTransaction, StoreError> write_txn = begin_write(explorer.env);
  if (!write_txn) return std::unexpected(write_txn.error());
  before_walk(*write_txn);
  Status walked;
  {
    Result<ReadTransaction, StoreError> read_txn = begin_read(explorer.env);
    if (!read_txn) return std::unexpected(read_txn.error());
    Result<Cursor, StoreError> roots = open_cursor(*read_txn, explorer.primary);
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

// The walk as the post-import pass runs it when the scan takes the store at
// face value: one scan of the snapshot, the walk in memory, then the writes
// in key order; commits only on success. A store the scan refuses fails
// the test.
template <typename Estimator>
Status run_in_memory_walk(const HeapDumpExplorer& explorer) {
  Result<WriteTransaction, StoreError> write_txn = begin_write(explorer.env);
  if (!write_txn) return std::unexpected(write_txn.error());
  {
    Result<ReadTransaction, StoreError> read_txn = begin_read(explorer.env);
    if (!read_txn) return std::unexpected(read_txn.error());
    std::optional<DenseGraph> graph = scan_dense_graph(*read_txn, explorer.primary);
    EXPECT_TRUE(graph.has_value()) << "the scan refused the store";
    if (!graph) return std::unexpected(Error::message("the scan refused the store"));
    const std::vector<uint64_t> subtree_sizes = compute_subtree_sizes_in_memory<Estimator>(*graph);
    if (auto written = write_subtree_sizes_in_key_order(*write_txn, explorer, *graph, subtree_sizes); !written) {
      return std::unexpected(written.error());
    }
  }
  if (auto committed = commit(std::move(*write_txn)); !committed) return std::unexpected(committed.error());
  return {};
}

// Where a test's walk reads the graph from.
enum class WalkSource { Store, InMemory };
inline constexpr WalkSource WALK_SOURCES[] = {WalkSource::Store, WalkSource::InMemory};
inline const char* walk_source_name(WalkSource source) {
  return source == WalkSource::Store ? "over the store" : "in memory";
}

template <typename Estimator>
Status run_walk_from(WalkSource source, const HeapDumpExplorer& explorer) {
  return source == WalkSource::Store ? run_walk<Estimator>(explorer) : run_in_memory_walk<Estimator>(explorer);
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
