// The walk's graph read from the store itself: roots from the `roots` cursor,
// children by point reads of `primary` in the walk's read transaction, and
// each member's result written through the writer when its SCC closes.
//
// This graph serves every store, damaged ones included: it reads records
// only as the walk reaches them, so the first fault it meets (an LMDB
// failure, a value that does not decode, a record stored under a key that
// is not its id, a record the writer cannot find or read) ends the walk with
// exactly that error.

#ifndef VARNOX_TARJAN_STORE_GRAPH_H_
#define VARNOX_TARJAN_STORE_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/error.h"
#include "heap_dump_explorer/store/primary.h"
#include "heap_dump_explorer/store/tables.h"
#include "tarjan/id_map.h"
#include "tarjan/store_subtree_size.h"
#include "tarjan/subtree_size_context.h"

namespace varnox {

// The `scc` of a node whose SCC has not closed yet.
inline constexpr uint64_t OPEN_SCC = UINT64_MAX;

class StoreGraph {
 public:
  using Node = ObjectId;

  // One visited object.
  struct Entry {
    uint64_t index = 0;       // depth-first index, unique, in visit order from 0
    uint64_t scc = OPEN_SCC;  // the SCC's number once it has closed
    // A module record visited as a root. Module records are only ever
    // visited as roots (the child filter never yields one); remembering it
    // lets the filter skip a later reference to it without reading the
    // record again.
    bool is_module = false;

    // Tarjan's on-stack flag: an object stays on the stack exactly until its
    // SCC closes, when it gets its number.
    bool on_stack() const { return scc == OPEN_SCC; }
  };

  // An object about to be visited, as loaded: its references are
  // child_references_[references_begin, + references_count).
  struct Visit {
    ObjectId id = 0;
    uint64_t size = 0;
    bool is_module = false;
    size_t references_begin = 0;
    size_t references_count = 0;
  };

  // A frame's children are child_records_[next, end). Both arenas are
  // truncated to `records_begin` and `references_begin` when the frame ends:
  // frames end in the reverse order of their visits, so the arenas are
  // stacks too.
  struct Children {
    size_t next = 0;
    size_t end = 0;
    size_t records_begin = 0;
    size_t references_begin = 0;
  };

  static constexpr bool COUNTS_REFERRERS = false;
  // Edges in are only known once every record has been read.
  static constexpr bool KNOWS_SOLE_OWNERS = false;

  explicit StoreGraph(SubtreeSizeContext& context) : context_(context) {}

  // The root iterator: the next record of `primary` that is not visited yet.
  Result<std::optional<Visit>, StoreError> next_root() {
    for (;;) {
      auto entry = next_primary_entry(context_.roots);
      if (!entry) return std::unexpected(std::move(entry.error()));
      if (!entry->has_value()) return std::nullopt;
      const auto& [id, bytes] = **entry;
      if (nodes_.contains(id)) continue;
      Result<ObjectRecordNoValue, StoreError> record = RecordJsonCodec::decode_object_record_no_value(bytes);
      if (!record) return std::unexpected(std::move(record.error()));
      if (record->id != id) return std::unexpected(misplaced(id, record->id));
      // The arenas are empty between roots; the root's references go first.
      child_references_.assign(record->references.begin(), record->references.end());
      return Visit{.id = record->id,
                   .size = record->size,
                   .is_module = record->type == MODULE_TYPE_NAME,
                   .references_begin = 0,
                   .references_count = record->references.size()};
    }
  }

  Node node(const Visit& visit) const { return visit.id; }
  uint64_t size(const Visit& visit) const { return visit.size; }
  Entry* entry(Node node) { return nodes_.find(node); }
  void enter(const Visit& visit, uint64_t index) {
    nodes_.insert_new(visit.id, Entry{.index = index, .scc = OPEN_SCC, .is_module = visit.is_module});
  }

  // Runs the child filter over every reference of `visit`, loading each
  // child record before the frame is pushed.
  Result<Children, StoreError> load_children(const Visit& visit) {
    Children children{.next = child_records_.size(),
                      .end = 0,
                      .records_begin = child_records_.size(),
                      .references_begin = child_references_.size()};
    // Loading appends to child_references_, so the references are read by
    // position, never through a pointer that a reallocation would leave
    // behind.
    for (size_t i = 0; i < visit.references_count; ++i) {
      if (auto loaded = next_child_record(child_references_[visit.references_begin + i]); !loaded) {
        return std::unexpected(std::move(loaded.error()));
      }
    }
    children.end = child_records_.size();
    return children;
  }

  std::optional<Visit> next_child(Children& children) {
    if (children.next == children.end) return std::nullopt;
    return child_records_[children.next++];
  }

  void drop_children(const Children& children) {
    child_records_.resize(children.records_begin);
    child_references_.resize(children.references_begin);
  }

  // Writes every member, in pop order, with the SCC's sketch.
  template <typename Estimator>
  Result<void, StoreError> close_scc(std::span<const Node> members, const typename Estimator::SizeSketch& sketch) {
    for (size_t i = members.size(); i > 0; --i) {
      if (auto stored = store_subtree_size<Estimator>(context_, members[i - 1], sketch); !stored) return stored;
    }
    return {};
  }

  uint64_t referrers_left(std::span<const Node>) const { return 0; }

 private:
  // The child filter for one reference: appends the child it yields, if any.
  Result<void, StoreError> next_child_record(ObjectId reference) {
    if (context_.module_ids.contains(reference)) return {};

    // A visited object was read under its own id from this snapshot, so
    // reading `reference` again would give the same record; only its id and
    // whether it is a module are needed.
    if (const Entry* entry = nodes_.find(reference); entry != nullptr) {
      if (entry->is_module) {
        context_.module_ids.insert(reference);
        return {};
      }
      child_records_.push_back(Visit{.id = reference});
      return {};
    }

    Result<std::optional<ObjectRecordNoValue>, StoreError> read =
        get_object_record_no_value(context_.read_txn, context_.explorer.primary, reference);
    if (!read) return std::unexpected(std::move(read.error()));
    // A reference to an id without a record is no edge; nothing is
    // remembered, so a later reference to it reads `primary` again.
    if (!read->has_value()) return {};
    const ObjectRecordNoValue& record = **read;
    if (record.id != reference) return std::unexpected(misplaced(reference, record.id));
    if (record.type == MODULE_TYPE_NAME) {
      context_.module_ids.insert(reference);
      return {};
    }
    // Only children not yet visited when loaded keep their references: a
    // visited object is never visited again.
    child_records_.push_back(Visit{
        .id = record.id,
        .size = record.size,
        .is_module = false,
        .references_begin = child_references_.size(),
        .references_count = record.references.size(),
    });
    child_references_.insert(child_references_.end(), record.references.begin(), record.references.end());
    return {};
  }

  // The walk knows an object by its record's own `id`, so a record read
  // under another key ends it: every node is then known by its key.
  StoreError misplaced(ObjectId key, ObjectId id) const {
    return misplaced_record(context_.read_txn, context_.explorer.primary, key, id);
  }

  SubtreeSizeContext& context_;
  IdMap<Entry> nodes_;  // every visited object; the roots' visited set
  // Arenas of the children loaded by the frames on the path.
  std::vector<Visit> child_records_;
  std::vector<ObjectId> child_references_;
};

}  // namespace varnox

#endif  // VARNOX_TARJAN_STORE_GRAPH_H_
