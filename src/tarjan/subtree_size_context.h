// What the post-import pass lends to one subtree-size walk.

#ifndef VARNOX_TARJAN_SUBTREE_SIZE_CONTEXT_H_
#define VARNOX_TARJAN_SUBTREE_SIZE_CONTEXT_H_

#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/transaction.h"
#include "tarjan/id_map.h"

namespace varnox {

// The caller builds the context, keeps every part of it alive for the walk's
// whole run and releases it afterwards. The walk reads only through
// `read_txn` (a snapshot begun while `write_txn` was already open, so it
// never sees a write of this pass) and never uses `write_txn` itself: the
// writer does.
struct SubtreeSizeContext {
  // Ids of referenced records found to be of MODULE_TYPE_NAME; empty at the
  // start, kept across all roots of the walk.
  IdSet& module_ids;
  const HeapDumpExplorer& explorer;
  const ReadTransaction& read_txn;
  WriteTransaction& write_txn;
  // A cursor on `primary` inside `read_txn` that has not moved yet.
  Cursor& roots;
};

}  // namespace varnox

#endif  // VARNOX_TARJAN_SUBTREE_SIZE_CONTEXT_H_
