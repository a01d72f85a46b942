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

void PythonImportSource::run_detached(const std::function<void()>& work) { python::run_detached(work); }

}  // namespace varnox::python
