// The walk's graph read from a `DenseGraph` (dense_graph.h): nothing to load
// and nothing that can fail. Each member's result is kept with its node, for
// the writes in key order after the walk (sorted_writes.h).
//
// It counts the referrers of each closed SCC: every edge is taken exactly
// once, so the edges into an SCC's members that are still untaken when it
// closes are exactly the later merges of its stored sketch. On request it
// also finds each node's sole owner, for the walks that fold SCCs
// (tarjan_walk.h).

#ifndef VARNOX_TARJAN_IN_MEMORY_GRAPH_H_
#define VARNOX_TARJAN_IN_MEMORY_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "heap_dump_explorer/base/huge_page_allocator.h"
#include "heap_dump_explorer/store/error.h"
#include "tarjan/dense_graph.h"

namespace varnox {

class InMemoryGraph {
 public:
  using Node = DenseGraph::Node;
  using Visit = Node;

  // Everything the walk reads or writes of one node, in one place: a visit
  // touches one cache line rather than one in each of several arrays. Node
  // numbers stay below 2^31 and edges below 2^32 (dense_graph.cc), and so do
  // indices and SCC numbers, which count nodes.
  struct Entry {
    static constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();
    // The node's own size until its SCC closes, then its subtree size.
    uint64_t value = 0;
    uint32_t edge_begin = 0;  // its children are edges[edge_begin, edge_end)
    uint32_t edge_end = 0;
    uint32_t referrers = 0;   // edges into it not taken yet
    uint32_t index = NONE;    // NONE until visited
    uint32_t scc = NONE;      // the SCC's number once it has closed
    // The one other node that all its edges in come from (self-references
    // aside); NONE when it has none or when owners were not asked for,
    // MANY when they come from several.
    uint32_t owner = NONE;

    bool on_stack() const { return scc == NONE; }
  };
  static constexpr uint32_t MANY = Entry::NONE - 1;

  // The unread part of a node's children in `edges`.
  struct Children {
    uint32_t next = 0;
    uint32_t end = 0;
  };

  static constexpr bool COUNTS_REFERRERS = true;
  static constexpr bool KNOWS_SOLE_OWNERS = true;

  // Takes the graph's sizes, edge ranges and referrer counts over (they are
  // released from the graph) and reads its edges; finds the sole owners
  // when asked to.
  InMemoryGraph(DenseGraph& graph, bool find_sole_owners) : edges_(graph.edges), entries_(graph.node_count()) {
    for (size_t n = 0; n < entries_.size(); ++n) {
      entries_[n] = Entry{.value = graph.sizes[n],
                          .edge_begin = static_cast<uint32_t>(graph.edge_begin[n]),
                          .edge_end = static_cast<uint32_t>(graph.edge_begin[n + 1]),
                          .referrers = graph.referrers[n]};
    }
    std::vector<uint64_t>().swap(graph.sizes);
    std::vector<uint64_t>().swap(graph.edge_begin);
    std::vector<uint32_t>().swap(graph.referrers);
    if (find_sole_owners) this->find_sole_owners();
  }

  // After the walk: each node's subtree size.
  std::vector<uint64_t> subtree_sizes() const {
    std::vector<uint64_t> sizes(entries_.size());
    for (size_t n = 0; n < entries_.size(); ++n) sizes[n] = entries_[n].value;
    return sizes;
  }

  // Nodes are numbered in id order, so the roots are the unvisited ones in
  // number order.
  Result<std::optional<Visit>, StoreError> next_root() {
    while (next_root_ < entries_.size() && entries_[next_root_].index != Entry::NONE) ++next_root_;
    if (next_root_ == entries_.size()) return std::nullopt;
    return static_cast<Visit>(next_root_);
  }

  Node node(Visit visit) const { return visit; }
  uint64_t size(Visit visit) const { return entries_[visit].value; }
  Entry* entry(Node node) { return entries_[node].index != Entry::NONE ? &entries_[node] : nullptr; }
  void enter(Visit visit, uint64_t index) { entries_[visit].index = static_cast<uint32_t>(index); }

  Result<Children, StoreError> load_children(Visit visit) const {
    const Entry& entry = entries_[visit];
    // The children are taken one by one, each after the whole walk below
    // the one before: fetching their entries now lets them arrive meanwhile.
    constexpr uint32_t AHEAD = 8;
    for (uint32_t e = entry.edge_begin; e < entry.edge_end && e < entry.edge_begin + AHEAD; ++e) {
      __builtin_prefetch(&entries_[edges_[e]]);
    }
    return Children{.next = entry.edge_begin, .end = entry.edge_end};
  }

  std::optional<Visit> next_child(Children& children) {
    if (children.next == children.end) return std::nullopt;
    const Node child = edges_[children.next++];
    --entries_[child].referrers;
    return child;
  }

  void drop_children(const Children&) const {}

  template <typename Estimator>
  Result<void, StoreError> close_scc(std::span<const Node> members, const typename Estimator::SizeSketch& sketch) {
    const uint64_t subtree_size = Estimator::estimate(sketch);
    for (Node member : members) entries_[member].value = subtree_size;
    return {};
  }

  uint64_t referrers_left(std::span<const Node> members) const {
    uint64_t left = 0;
    for (Node member : members) left += entries_[member].referrers;
    return left;
  }

  bool solely_owned(Node node) const { return entries_[node].owner < MANY; }

  void close_folded_scc(Node member, uint64_t subtree_size) { entries_[member].value = subtree_size; }

 private:
  void find_sole_owners() {
    constexpr size_t LOOKAHEAD = 16;
    for (size_t n = 0; n < entries_.size(); ++n) {
      const auto owner = static_cast<uint32_t>(n);
      const Entry& entry = entries_[n];
      for (uint32_t e = entry.edge_begin; e < entry.edge_end; ++e) {
        if (e + LOOKAHEAD < edges_.size()) __builtin_prefetch(&entries_[edges_[e + LOOKAHEAD]]);
        uint32_t& child_owner = entries_[edges_[e]].owner;
        if (edges_[e] == owner || child_owner == owner) continue;
        child_owner = child_owner == Entry::NONE ? owner : MANY;
      }
    }
  }

  const std::vector<Node>& edges_;
  std::vector<Entry, HugePageAllocator<Entry>> entries_;
  size_t next_root_ = 0;
};

}  // namespace varnox

#endif  // VARNOX_TARJAN_IN_MEMORY_GRAPH_H_
