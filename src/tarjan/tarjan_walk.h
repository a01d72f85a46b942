// The strongly-connected-component walk behind `compute_subtree_sizes`,
// generic over the estimator (estimators.h).
//
// An iterative Tarjan walk over the reference graph of `primary`: roots in
// ascending id order, each not yet visited one; the edges of a record are its
// references, in stored order, to ids that have a record whose type is not
// MODULE_TYPE_NAME. Each strongly connected component (SCC) is numbered in the
// order it closes (0, 1, ...), which is reverse topological: every SCC it
// reaches has closed, and so has its final sketch, before it closes. An SCC's
// sketch is its accumulator (the sketches of every closed SCC reached from
// its members) plus the SCC itself, keyed by its number and weighted by the
// wrapping sum of its members' sizes. Every member is written with that sketch
// the moment its SCC closes, so the store is walked once.
//
// Everything follows from the store's contents alone (roots in id order,
// children in stored order, a child visited the moment it is taken), so two
// walks over one store give the same numbers and values. Nothing iterates a
// hash map, so hashing never shows in a result.
//
// The depth of the reference graph is limited only by memory: the depth-
// first path is the explicit `frames_` stack, never the call stack.

#ifndef VARNOX_TARJAN_TARJAN_WALK_H_
#define VARNOX_TARJAN_TARJAN_WALK_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "heap_dump_explorer/error.h"
#include "heap_dump_explorer/internal_failure.h"
#include "heap_dump_explorer/primary.h"
#include "heap_dump_explorer/records.h"
#include "heap_dump_explorer/tables.h"
#include "tarjan/compute_subtree_sizes.h"
#include "tarjan/id_map.h"
#include "tarjan/store_subtree_size.h"
#include "tarjan/subtree_size_context.h"

namespace varnox {

enum class FrameState : uint8_t {
  kNextChild,          // take the next child; a new frame starts here
  kWaitingForChild,    // the frame of a depth-first child lies directly above
  kChildProcessed,     // that child's frame has ended and left its report
  kChildrenExhausted,  // every child is handled; the frame ends when next taken
};

// The `scc` of a node whose SCC has not closed yet.
inline constexpr uint64_t OPEN_SCC = UINT64_MAX;

// One visited object. Its low-link lives in its frame instead: only the
// node's own frame ever changes it, and its parent learns the final value
// from the frame's report.
struct TarjanNodeEntry {
  uint64_t index = 0;       // depth-first index, unique, in visit order from 0
  uint64_t scc = OPEN_SCC;  // the SCC's number once it has closed
  // A module record visited as a root. Module records are only ever visited
  // as roots (the child filter never yields one); remembering it lets the
  // filter skip a later reference to it without reading the record again.
  bool is_module = false;

  // Tarjan's on-stack flag: an object stays on the stack exactly until its
  // SCC closes, when it gets its number.
  bool on_stack() const { return scc == OPEN_SCC; }
};

// A child as loaded by its parent's visit, kept in the walk's child arena.
struct ChildRecord {
  ObjectId id = 0;
  uint64_t size = 0;
  // Its references, in `child_references_`. Only children not yet visited
  // when loaded keep them: a visited object is never visited again.
  size_t references_begin = 0;
  size_t references_count = 0;
};

template <typename SizeSketch>
struct TarjanFrame {
  ObjectId node = 0;
  uint64_t index = 0;
  uint64_t lowlink = 0;  // at most `index`; only decreases
  // The node's own size plus the `size_sum` of each depth-first child that
  // did not close an SCC of its own (those lie in this node's SCC), wrapping.
  // For the root of an SCC whose children are exhausted: the SCC's weight.
  uint64_t size_sum = 0;
  FrameState state = FrameState::kNextChild;
  // Everything reached so far that lies in closed SCCs; absent until the
  // first merge.
  std::optional<SizeSketch> sketch;
  // The node's children are child_records_[next_child, children_end); the
  // frame's arena regions start at children_begin and references_begin and
  // are dropped when the frame ends. Frames end in the reverse order of
  // their visits, so the arenas are stacks too.
  size_t next_child = 0;
  size_t children_end = 0;
  size_t children_begin = 0;
  size_t references_begin = 0;
};

// What an ending frame hands to the frame of its depth-first parent.
template <typename SizeSketch>
struct ChildReport {
  // Absent when the child closed its own SCC.
  std::optional<uint64_t> child_size_sum;
  std::optional<SizeSketch> child_sketch;
  uint64_t child_lowlink = 0;
};

template <typename Estimator>
class TarjanWalk {
 public:
  using SizeSketch = typename Estimator::SizeSketch;

  explicit TarjanWalk(SubtreeSizeContext& context) : context_(context) {}
  TarjanWalk(const TarjanWalk&) = delete;
  TarjanWalk& operator=(const TarjanWalk&) = delete;

  // Walks every record and has each one's subtree size written; the first
  // error ends the walk at once.
  Status run();

 private:
  using Frame = TarjanFrame<SizeSketch>;

  StoreResult<std::optional<ObjectRecordNoValue>> next_unvisited_record();
  StoreResult<void> visit(ObjectId id, uint64_t size, bool is_module, size_t references_begin,
                          size_t references_count, size_t arena_references_begin);
  StoreResult<void> next_child_record(ObjectId reference);
  StoreResult<void> take_next_child();
  void take_report(Frame& frame);
  StoreResult<void> end_frame();

  // The walk knows an object by its record's own `id`. On a damaged store
  // that id can differ from the key the record is stored under; the writer
  // then finds no record under it and says so.
  void note_stored_id(ObjectId key, ObjectId id) {
    if (key != id) ids_match_keys_ = false;
  }

  SubtreeSizeContext& context_;
  std::vector<Frame> frames_;
  std::vector<ObjectId> stack_;   // Tarjan's stack
  IdMap<TarjanNodeEntry> nodes_;  // every visited object; the roots' visited set
  // The sketch of every closed SCC, indexed by its number: numbers are given
  // densely from 0, so the position is the key. Every element is present.
  std::vector<std::optional<SizeSketch>> scc_sketches_;
  uint64_t next_index_ = 0;
  uint64_t next_scc_ = 0;
  // The report of the frame that ended last; the top frame, in
  // kChildProcessed, takes it. There is at most one at a time.
  ChildReport<SizeSketch> report_;
  // Arenas of the children loaded by the frames on the path.
  std::vector<ChildRecord> child_records_;
  std::vector<ObjectId> child_references_;
  // Whether every record read so far was stored under its own id.
  bool ids_match_keys_ = true;
};

template <typename Estimator>
Status compute_subtree_sizes(SubtreeSizeContext& context) {
  TarjanWalk<Estimator> walk(context);
  return walk.run();
}

template <typename Estimator>
Status TarjanWalk<Estimator>::run() {
  for (;;) {
    StoreResult<void> step;
    if (frames_.empty()) {
      StoreResult<std::optional<ObjectRecordNoValue>> root = next_unvisited_record();
      if (!root) return std::unexpected(std::move(root.error()));
      if (!root->has_value()) return {};
      const ObjectRecordNoValue& record = **root;
      // The arenas are empty between roots; the root's references go first.
      child_references_.assign(record.references.begin(), record.references.end());
      step = visit(record.id, record.size, record.type == MODULE_TYPE_NAME, 0, record.references.size(), 0);
    } else {
      Frame& frame = frames_.back();
      switch (frame.state) {
        case FrameState::kNextChild:
          step = take_next_child();
          break;
        case FrameState::kWaitingForChild:
          internal_failure("the frame on top of the walk waits for a child");
        case FrameState::kChildProcessed:
          take_report(frame);
          break;
        case FrameState::kChildrenExhausted:
          step = end_frame();
          break;
      }
    }
    if (!step) return std::unexpected(std::move(step.error()));
  }
}

// The root iterator: the next record of `primary` that is not visited yet.
template <typename Estimator>
StoreResult<std::optional<ObjectRecordNoValue>> TarjanWalk<Estimator>::next_unvisited_record() {
  for (;;) {
    StoreResult<std::optional<std::pair<ObjectId, std::string_view>>> entry = next_primary_entry(context_.roots);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (!entry->has_value()) return std::nullopt;
    const auto& [id, bytes] = **entry;
    if (nodes_.contains(id)) continue;
    StoreResult<ObjectRecordNoValue> record = RecordJsonCodec::decode_object_record_no_value(bytes);
    if (!record) return std::unexpected(std::move(record.error()));
    note_stored_id(id, record->id);
    return std::optional<ObjectRecordNoValue>(std::move(*record));
  }
}

// Enters one object whose references are child_references_[references_begin,
// + references_count), loading its children before its frame is pushed.
template <typename Estimator>
StoreResult<void> TarjanWalk<Estimator>::visit(ObjectId id, uint64_t size, bool is_module, size_t references_begin,
                                               size_t references_count, size_t arena_references_begin) {
  const uint64_t index = next_index_++;
  nodes_.insert_new(id, TarjanNodeEntry{.index = index, .scc = OPEN_SCC, .is_module = is_module});

  const size_t children_begin = child_records_.size();
  // Loading appends to child_references_, so the references are read by
  // position, never through a pointer that a reallocation would leave behind.
  for (size_t i = 0; i < references_count; ++i) {
    if (auto loaded = next_child_record(child_references_[references_begin + i]); !loaded) return loaded;
  }

  stack_.push_back(id);
  frames_.push_back(Frame{
      .node = id,
      .index = index,
      .lowlink = index,
      .size_sum = size,
      .state = FrameState::kNextChild,
      .sketch = std::nullopt,
      .next_child = children_begin,
      .children_end = child_records_.size(),
      .children_begin = children_begin,
      .references_begin = arena_references_begin,
  });
  return {};
}

// The child filter for one reference: appends the child it yields, if any.
template <typename Estimator>
StoreResult<void> TarjanWalk<Estimator>::next_child_record(ObjectId reference) {
  if (context_.module_ids.contains(reference)) return {};

  // A visited object was read under its own id from this snapshot, so
  // reading `reference` again would give the same record; only its id and
  // whether it is a module are needed. That holds only while every record
  // read so far was stored under its own id.
  if (ids_match_keys_) {
    if (const TarjanNodeEntry* entry = nodes_.find(reference); entry != nullptr) {
      if (entry->is_module) {
        context_.module_ids.insert(reference);
        return {};
      }
      child_records_.push_back(ChildRecord{.id = reference});
      return {};
    }
  }

  StoreResult<std::optional<ObjectRecordNoValue>> read =
      get_object_record_no_value(context_.read_txn, context_.explorer.primary, reference);
  if (!read) return std::unexpected(std::move(read.error()));
  // A reference to an id without a record is no edge; nothing is remembered,
  // so a later reference to it reads `primary` again.
  if (!read->has_value()) return {};
  const ObjectRecordNoValue& record = **read;
  note_stored_id(reference, record.id);
  if (record.type == MODULE_TYPE_NAME) {
    context_.module_ids.insert(reference);
    return {};
  }
  child_records_.push_back(ChildRecord{
      .id = record.id,
      .size = record.size,
      .references_begin = child_references_.size(),
      .references_count = record.references.size(),
  });
  child_references_.insert(child_references_.end(), record.references.begin(), record.references.end());
  return {};
}

template <typename Estimator>
StoreResult<void> TarjanWalk<Estimator>::take_next_child() {
  Frame& frame = frames_.back();
  if (frame.next_child == frame.children_end) {
    frame.state = FrameState::kChildrenExhausted;
    return {};
  }
  const ChildRecord child = child_records_[frame.next_child++];
  const TarjanNodeEntry* entry = nodes_.find(child.id);
  if (entry == nullptr) {
    // A tree edge: the child is visited with the record already loaded. It
    // was unvisited when loaded, so its references are in the arena.
    frame.state = FrameState::kWaitingForChild;
    return visit(child.id, child.size, false, child.references_begin, child.references_count,
                 child_references_.size());
  }
  if (entry->on_stack()) {
    // The child lies in this frame's SCC, which is still open.
    frame.lowlink = std::min(frame.lowlink, entry->index);
  } else {
    // The child's SCC has closed: its sketch is final.
    Estimator::merge(frame.sketch, scc_sketches_[entry->scc]);
  }
  return {};
}

template <typename Estimator>
void TarjanWalk<Estimator>::take_report(Frame& frame) {
  if (report_.child_size_sum.has_value()) frame.size_sum += *report_.child_size_sum;
  if (frame.sketch.has_value()) {
    Estimator::merge(frame.sketch, report_.child_sketch);
  } else {
    // Merging into an absent accumulator makes it a copy; the report is
    // dropped right after, so it is handed over instead.
    frame.sketch = std::move(report_.child_sketch);
  }
  report_.child_sketch.reset();
  frame.lowlink = std::min(frame.lowlink, report_.child_lowlink);
  frame.state = FrameState::kNextChild;
}

template <typename Estimator>
StoreResult<void> TarjanWalk<Estimator>::end_frame() {
  Frame frame = std::move(frames_.back());
  frames_.pop_back();
  child_records_.resize(frame.children_begin);
  child_references_.resize(frame.references_begin);

  ChildReport<SizeSketch> report{.child_lowlink = frame.lowlink};
  if (frame.lowlink == frame.index) {
    // frame.node is the root of an SCC, which closes now. Its members are
    // frame.node and the ids above it on the stack, in pop order from the
    // top of the stack down to frame.node.
    const uint64_t scc = next_scc_++;
    size_t root_position = stack_.size();
    do {
      if (root_position == 0) internal_failure("an SCC's root is missing from the Tarjan stack");
      --root_position;
      TarjanNodeEntry* member = nodes_.find(stack_[root_position]);
      if (member == nullptr || !member->on_stack()) internal_failure("a Tarjan stack entry is not an open node");
      member->scc = scc;
    } while (stack_[root_position] != frame.node);

    frame.sketch = Estimator::add_scc(frame.sketch, scc, frame.size_sum);
    scc_sketches_.push_back(frame.sketch);
    for (size_t i = stack_.size(); i > root_position; --i) {
      if (auto stored = store_subtree_size<Estimator>(context_, stack_[i - 1], *frame.sketch); !stored) {
        return stored;
      }
    }
    stack_.resize(root_position);
  } else {
    report.child_size_sum = frame.size_sum;
  }
  report.child_sketch = std::move(frame.sketch);

  // A root's frame always closes an SCC, and its report goes nowhere.
  if (frames_.empty()) {
    if (!stack_.empty()) internal_failure("the Tarjan stack outlives the walk's last frame");
    return {};
  }
  Frame& parent = frames_.back();
  if (parent.state != FrameState::kWaitingForChild) internal_failure("an ending frame's parent is not waiting");
  parent.state = FrameState::kChildProcessed;
  report_ = std::move(report);
  return {};
}

}  // namespace varnox

#endif  // VARNOX_TARJAN_TARJAN_WALK_H_
