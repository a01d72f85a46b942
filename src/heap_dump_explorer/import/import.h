// The import of JSON records into the store.
//
// All items are written in one write transaction, which commits only when
// every item has been read, parsed and written; then the post-import pass
// runs with the host's thread detached. The import only adds and
// overwrites.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_IMPORT_IMPORT_H_
#define VARNOX_HEAP_DUMP_EXPLORER_IMPORT_IMPORT_H_

#include <cstddef>

#include "heap_dump_explorer/base/records.h"
#include "heap_dump_explorer/base/result.h"
#include "heap_dump_explorer/import/import_batch.h"
#include "heap_dump_explorer/import/import_source.h"
#include "heap_dump_explorer/store/environment.h"
#include "heap_dump_explorer/store/error.h"

namespace varnox {

// Imports every item of `source`, then runs the post-import pass at
// `precision`. A failure before the commit leaves nothing of the call
// stored; a failure of the pass leaves the imported records committed. The
// writes are gathered and written out, sorted, whenever `batch_bound` bytes
// of them are gathered, and at the end.
Status import_lines(const HeapDumpExplorer& explorer, ImportSource& source, EstimatorPrecision precision,
                    size_t batch_bound = IMPORT_BATCH_BOUND);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_IMPORT_IMPORT_H_
