// The post-import pass: rebuilds `type_summaries` from `types_size_index`
// and, for an estimating precision, computes every record's `subtree_size`,
// all in one write transaction committed at its end.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_FINISH_IMPORT_H_
#define VARNOX_HEAP_DUMP_EXPLORER_FINISH_IMPORT_H_

#include "heap_dump_explorer/environment.h"
#include "heap_dump_explorer/error.h"
#include "heap_dump_explorer/records.h"

namespace varnox {

Status finish_import(const HeapDumpExplorer& explorer, EstimatorPrecision precision);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_FINISH_IMPORT_H_
