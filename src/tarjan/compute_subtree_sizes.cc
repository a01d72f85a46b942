/*
 * Compiles both entries of the walk once for each of the four estimators, with the template
 * definitions taken from walk_instances.h, so that callers link to these instances.
 */
#include "tarjan/compute_subtree_sizes.h"

#include "tarjan/walk_instances.h"

namespace varnox {

// Each estimator needs its own line here and below; callers see only the declarations, so an
// estimator without one cannot link.
template Status compute_subtree_sizes<LowEstimator>(SubtreeSizeContext& context);
template Status compute_subtree_sizes<MediumEstimator>(SubtreeSizeContext& context);
template Status compute_subtree_sizes<HighEstimator>(SubtreeSizeContext& context);
template Status compute_subtree_sizes<ExactEstimator>(SubtreeSizeContext& context);

template std::vector<uint64_t> compute_subtree_sizes_in_memory<LowEstimator>(DenseGraph& graph);
template std::vector<uint64_t> compute_subtree_sizes_in_memory<MediumEstimator>(DenseGraph& graph);
template std::vector<uint64_t> compute_subtree_sizes_in_memory<HighEstimator>(DenseGraph& graph);
template std::vector<uint64_t> compute_subtree_sizes_in_memory<ExactEstimator>(DenseGraph& graph);

}  // namespace varnox
