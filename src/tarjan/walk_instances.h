// The definitions behind compute_subtree_sizes.h, for instantiating them
// with other estimators (the tests' recording estimator, for one).

#ifndef VARNOX_TARJAN_WALK_INSTANCES_H_
#define VARNOX_TARJAN_WALK_INSTANCES_H_

#include <cstdint>
#include <vector>

#include "tarjan/compute_subtree_sizes.h"
#include "tarjan/in_memory_graph.h"
#include "tarjan/store_graph.h"
#include "tarjan/tarjan_walk.h"

namespace varnox {

template <typename Estimator>
Status compute_subtree_sizes(SubtreeSizeContext& context) {
  StoreGraph graph(context);
  TarjanWalk<Estimator, StoreGraph> walk(graph);
  return walk.run();
}

template <typename Estimator>
std::vector<uint64_t> compute_subtree_sizes_in_memory(DenseGraph& graph) {
  InMemoryGraph source(graph, /*find_sole_owners=*/FOLDS_OWNED_SCCS<Estimator>);
  {
    TarjanWalk<Estimator, InMemoryGraph> walk(source);
    if (Status walked = walk.run(); !walked) internal_failure("the walk of an in-memory graph failed");
  }
  return source.subtree_sizes();
}

}  // namespace varnox

#endif  // VARNOX_TARJAN_WALK_INSTANCES_H_
