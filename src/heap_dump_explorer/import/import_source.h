// The items of an import, as its caller hands them over.

#ifndef VARNOX_HEAP_DUMP_EXPLORER_IMPORT_IMPORT_SOURCE_H_
#define VARNOX_HEAP_DUMP_EXPLORER_IMPORT_IMPORT_SOURCE_H_

#include <functional>
#include <optional>
#include <string_view>

#include "heap_dump_explorer/base/result.h"
#include "heap_dump_explorer/store/error.h"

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

  // The caller's last chance to stop the import: called once every item has
  // been written, just before the commit, while the transaction can still
  // be aborted. A failure ends the import with nothing stored.
  virtual Status check_interrupts() = 0;

  // Runs `work` with the calling thread released by its host; `work` touches
  // nothing of the host's.
  virtual void run_detached(const std::function<void()>& work) = 0;
};

}  // namespace varnox

#endif  // VARNOX_HEAP_DUMP_EXPLORER_IMPORT_IMPORT_SOURCE_H_
