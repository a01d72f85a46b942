// The walk's graph read from a `DenseGraph` (dense_graph.h): nothing to load
// and nothing that can fail. Each member's result is kept as one number per
// node, for the writes in key order after the walk (sorted_writes.h).
//
// It counts the referrers of each closed SCC: every edge is taken exactly
// once, so the edges into an SCC's members that are still untaken when it
// closes are exactly the later merges of its stored sketch.

#ifndef VARNOX_TARJAN_IN_MEMORY_GRAPH_H_
#define VARNOX_TARJAN_IN_MEMORY_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "heap_dump_explorer/store/error.h"
#include "tarjan/dense_graph.h"

namespace varnox {

class InMemoryGraph {
 public:
  using Node = DenseGraph::Node;
  using Visit = Node;

  // Node numbers stay below 2^31 (dense_graph.cc), and so do indices
  // and SCC numbers, which count nodes.
  struct Entry {
    static constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();
    uint32_t index = NONE;  // NONE until visited
    uint32_t scc = NONE;    // the SCC's number once it has closed

    bool on_stack() const { return scc == NONE; }
  };

  // The unread part of a node's children in `edges`.
  struct Children {
    uint64_t next = 0;
    uint64_t end = 0;
  };

  static constexpr bool COUNTS_REFERRERS = true;

  // Reads the graph and uses up its referrer counts. `subtree_sizes` gets one
  // element per node.
  InMemoryGraph(DenseGraph& graph, std::vector<uint64_t>& subtree_sizes)
      : graph_(graph), subtree_sizes_(subtree_sizes), entries_(graph.node_count()) {
    subtree_sizes_.assign(graph.node_count(), 0);
  }

  // Nodes are numbered in id order, so the roots are the unvisited ones in
  // number order.
  Result<std::optional<Visit>, StoreError> next_root() {
    while (next_root_ < graph_.node_count() && entries_[next_root_].index != Entry::NONE) ++next_root_;
    if (next_root_ == graph_.node_count()) return std::nullopt;
    return static_cast<Visit>(next_root_);
  }

  Node node(Visit visit) const { return visit; }
  uint64_t size(Visit visit) const { return graph_.sizes[visit]; }
  Entry* entry(Node node) { return entries_[node].index != Entry::NONE ? &entries_[node] : nullptr; }
  void enter(Visit visit, uint64_t index) {
    entries_[visit] = Entry{.index = static_cast<uint32_t>(index), .scc = Entry::NONE};
  }

  Result<Children, StoreError> load_children(Visit visit) const {
    return Children{.next = graph_.edge_begin[visit], .end = graph_.edge_begin[visit + 1]};
  }

  std::optional<Visit> next_child(Children& children) {
    if (children.next == children.end) return std::nullopt;
    const Node child = graph_.edges[children.next++];
    --graph_.referrers[child];
    return child;
  }

  void drop_children(const Children&) const {}

  template <typename Estimator>
  Result<void, StoreError> close_scc(std::span<const Node> members, const typename Estimator::SizeSketch& sketch) {
    const uint64_t subtree_size = Estimator::estimate(sketch);
    for (Node member : members) subtree_sizes_[member] = subtree_size;
    return {};
  }

  uint64_t referrers_left(std::span<const Node> members) const {
    uint64_t left = 0;
    for (Node member : members) left += graph_.referrers[member];
    return left;
  }

 private:
  DenseGraph& graph_;
  std::vector<uint64_t>& subtree_sizes_;
  std::vector<Entry> entries_;
  size_t next_root_ = 0;
};

}  // namespace varnox

#endif  // VARNOX_TARJAN_IN_MEMORY_GRAPH_H_
