/*
 * Turns store and analysis error values into Python exceptions: a RuntimeError carrying the
 * error's display text, or a fixed refused-borrow text.
 */
#include "python_module/error_conversion.h"

#include "heap_dump_explorer/heap_dump_explorer.h"

namespace varnox::python {

PyError error_value_into_exception(const Error& error) {
  if (error.is_foreign()) internal_failure("a foreign error reached the boundary without its exception");
  return PyError::new_error(PyExc_RuntimeError, error.to_string());
}

PyError borrow_error() { return PyError::new_error(PyExc_RuntimeError, "Already mutably borrowed"); }

}  // namespace varnox::python
