#include "tarjan/compute_subtree_sizes.h"

#include "tarjan/tarjan_walk.h"

namespace varnox {

template Status compute_subtree_sizes<LowEstimator>(SubtreeSizeContext& context);
template Status compute_subtree_sizes<MediumEstimator>(SubtreeSizeContext& context);
template Status compute_subtree_sizes<HighEstimator>(SubtreeSizeContext& context);
template Status compute_subtree_sizes<ExactEstimator>(SubtreeSizeContext& context);

}  // namespace varnox
