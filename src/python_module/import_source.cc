#include "python_module/import_source.h"

#include "python_module/arguments.h"

namespace varnox::python {

Error PythonImportSource::keep(PyError error) {
  kept_.emplace(std::move(error));
  return Error::foreign();
}

Status PythonImportSource::open() {
  iterator_ = PyRef::steal(PyObject_GetIter(lines_));
  if (!iterator_) return std::unexpected(keep(PyError::fetch()));
  return {};
}

Result<std::optional<std::string_view>> PythonImportSource::next() {
  // The previous item's bytes are no longer used once the next is asked for.
  item_.reset();
  // Taking items from a list or a tuple runs no Python code, so a signal's
  // handler would otherwise only run once the whole import has committed.
  // An exception it raises ends the import as one raised by the iteration
  // does.
  if (++items_since_signal_check_ == SIGNAL_CHECK_INTERVAL) {
    items_since_signal_check_ = 0;
    if (Status checked = check_interrupts(); !checked) return std::unexpected(checked.error());
  }
  PyResult<PyRef> item = iterator_next(iterator_.get());
  if (!item) return std::unexpected(keep(std::move(item.error())));
  if (!*item) return std::optional<std::string_view>();
  item_ = std::move(*item);
  PyResult<std::string_view> bytes = extract_bytes(item_.get());
  if (!bytes) return std::unexpected(keep(std::move(bytes.error())));
  return std::optional<std::string_view>(*bytes);
}

void PythonImportSource::close() {
  item_.reset();
  iterator_.reset();
}

Status PythonImportSource::check_interrupts() {
  if (PyStatus checked = check_signals(); !checked) return std::unexpected(keep(std::move(checked.error())));
  return {};
}

void PythonImportSource::run_detached(const std::function<void()>& work) { python::run_detached(work); }

}  // namespace varnox::python
