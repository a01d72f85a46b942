// `compute_subtree_sizes`: gives every record of `primary` its
// `subtree_size`, the estimated total size of everything reachable from it
// along references (itself included, each object once), and adds each
// object's `types_subtree_size_index` entries.
//
// Two entries run the one walk of tarjan_walk.h over two graphs:
//
// - `compute_subtree_sizes` walks the store itself. It reads only through
//   `context.read_txn`, writes each member through `context.write_txn` when
//   its SCC closes, fills `context.module_ids` and advances `context.roots`.
//   On success every record of the read snapshot has been rewritten; on the
//   first error the walk stops and returns it, leaving what it wrote in
//   `write_txn` for the caller to abort. It serves every store.
// - `compute_subtree_sizes_in_memory` walks a graph read by one scan
//   (dense_graph.h) and gives each node's subtree size, to be written in key
//   order afterwards (sorted_writes.h). It cannot fail.
//
// Over the same undamaged store both give every object the same value.
// The instances below are compiled once, in compute_subtree_sizes.cc.

#ifndef VARNOX_TARJAN_COMPUTE_SUBTREE_SIZES_H_
#define VARNOX_TARJAN_COMPUTE_SUBTREE_SIZES_H_

#include <cstdint>
#include <vector>

#include "heap_dump_explorer/store/error.h"
#include "tarjan/dense_graph.h"
#include "tarjan/estimators.h"
#include "tarjan/subtree_size_context.h"

namespace varnox {

template <typename Estimator>
Status compute_subtree_sizes(SubtreeSizeContext& context);

// One subtree size per node of `graph`. Its sizes, edge ranges and referrer
// counts are used up (released); its ids, types and edges stay.
template <typename Estimator>
std::vector<uint64_t> compute_subtree_sizes_in_memory(DenseGraph& graph);

extern template Status compute_subtree_sizes<LowEstimator>(SubtreeSizeContext& context);
extern template Status compute_subtree_sizes<MediumEstimator>(SubtreeSizeContext& context);
extern template Status compute_subtree_sizes<HighEstimator>(SubtreeSizeContext& context);
extern template Status compute_subtree_sizes<ExactEstimator>(SubtreeSizeContext& context);

extern template std::vector<uint64_t> compute_subtree_sizes_in_memory<LowEstimator>(DenseGraph& graph);
extern template std::vector<uint64_t> compute_subtree_sizes_in_memory<MediumEstimator>(DenseGraph& graph);
extern template std::vector<uint64_t> compute_subtree_sizes_in_memory<HighEstimator>(DenseGraph& graph);
extern template std::vector<uint64_t> compute_subtree_sizes_in_memory<ExactEstimator>(DenseGraph& graph);

}  // namespace varnox

#endif  // VARNOX_TARJAN_COMPUTE_SUBTREE_SIZES_H_
