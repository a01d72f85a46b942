#include "tarjan/dense_graph.h"

#include <lmdb.h>

#include <limits>
#include <string_view>

#include "heap_dump_explorer/json/canonical_record.h"
#include "heap_dump_explorer/store/codecs.h"
#include "tarjan/id_map.h"

namespace varnox {
namespace {

// Node numbers fit in 31 bits and referrer counts in 32; a larger store is
// walked over the store instead.
constexpr uint64_t MAX_NODES = (uint64_t{1} << 31) - 1;
constexpr uint64_t MAX_EDGES = std::numeric_limits<uint32_t>::max();

// The distinct type texts, numbered in the order first met. A flat table
// of their hashes and numbers: one lookup per record, few distinct texts.
class TypeNames {
 public:
  explicit TypeNames(std::vector<std::string>& names) : names_(names), slots_(16) {}

  uint32_t number_of(std::string_view text) {
    const uint64_t hash = XXH3_64bits(text.data(), text.size());
    size_t i = hash & (slots_.size() - 1);
    for (; slots_[i].number != NONE; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].hash == hash && names_[slots_[i].number] == text) return slots_[i].number;
    }
    const auto number = static_cast<uint32_t>(names_.size());
    names_.emplace_back(text);
    slots_[i] = {.hash = hash, .number = number};
    if (names_.size() * 2 > slots_.size()) grow();
    return number;
  }
  std::optional<uint32_t> find(std::string_view text) const {
    const uint64_t hash = XXH3_64bits(text.data(), text.size());
    for (size_t i = hash & (slots_.size() - 1); slots_[i].number != NONE; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].hash == hash && names_[slots_[i].number] == text) return slots_[i].number;
    }
    return std::nullopt;
  }

 private:
  static constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();
  struct Slot {
    uint64_t hash = 0;
    uint32_t number = NONE;
  };

  // At most half full, so that every probe ends at an empty slot soon.
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.number == NONE) continue;
      size_t i = slot.hash & (slots_.size() - 1);
      while (slots_[i].number != NONE) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = slot;
    }
  }

  std::vector<std::string>& names_;
  std::vector<Slot> slots_;
};

// The edges of every node from its references, by the edge rule. On entry
// `edge_begin` delimits each node's references in `references`; on return
// it delimits its edges.
void resolve_edges(DenseGraph& graph, const std::vector<ObjectId>& references, std::optional<uint32_t> module_type) {
  // Each id's node, with MODULE_BIT set for a module: a module is no child,
  // and the lookup answers both questions at once.
  constexpr uint32_t MODULE_BIT = uint32_t{1} << 31;
  constexpr size_t LOOKAHEAD = 16;
  const size_t count = graph.node_count();
  IdMap<uint32_t> node_of;
  node_of.reserve(count);
  for (size_t n = 0; n < count; ++n) {
    if (n + LOOKAHEAD < count) node_of.prefetch(graph.ids[n + LOOKAHEAD]);
    const bool module = module_type && graph.type_of[n] == *module_type;
    node_of.insert_new(graph.ids[n], static_cast<uint32_t>(n) | (module ? MODULE_BIT : 0));
  }

  graph.edges.reserve(references.size());
  uint64_t first = 0;
  for (size_t n = 0; n < count; ++n) {
    const uint64_t last = graph.edge_begin[n + 1];
    graph.edge_begin[n] = graph.edges.size();
    for (uint64_t k = first; k < last; ++k) {
      if (k + LOOKAHEAD < references.size()) node_of.prefetch(references[k + LOOKAHEAD]);
      const uint32_t* child = node_of.find(references[k]);
      if (child == nullptr || (*child & MODULE_BIT) != 0) continue;  // no record, or a module
      graph.edges.push_back(*child);
    }
    first = last;
  }
  graph.edge_begin[count] = graph.edges.size();

  // Counted apart, so that the counts to raise can be fetched ahead too.
  graph.referrers.assign(count, 0);
  const std::vector<DenseGraph::Node>& edges = graph.edges;
  for (size_t e = 0; e < edges.size(); ++e) {
    if (e + LOOKAHEAD < edges.size()) __builtin_prefetch(&graph.referrers[edges[e + LOOKAHEAD]]);
    ++graph.referrers[edges[e]];
  }
}

}  // namespace

std::optional<DenseGraph> scan_dense_graph(const ReadTransaction& read_txn, const DatabaseHandle& primary) {
  read_txn.check_handle(primary);
  MDB_stat stat{};
  if (mdb_stat(read_txn.raw(), primary.dbi, &stat) != 0) return std::nullopt;
  if (stat.ms_entries > MAX_NODES) return std::nullopt;

  Result<Cursor, StoreError> cursor = open_cursor(read_txn, primary);
  if (!cursor) return std::nullopt;

  DenseGraph graph;
  const size_t count = stat.ms_entries;
  graph.ids.reserve(count);
  graph.sizes.reserve(count);
  graph.type_of.reserve(count);
  graph.edge_begin.reserve(count + 1);
  TypeNames types(graph.type_names);
  std::vector<ObjectId> references;

  MDB_val key{}, value{};
  int rc = mdb_cursor_get(cursor->raw(), &key, &value, MDB_FIRST);
  for (; rc == 0; rc = mdb_cursor_get(cursor->raw(), &key, &value, MDB_NEXT)) {
    if (key.mv_size != sizeof(ObjectId)) return std::nullopt;
    const ObjectId id = *IdCodec::decode({static_cast<const char*>(key.mv_data), key.mv_size});
    // Keys ascend; a store that said otherwise could not be numbered in order.
    if (!graph.ids.empty() && id <= graph.ids.back()) return std::nullopt;
    if (graph.ids.size() == MAX_NODES) return std::nullopt;

    graph.edge_begin.push_back(references.size());
    const std::string_view text(static_cast<const char*>(value.mv_data), value.mv_size);
    std::optional<CanonicalRecordView> record = read_canonical_record(text, references);
    if (!record || record->id != id) return std::nullopt;
    graph.ids.push_back(id);
    graph.sizes.push_back(record->size);
    graph.type_of.push_back(record->type_escaped ? types.number_of(unescape_canonical_string(record->type))
                                                 : types.number_of(record->type));
  }
  if (rc != MDB_NOTFOUND) return std::nullopt;
  graph.edge_begin.push_back(references.size());
  if (references.size() > MAX_EDGES) return std::nullopt;

  resolve_edges(graph, references, types.find(MODULE_TYPE_NAME));
  return graph;
}

}  // namespace varnox
