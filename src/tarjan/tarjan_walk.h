// The strongly-connected-component walk behind the subtree sizes, generic
// over the estimator (estimators.h) and over where it reads the graph from
// (store_graph.h: the store itself; in_memory_graph.h: the graph of one
// scan).
//
// An iterative Tarjan walk over the reference graph of `primary`: roots in
// ascending id order, each not yet visited one; the edges of a record are its
// references, in stored order, to ids that have a record whose type is not
// MODULE_TYPE_NAME. Each strongly connected component (SCC) is numbered in the
// order it closes (0, 1, ...), which is reverse topological: every SCC it
// reaches has closed, and so has its final sketch, before it closes. An SCC's
// sketch is its accumulator (the sketches of every closed SCC reached from
// its members) plus the SCC itself, keyed by its number and weighted by the
// wrapping sum of its members' sizes. The graph is told the sketch of every
// SCC the moment it closes.
//
// Folding, for an estimator whose estimate is an exact sum
// (FOLDS_OWNED_SCCS) over a graph that knows sole owners: an SCC of one
// node v whose edges in (self-references aside) all come from one other
// node u can only be reached through u's SCC P. So an SCC other than v
// reaches v exactly when it reaches P, and v needs no key of its own: it is
// left out of every sketch, and its weight, the wrapping sum of its own size
// and of the weights folded into it, is added once to P's weight, by the
// first of u's edges to v that is taken. v's subtree size is its weight plus
// its sketch's estimate; a keyed SCC's sketch holds itself under its folded
// weight, which makes its estimate the same sum. Keys then count the keyed
// SCCs alone, in closing order, so that sketches hold few and dense keys.
//
// Everything follows from the graph alone (roots in id order, children in
// stored order, a child visited the moment it is taken), so two walks over
// one store give the same numbers and values, whichever graph they read.
// Nothing iterates a hash map, so hashing never shows in a result.
//
// The depth of the reference graph is limited only by memory: the depth-
// first path is the explicit `frames_` stack, never the call stack.
//
// A graph is a class with
//   using Node = ...;      // how the walk names a node
//   using Visit = ...;     // a node about to be visited: its name, its size
//                          // and whatever load_children needs
//   using Children = ...;  // a frame's children, taken front to back
//   using Entry = ...;     // a visited node: `index`, `scc`, `on_stack()`
//   static constexpr bool COUNTS_REFERRERS;
//   Result<std::optional<Visit>, StoreError> next_root();   // the next unvisited root
//   Node node(const Visit&); uint64_t size(const Visit&);
//   void enter(const Visit&, uint64_t index);       // makes its Entry
//   Entry* entry(Node);                              // none when not visited
//   Result<Children, StoreError> load_children(const Visit&);  // the child filter
//   std::optional<Visit> next_child(Children&);      // takes one edge
//   void drop_children(const Children&);             // the frame has ended
//   template <typename Estimator>
//   Result<void, StoreError> close_scc(std::span<const Node> members, const SizeSketch&);
//   uint64_t referrers_left(std::span<const Node> members);  // if counted
//   static constexpr bool KNOWS_SOLE_OWNERS;
//   bool solely_owned(Node);  // its edges in come from one other node
//   void close_folded_scc(Node member, uint64_t subtree_size);
// (the last two only when the graph knows sole owners, which needs it to
// count referrers).
// `close_scc` gets the members bottom of the stack first (the SCC's root
// first); the pop order is the reverse. When the graph counts referrers,
// `referrers_left` is the number of edges into the members not taken yet:
// once as many merges of the SCC's stored sketch have happened, nothing
// reads it again and it is released.

#ifndef VARNOX_TARJAN_TARJAN_WALK_H_
#define VARNOX_TARJAN_TARJAN_WALK_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "heap_dump_explorer/base/huge_page_allocator.h"
#include "heap_dump_explorer/base/internal_failure.h"
#include "heap_dump_explorer/store/error.h"
#include "tarjan/estimators.h"

namespace varnox {

enum class FrameState : uint8_t {
  NextChild,          // take the next child; a new frame starts here
  WaitingForChild,    // the frame of a depth-first child lies directly above
  ChildProcessed,     // that child's frame has ended and left its report
  ChildrenExhausted,  // every child is handled; the frame ends when next taken
};

template <typename Estimator, typename Graph>
class TarjanWalk {
 public:
  using SizeSketch = typename Estimator::SizeSketch;
  using Node = typename Graph::Node;
  using Visit = typename Graph::Visit;

  static constexpr bool FOLDS = FOLDS_OWNED_SCCS<Estimator> && Graph::KNOWS_SOLE_OWNERS;
  static_assert(!FOLDS || Graph::COUNTS_REFERRERS, "folding releases sketches by their referrer counts");

  explicit TarjanWalk(Graph& graph) : graph_(graph) {}
  TarjanWalk(const TarjanWalk&) = delete;
  TarjanWalk& operator=(const TarjanWalk&) = delete;

  // Walks every node and has each SCC's sketch handed to the graph; the
  // first error ends the walk at once.
  Status run();

 private:
  // One node on the depth-first path. Its low-link lives here rather than in
  // its entry: only the node's own frame ever changes it, and its parent
  // learns the final value from the frame's report.
  struct Frame {
    Node node{};
    uint64_t index = 0;
    uint64_t lowlink = 0;  // at most `index`; only decreases
    // The node's own size plus the `size_sum` of each depth-first child that
    // did not close an SCC of its own (those lie in this node's SCC),
    // wrapping; when folding, plus the weights of the SCCs folded into this
    // one through this node. For the root of an SCC whose children are
    // exhausted: the SCC's weight.
    uint64_t size_sum = 0;
    FrameState state = FrameState::NextChild;
    // Everything reached so far that lies in closed SCCs; absent until the
    // first merge.
    std::optional<SizeSketch> sketch;
    typename Graph::Children children{};
  };

  // What an ending frame hands to the frame of its depth-first parent.
  struct ChildReport {
    // What the parent adds to its `size_sum`: absent when the child closed
    // its own SCC, unless that SCC is folded into the parent's.
    std::optional<uint64_t> child_size_sum;
    std::optional<SizeSketch> child_sketch;
    uint64_t child_lowlink = 0;
  };

  Result<void, StoreError> visit(const Visit& node);
  Result<void, StoreError> take_next_child();
  void merge_closed(Frame& frame, uint64_t scc);
  void take_report(Frame& frame);
  Result<void, StoreError> end_frame();
  Result<void, StoreError> hand_report(Frame&& frame, ChildReport&& report);

  Graph& graph_;
  [[no_unique_address]] Estimator estimator_;
  std::vector<Frame> frames_;
  std::vector<Node> stack_;  // Tarjan's stack
  // Every closed SCC, indexed by its number: numbers are given densely from
  // 0, so the position is the key.
  struct NoFoldedWeight {};
  struct ClosedScc {
    // Present until released; when folding, absent too for a folded SCC
    // that reaches no keyed one, and for one that closed below its owner.
    std::optional<SizeSketch> sketch;
    // When the graph counts them: the edges into it not taken yet. Beside
    // the sketch, which every merge reads too. A merge with none left is a
    // fault of the walk.
    uint64_t referrers = 0;
    // A folded SCC's weight until its owner's frame takes it; 0 once taken
    // and for every other SCC.
    [[no_unique_address]] std::conditional_t<FOLDS, uint64_t, NoFoldedWeight> folded_weight{};
  };
  std::vector<ClosedScc, HugePageAllocator<ClosedScc>> closed_sccs_;
  uint64_t next_index_ = 0;
  uint64_t next_scc_ = 0;
  // When folding: the key of the next keyed SCC.
  uint64_t next_key_ = 0;
  // The report of the frame that ended last; the top frame, in
  // `ChildProcessed`, takes it. There is at most one at a time.
  ChildReport report_;
};

template <typename Estimator, typename Graph>
Status TarjanWalk<Estimator, Graph>::run() {
  for (;;) {
    Result<void, StoreError> step;
    if (frames_.empty()) {
      Result<std::optional<Visit>, StoreError> root = graph_.next_root();
      if (!root) return std::unexpected(std::move(root.error()));
      if (!root->has_value()) return {};
      step = visit(**root);
    } else {
      Frame& frame = frames_.back();
      switch (frame.state) {
        case FrameState::NextChild:
          step = take_next_child();
          break;
        case FrameState::WaitingForChild:
          internal_failure("the frame on top of the walk waits for a child");
        case FrameState::ChildProcessed:
          take_report(frame);
          break;
        case FrameState::ChildrenExhausted:
          step = end_frame();
          break;
      }
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
}

// Enters one node, loading its children before its frame is pushed.
template <typename Estimator, typename Graph>
Result<void, StoreError> TarjanWalk<Estimator, Graph>::visit(const Visit& node) {
  const uint64_t index = next_index_++;
  graph_.enter(node, index);
  Result<typename Graph::Children, StoreError> children = graph_.load_children(node);
  if (!children) return std::unexpected(std::move(children.error()));
  stack_.push_back(graph_.node(node));
  frames_.push_back(Frame{
      .node = graph_.node(node),
      .index = index,
      .lowlink = index,
      .size_sum = graph_.size(node),
      .state = FrameState::NextChild,
      .sketch = std::nullopt,
      .children = std::move(*children),
  });
  return {};
}

template <typename Estimator, typename Graph>
Result<void, StoreError> TarjanWalk<Estimator, Graph>::take_next_child() {
  Frame& frame = frames_.back();
  std::optional<Visit> child = graph_.next_child(frame.children);
  if (!child.has_value()) {
    frame.state = FrameState::ChildrenExhausted;
    return {};
  }
  const auto* entry = graph_.entry(graph_.node(*child));
  if (entry == nullptr) {
    // A tree edge: the child is visited with what was loaded for it.
    frame.state = FrameState::WaitingForChild;
    return visit(*child);
  }
  if (entry->on_stack()) {
    // The child lies in this frame's SCC, which is still open.
    frame.lowlink = std::min<uint64_t>(frame.lowlink, entry->index);
  } else {
    merge_closed(frame, entry->scc);
  }
  return {};
}

// A reference into an SCC that has closed: its sketch is final.
template <typename Estimator, typename Graph>
void TarjanWalk<Estimator, Graph>::merge_closed(Frame& frame, uint64_t scc) {
  ClosedScc& closed_scc = closed_sccs_[scc];
  std::optional<SizeSketch>& closed = closed_scc.sketch;
  if constexpr (FOLDS) {
    frame.size_sum += std::exchange(closed_scc.folded_weight, 0);
  }
  if constexpr (Graph::COUNTS_REFERRERS) {
    if (closed_scc.referrers == 0) internal_failure("a released SCC sketch is referred to again");
    if (--closed_scc.referrers == 0) {
      // The last reference: nothing reads the stored sketch after this one.
      if (frame.sketch.has_value()) {
        estimator_.merge(frame.sketch, closed);
      } else {
        frame.sketch = std::move(closed);
      }
      closed.reset();
      return;
    }
  } else {
    if (!closed.has_value()) internal_failure("a released SCC sketch is referred to again");
  }
  estimator_.merge(frame.sketch, closed);
}

template <typename Estimator, typename Graph>
void TarjanWalk<Estimator, Graph>::take_report(Frame& frame) {
  if (report_.child_size_sum.has_value()) frame.size_sum += *report_.child_size_sum;
  if (frame.sketch.has_value()) {
    estimator_.merge(frame.sketch, report_.child_sketch);
  } else {
    // Merging into an absent accumulator makes it a copy; the report is
    // dropped right after, so it is handed over instead.
    frame.sketch = std::move(report_.child_sketch);
  }
  report_.child_sketch.reset();
  frame.lowlink = std::min(frame.lowlink, report_.child_lowlink);
  frame.state = FrameState::NextChild;
}

template <typename Estimator, typename Graph>
Result<void, StoreError> TarjanWalk<Estimator, Graph>::end_frame() {
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  graph_.drop_children(frame.children);

  ChildReport report{.child_lowlink = frame.lowlink};
  if (frame.lowlink == frame.index) {
    // frame.node is the root of an SCC, which closes now. Its members are
    // frame.node and the ids above it on the stack.
    const uint64_t scc = next_scc_++;
    size_t root_position = stack_.size();
    do {
      if (root_position == 0) internal_failure("an SCC's root is missing from the Tarjan stack");
      --root_position;
      auto* member = graph_.entry(stack_[root_position]);
      if (member == nullptr || !member->on_stack()) internal_failure("a Tarjan stack entry is not an open node");
      member->scc = scc;
    } while (stack_[root_position] != frame.node);
    const std::span<const Node> members(stack_.data() + root_position, stack_.size() - root_position);

    if constexpr (FOLDS) {
      if (members.size() == 1 && graph_.solely_owned(frame.node)) {
        // Folded: no key. Its weight goes to its owner's frame, which is the
        // parent when it closed as a tree child, and otherwise waits for the
        // first merge. The parent's later edges to it repeat the one just
        // taken and bring nothing, so then its sketch need not be kept.
        const uint64_t referrers = graph_.referrers_left(members);
        const uint64_t weight = frame.size_sum;
        const bool to_parent = !frames_.empty();
        closed_sccs_.push_back({.sketch = referrers != 0 && !to_parent ? frame.sketch : std::nullopt,
                                .referrers = referrers,
                                .folded_weight = to_parent ? 0 : weight});
        graph_.close_folded_scc(frame.node,
                                weight + (frame.sketch.has_value() ? Estimator::estimate(*frame.sketch) : 0));
        stack_.resize(root_position);
        if (to_parent) report.child_size_sum = weight;
        return hand_report(std::move(frame), std::move(report));
      }
    }
    add_scc_in_place(estimator_, frame.sketch, FOLDS ? next_key_++ : scc, frame.size_sum);
    if constexpr (Graph::COUNTS_REFERRERS) {
      const uint64_t referrers = graph_.referrers_left(members);
      closed_sccs_.push_back({.sketch = referrers != 0 ? frame.sketch : std::nullopt, .referrers = referrers});
    } else {
      closed_sccs_.push_back({.sketch = frame.sketch});
    }
    if (auto closed = graph_.template close_scc<Estimator>(members, *frame.sketch); !closed) return closed;
    stack_.resize(root_position);
  } else {
    report.child_size_sum = frame.size_sum;
  }
  return hand_report(std::move(frame), std::move(report));
}

// Gives the ended frame's report, with its sketch, to the parent's frame.
template <typename Estimator, typename Graph>
Result<void, StoreError> TarjanWalk<Estimator, Graph>::hand_report(Frame&& frame, ChildReport&& report) {
  report.child_sketch = std::move(frame.sketch);

  // A root's frame always closes an SCC, and its report goes nowhere.
  if (frames_.empty()) {
    if (!stack_.empty()) internal_failure("the Tarjan stack outlives the walk's last frame");
    return {};
  }
  Frame& parent = frames_.back();
  if (parent.state != FrameState::WaitingForChild) internal_failure("an ending frame's parent is not waiting");
  parent.state = FrameState::ChildProcessed;
  report_ = std::move(report);
  return {};
}

}  // namespace varnox

#endif  // VARNOX_TARJAN_TARJAN_WALK_H_
