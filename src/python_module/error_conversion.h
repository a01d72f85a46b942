// Error values of the store and the analysis as Python exceptions.

#ifndef VARNOX_PYTHON_MODULE_ERROR_CONVERSION_H_
#define VARNOX_PYTHON_MODULE_ERROR_CONVERSION_H_

#include <expected>
#include <utility>

#include "heap_dump_explorer/heap_dump_explorer.h"
#include "python_module/binding.h"

namespace varnox::python {

// A plain RuntimeError whose text is exactly the error's display text. A
// foreign error carries no exception of its own: whoever kept it raises it,
// so reaching here with one is an internal failure.
PyError error_value_into_exception(const Error& error);

// "Already mutably borrowed".
PyError borrow_error();

// The value, or the error raised as error_value_into_exception does.
template <typename T, typename E>
PyResult<T> into_py_result(Result<T, E> result) {
  if (!result) return std::unexpected(error_value_into_exception(Error(std::move(result.error()))));
  return std::move(*result);
}

}  // namespace varnox::python

#endif  // VARNOX_PYTHON_MODULE_ERROR_CONVERSION_H_
