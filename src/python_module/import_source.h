// The import's items taken from a Python iterable: each item must be a bytes
// object, read in place while it is held. A Python exception met on the way
// (getting the iterator, taking an item, an item of the wrong type, one
// raised by a signal handler) is kept here and reported to the import as a
// foreign error; the caller raises the kept exception unchanged.
//
// Signal handlers run every few thousand items and once more just before
// the commit. A signal that arrives while a batch of writes is made waits
// for the batch, and a failure first writes what is gathered (so that a
// store error among those writes is the one reported): up to one batch of
// IMPORT_BATCH_BOUND bytes, from a few hundred milliseconds to a second or
// two. The commit itself does not look: a Ctrl-C during it is raised when
// the call returns, with the import committed.

#ifndef VARNOX_PYTHON_MODULE_IMPORT_SOURCE_H_
#define VARNOX_PYTHON_MODULE_IMPORT_SOURCE_H_

#include <Python.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "heap_dump_explorer/heap_dump_explorer.h"
#include "python_module/binding.h"

namespace varnox::python {

class PythonImportSource final : public ImportSource {
 public:
  // `lines` is borrowed: the caller holds it for the import's length.
  explicit PythonImportSource(PyObject* lines) : lines_(lines) {}

  Status open() override;
  Result<std::optional<std::string_view>> next() override;
  void close() override;
  Status check_interrupts() override;
  void run_detached(const std::function<void()>& work) override;

  // The exception behind a foreign error, once.
  std::optional<PyError> take_kept_exception() { return std::exchange(kept_, std::nullopt); }

 private:
  Error keep(PyError error);

  // Items taken between two looks for pending signals: rare enough to cost
  // nothing beside an item's parse and writes, often enough that the items
  // between two looks take a few milliseconds.
  static constexpr uint32_t SIGNAL_CHECK_INTERVAL = 4096;

  PyObject* lines_;
  uint32_t items_since_signal_check_ = 0;
  PyRef iterator_;
  PyRef item_;
  std::optional<PyError> kept_;
};

}  // namespace varnox::python

#endif  // VARNOX_PYTHON_MODULE_IMPORT_SOURCE_H_
