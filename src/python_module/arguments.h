// Binding call arguments to parameters, and converting Python arguments to
// the values the store works with. Every refusal is a TypeError (or the
// interpreter's own OverflowError / UnicodeEncodeError) with a fixed text.

#ifndef VARNOX_PYTHON_MODULE_ARGUMENTS_H_
#define VARNOX_PYTHON_MODULE_ARGUMENTS_H_

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "heap_dump_explorer/heap_dump_explorer.h"
#include "python_module/binding.h"

namespace varnox::python {

// The most parameters any callable of the module has.
inline constexpr size_t MAX_PARAMETERS = 3;

// What is known about one callable. Every parameter is positional-or-keyword
// and required.
struct CallSignature {
  const char* owner;          // the class name
  const char* function_name;  // the method name, or __new__
  std::array<const char*, MAX_PARAMETERS> parameter_names;
  size_t parameter_count;

  // "Owner.function()", as the texts name the callable.
  std::string full_name() const;
};

// One strong reference per parameter, in declaration order.
struct BoundArguments {
  std::array<PyRef, MAX_PARAMETERS> values;

  PyObject* operator[](size_t index) const { return values[index].get(); }
};

// The vectorcall form: `args` holds the positional arguments followed by the
// values of the keywords named in the tuple `kwnames` (which may be null).
PyResult<BoundArguments> bind_arguments(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);
// The tp_new form: a tuple of positional arguments and a dict (or null).
PyResult<BoundArguments> bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs);

// The exception raised when converting parameter `name` failed: a TypeError
// (exactly that type) gets "argument '{name}': " in front of its text and
// keeps its cause; anything else passes through unchanged.
PyError argument_error(const char* name, PyError error);

// "'{}' object is not an instance of '{}'" (or "'None' is not an instance of
// '{}'") for `object` that failed the type check against `expected`.
PyError downcast_failure(PyObject* object, PyTypeObject* expected);

PyResult<uint64_t> extract_u64(PyObject* object);
PyResult<TypeSelector> extract_type_selector(PyObject* object);
PyResult<std::string> extract_str(PyObject* object);
PyResult<bool> extract_bool(PyObject* object);
PyResult<ObjectIdSet> extract_id_set(PyObject* object);
// The bytes, read in place: valid as long as `object` is held.
PyResult<std::string_view> extract_bytes(PyObject* object);
// `None` stays none, anything else goes through `extract_u64`.
PyResult<std::optional<uint64_t>> extract_page(PyObject* object);

}  // namespace varnox::python

#endif  // VARNOX_PYTHON_MODULE_ARGUMENTS_H_
