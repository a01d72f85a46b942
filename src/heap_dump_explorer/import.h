// The import of JSON records into the store.
//
// All items are written in one write transaction, which commits only when
// every item has been read, parsed and written; then the post-import pass
// runs with the host's thread detached. The import only adds and
// overwrites.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_IMPORT_H_
#define VARNOX_HEAP_DUMP_EXPLORER_IMPORT_H_

#include <functional>
#include <optional>
#include <string_view>

#include "heap_dump_explorer/environment.h"
#include "heap_dump_explorer/error.h"
#include "heap_dump_explorer/import_batch.h"
#include "heap_dump_explorer/records.h"
#include "heap_dump_explorer/transaction.h"

namespace varnox {

// What the import needs from its caller: the items, and a way to run the
// parts that wait or compute for long without holding up the caller's other
// threads. The Python module implements it over an iterator.
class ImportSource {
 public:
  virtual ~ImportSource() = default;

  // Prepares the iteration (gets the iterator). Called once, after the
  // write transaction has begun.
  virtual Status open() = 0;

  // The next item's bytes, or none at the end. The bytes stay valid until the
  // next call of `next` or `close`; the previous item is released first.
  virtual Result<std::optional<std::string_view>> next() = 0;

  // Releases the current item and the iterator. Called on every path.
  virtual void close() = 0;

  // Runs `work` with the calling thread released by its host; `work` touches
  // nothing of the host's.
  virtual void run_detached(const std::function<void()>& work) = 0;
};

// The six writes of one record, in order, made at once (the import gathers
// them instead, import_batch.h): the record in `primary`, a
// `referrers` pair per reference, the id under its type and under "All Types"
// in `types`, and its size entry under both in `types_size_index`.
StoreResult<void> write_imported_record(WriteTransaction& txn, const HeapDumpExplorer& explorer,
                                        const RawObjectRecord& record);

// The same six writes with the record's JSON already encoded as `json`.
StoreResult<void> write_encoded_record(WriteTransaction& txn, const HeapDumpExplorer& explorer,
                                       const RawObjectRecord& record, std::string_view json);

// Imports every item of `source`, then runs the post-import pass at
// `precision`. A failure before the commit leaves nothing of the call
// stored; a failure of the pass leaves the imported records committed. The
// writes are gathered and written out, sorted, whenever `batch_bound` bytes
// of them are gathered, and at the end.
Status import_lines(const HeapDumpExplorer& explorer, ImportSource& source, EstimatorPrecision precision,
                    size_t batch_bound = IMPORT_BATCH_BOUND);

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_IMPORT_H_
