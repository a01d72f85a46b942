#include "heap_dump_explorer/pass/finish_import.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "heap_dump_explorer/base/internal_failure.h"
#include "heap_dump_explorer/store/codecs.h"
#include "heap_dump_explorer/store/tables.h"
#include "heap_dump_explorer/store/transaction.h"
#include "tarjan/compute_subtree_sizes.h"
#include "tarjan/dense_graph.h"
#include "tarjan/sorted_writes.h"

namespace varnox {
namespace {

// One row per key of `types_size_index`: the number of its duplicates and the
// wrapping sum of their sizes. Keys come in order, so a key's duplicates are
// consecutive and one running total suffices whatever the store's size.
// Equal key bytes decode to equal selectors (and different bytes never do),
// so a key is decoded only where its bytes change: its first row, where a
// key that does not decode fails as it would on every row.
Result<void, StoreError> rebuild_type_summaries(const HeapDumpExplorer& explorer, const ReadTransaction& read_txn,
                                                WriteTransaction& write_txn) {
  Result<Cursor, StoreError> cursor = open_cursor(read_txn, explorer.types_size_index);
  if (!cursor) return std::unexpected(std::move(cursor.error()));

  std::optional<TypeSelector> current;
  std::string current_bytes;
  TypeSummary summary;
  for (;;) {
    auto row = next_raw_row(*cursor);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!row->has_value()) break;
    const auto& [key_bytes, entry_bytes] = **row;
    std::optional<TypeSelector> key;
    if (!current.has_value() || key_bytes != current_bytes) {
      Result<TypeSelector, StoreError> decoded = TypeSelectorCodec::decode(key_bytes);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      key = std::move(*decoded);
    }
    Result<SizeIndexEntry, StoreError> entry = SizeIndexEntryCodec::decode(entry_bytes);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (key.has_value()) {
      if (current.has_value()) {
        if (auto put = put_type_summary(write_txn, explorer.type_summaries, *current, summary); !put) return put;
        summary = TypeSummary{};
      }
      current = std::move(key);
      current_bytes.assign(key_bytes);
    }
    summary.count += 1;
    summary.total_size += entry->size;
  }
  cursor->close();
  if (!current.has_value()) return {};
  return put_type_summary(write_txn, explorer.type_summaries, *current, summary);
}

// The walk reads a snapshot begun after `write_txn`, which has written
// nothing to `primary`: both see the same records. When the scan can take
// them at face value, the walk runs in memory and the results are written in
// key order; otherwise (and on request) it walks the store itself, which
// meets every fault of a damaged store exactly where the walk reaches it.
template <typename Estimator>
Status walk(const HeapDumpExplorer& explorer, WriteTransaction& write_txn, WalkRoute route) {
  if (route == WalkRoute::InMemoryWhenPossible) {
    Result<ReadTransaction, StoreError> scan_txn = begin_read(explorer.env);
    if (!scan_txn) return std::unexpected(std::move(scan_txn.error()));
    std::optional<DenseGraph> graph = scan_dense_graph(*scan_txn, explorer.primary);
    if (graph.has_value()) {
      const std::vector<uint64_t> subtree_sizes = compute_subtree_sizes_in_memory<Estimator>(*graph);
      // Only ids, types and the results are needed from here on.
      std::vector<DenseGraph::Node>().swap(graph->edges);
      if (auto written = write_subtree_sizes_in_key_order(write_txn, explorer, *graph, subtree_sizes); !written) {
        return std::unexpected(std::move(written.error()));
      }
      return {};
    }
  }
  // A transaction of its own: an LMDB failure that made the scan give up
  // leaves the scan's transaction unusable, and the walk over the store is
  // to meet that failure itself. No other writer can commit while
  // `write_txn` lives, so this snapshot holds the same records.
  Result<ReadTransaction, StoreError> read_txn = begin_read(explorer.env);
  if (!read_txn) return std::unexpected(std::move(read_txn.error()));
  Result<Cursor, StoreError> roots = open_cursor(*read_txn, explorer.primary);
  if (!roots) return std::unexpected(std::move(roots.error()));
  // Declared after the transaction and the cursor, so released before them;
  // the cursor closes before its transaction ends.
  IdSet module_ids;
  SubtreeSizeContext context{
      .module_ids = module_ids,
      .explorer = explorer,
      .read_txn = *read_txn,
      .write_txn = write_txn,
      .roots = *roots,
  };
  return compute_subtree_sizes<Estimator>(context);
}

Status compute_for_precision(const HeapDumpExplorer& explorer, WriteTransaction& write_txn,
                             EstimatorPrecision precision, WalkRoute route) {
  switch (precision) {
    case EstimatorPrecision::NoEstimates:
      return {};
    case EstimatorPrecision::Low:
      return walk<LowEstimator>(explorer, write_txn, route);
    case EstimatorPrecision::Medium:
      return walk<MediumEstimator>(explorer, write_txn, route);
    case EstimatorPrecision::High:
      return walk<HighEstimator>(explorer, write_txn, route);
    case EstimatorPrecision::Exact:
      return walk<ExactEstimator>(explorer, write_txn, route);
  }
  internal_failure("unknown estimator precision");
}

}  // namespace

// `write_txn` begins first, so both read snapshots see the store as last
// committed, the import just committed included, and nothing of this pass.
// Any error returns before the commit; the transaction then aborts as it goes
// out of scope and nothing of the pass persists.
Status finish_import(const HeapDumpExplorer& explorer, EstimatorPrecision precision, WalkRoute route) {
  Result<WriteTransaction, StoreError> write_txn = begin_write(explorer.env);
  if (!write_txn) return std::unexpected(std::move(write_txn.error()));
  {
    Result<ReadTransaction, StoreError> read_txn = begin_read(explorer.env);
    if (!read_txn) return std::unexpected(std::move(read_txn.error()));
    if (auto rebuilt = rebuild_type_summaries(explorer, *read_txn, *write_txn); !rebuilt) {
      return std::unexpected(std::move(rebuilt.error()));
    }
  }
  if (Status computed = compute_for_precision(explorer, *write_txn, precision, route); !computed) return computed;
  if (auto committed = commit(std::move(*write_txn)); !committed) return std::unexpected(std::move(committed.error()));
  return {};
}

}  // namespace varnox
