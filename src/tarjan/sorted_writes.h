// The writes of the subtree sizes of an in-memory walk, in key order.
//
// What they commit is what the writer commits, member by member, when the
// walk over the store closes each SCC (store_subtree_size.h): each record
// rewritten with its `subtree_size`, every other member as stored, and the
// entry {subtree_size, id} under the record's type and under "All Types" of
// `types_subtree_size_index`. Only the order differs: one cursor pass over
// `primary` in key order, then the index entries sorted by key and entry,
// so that each page is dirtied once and in sequence.
//
// The graph must come from a scan of the snapshot the write transaction
// began from, with nothing written to `primary` since: then the records met
// here are the scanned ones, canonical (canonical_record.h), and the
// `subtree_size` can be spliced into their text.

#ifndef VARNOX_TARJAN_SORTED_WRITES_H_
#define VARNOX_TARJAN_SORTED_WRITES_H_

#include <cstdint>
#include <vector>

#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"
#include "heap_dump_explorer/store/transaction.h"
#include "tarjan/dense_graph.h"

namespace varnox {

// `subtree_sizes` has one element per node of `graph`. An LMDB failure ends
// the writes with its StoreError, leaving the earlier writes in `write_txn`
// for the caller to abort.
Result<void, StoreError> write_subtree_sizes_in_key_order(WriteTransaction& write_txn, const HeapDumpExplorer& explorer,
                                                          const DenseGraph& graph,
                                                          const std::vector<uint64_t>& subtree_sizes);

// Its two steps, in this order: the index entries, then every record of
// `primary` rewritten with its subtree size. Apart for the benchmarks that
// time them.
Result<void, StoreError> put_index_entries_in_key_order(WriteTransaction& write_txn, const HeapDumpExplorer& explorer,
                                                        const DenseGraph& graph,
                                                        const std::vector<uint64_t>& subtree_sizes);
Result<void, StoreError> rewrite_records_in_key_order(WriteTransaction& write_txn, const HeapDumpExplorer& explorer,
                                                      const DenseGraph& graph,
                                                      const std::vector<uint64_t>& subtree_sizes);

}  // namespace varnox

#endif  // VARNOX_TARJAN_SORTED_WRITES_H_
