// The reference graph of `primary` held in memory, read in one cursor scan.
//
// Nodes are numbered 0, 1, ... in key order, which is ascending id order, so
// the walk's roots are simply the nodes in number order. A node's children
// are its references in stored order, duplicates kept, resolved to node
// numbers with the walk's edge rule: a reference to an id without a record,
// or to a record of type MODULE_TYPE_NAME, is no edge (module records are
// still nodes, and roots).
//
// The scan takes the store at face value only when that provably gives what
// the walk over the store gives: every key is an 8-byte id equal to its
// record's own `id`, and every value is exactly the writer's output for its
// record (canonical_record.h), so the writer of the walk over the store
// would read each record back whole and write it in the same form. On
// anything else the scan gives none, and the pass walks the store instead.

#ifndef VARNOX_TARJAN_DENSE_GRAPH_H_
#define VARNOX_TARJAN_DENSE_GRAPH_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/transaction.h"

namespace varnox {

struct DenseGraph {
  using Node = uint32_t;

  // Per node: its id (ascending), its own size and its type.
  std::vector<ObjectId> ids;
  std::vector<uint64_t> sizes;
  std::vector<uint32_t> type_of;  // index into type_names
  // The distinct type texts (their bytes, escapes replaced).
  std::vector<std::string> type_names;
  // The children of node n are edges[edge_begin[n], edge_begin[n + 1]).
  std::vector<uint64_t> edge_begin;
  std::vector<Node> edges;
  // Per node: the number of edges into it.
  std::vector<uint32_t> referrers;

  size_t node_count() const { return ids.size(); }
};

// The graph of the records of `primary` in `read_txn`'s snapshot, or none
// when the store cannot be taken at face value (see above; an LMDB failure
// during the scan gives none too, so the walk over the store meets it).
std::optional<DenseGraph> scan_dense_graph(const ReadTransaction& read_txn, const DatabaseHandle& primary);

}  // namespace varnox

#endif  // VARNOX_TARJAN_DENSE_GRAPH_H_
