// `compute_subtree_sizes`: gives every record of `primary` its
// `subtree_size`, the estimated total size of everything reachable from it
// along references (itself included, each object once), and adds each
// object's `types_subtree_size_index` entries.
//
// Reads only through `context.read_txn`; writes only through
// `context.write_txn`; fills `context.module_ids` and advances
// `context.roots`. On success every record of the read snapshot has been
// rewritten; on the first error the walk stops and returns it, leaving what
// it wrote in `write_txn` for the caller to abort. The four instances below
// are compiled once, in compute_subtree_sizes.cc; tarjan_walk.h holds the
// definition for other estimators.

#ifndef VARNOX_TARJAN_COMPUTE_SUBTREE_SIZES_H_
#define VARNOX_TARJAN_COMPUTE_SUBTREE_SIZES_H_

#include "heap_dump_explorer/error.h"
#include "tarjan/estimators.h"
#include "tarjan/subtree_size_context.h"

namespace varnox {

template <typename Estimator>
Status compute_subtree_sizes(SubtreeSizeContext& context);

extern template Status compute_subtree_sizes<LowEstimator>(SubtreeSizeContext& context);
extern template Status compute_subtree_sizes<MediumEstimator>(SubtreeSizeContext& context);
extern template Status compute_subtree_sizes<HighEstimator>(SubtreeSizeContext& context);
extern template Status compute_subtree_sizes<ExactEstimator>(SubtreeSizeContext& context);

}  // namespace varnox

#endif  // VARNOX_TARJAN_COMPUTE_SUBTREE_SIZES_H_
