// The post-import pass: rebuilds `type_summaries` from `types_size_index`
// and, for an estimating precision, computes every record's `subtree_size`,
// all in one write transaction committed at its end.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_PASS_FINISH_IMPORT_H_
#define VARNOX_HEAP_DUMP_EXPLORER_PASS_FINISH_IMPORT_H_

#include <cstdint>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"

namespace varnox {

// How the subtree-size walk reads the graph. Both routes commit the same
// contents and fail with the same errors; the store walk alone is there for
// the tests and benchmarks that compare the two.
enum class WalkRoute : uint8_t {
  // In memory after one scan of `primary` whenever the scan can take the
  // store at face value, else over the store.
  InMemoryWhenPossible,
  // Always over the store, reading records as the walk reaches them.
  Store,
};

Status finish_import(const HeapDumpExplorer& explorer, EstimatorPrecision precision,
                     WalkRoute route = WalkRoute::InMemoryWhenPossible);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_PASS_FINISH_IMPORT_H_
