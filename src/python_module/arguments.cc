/*
 * Binds Python call arguments to the parameters of a CallSignature and converts the bound objects
 * into native values. Both the vectorcall form (an argument array plus a tuple of keyword names)
 * and the tuple-and-dict form fill BoundArguments the same way: positional values first, then
 * keywords by name, then a check that every parameter got a value. Each failure becomes a PyError
 * holding a TypeError whose text has the shape of CPython's own messages. The extract_ converters
 * turn one object into an integer, string, type selector, bool, id set, bytes view or optional
 * page, and argument_error prefixes a converter's TypeError with the parameter's name.
 */
#include "python_module/arguments.h"

#include <cstring>
#include <utility>
#include <vector>

namespace varnox::python {
namespace {

PyError type_error(PyRef text) { return PyError::new_error(PyExc_TypeError, std::move(text)); }

// A null from PyUnicode_FromFormat means building the text raised, so that pending exception is
// reported instead of a TypeError.
PyError type_error_from_format(PyObject* text) {
  if (text == nullptr) return PyError::fetch();
  return type_error(PyRef::steal(text));
}

// The index of the parameter whose name has the keyword's UTF-8 bytes.
std::optional<size_t> parameter_index(const CallSignature& signature, PyObject* keyword) {
  // A keyword that is not a str matches no parameter, so the caller reports it as unexpected.
  if (!PyUnicode_Check(keyword)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(keyword, &size);
  if (bytes == nullptr) {
    // A keyword that has no UTF-8 form names no parameter.
    PyErr_Clear();
    return std::nullopt;
  }
  const std::string_view name(bytes, static_cast<size_t>(size));
  for (size_t i = 0; i < signature.parameter_count; ++i) {
    if (name == signature.parameter_names[i]) return i;
  }
  return std::nullopt;
}

PyError too_many_positional(const CallSignature& signature, size_t given) {
  // For a signature with two parameters given three positionals, the text reads "<owner>.<name>()
  // takes 2 positional arguments but 3 were given"; one given uses "was".
  const std::string text = signature.full_name() + " takes " + std::to_string(signature.parameter_count) +
                           " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
                           " given";
  return PyError::new_error(PyExc_TypeError, text);
}

PyStatus bind_keyword(const CallSignature& signature, BoundArguments& bound, PyObject* keyword, PyObject* value) {
  const std::string full_name = signature.full_name();
  std::optional<size_t> index = parameter_index(signature, keyword);
  if (!index) {
    return std::unexpected(type_error_from_format(
        PyUnicode_FromFormat("%s got an unexpected keyword argument '%S'", full_name.c_str(), keyword)));
  }
  // A slot already filled, by a positional argument or an earlier keyword, is a duplicate: f(1,
  // a=2) with `a` first reports multiple values for 'a'.
  if (bound.values[*index]) {
    const std::string text =
        full_name + " got multiple values for argument '" + signature.parameter_names[*index] + "'";
    return std::unexpected(PyError::new_error(PyExc_TypeError, text));
  }
  // Only borrowed, so the caller's arguments must outlive the BoundArguments.
  bound.values[*index] = PyRef::borrow(value);
  return {};
}

PyResult<BoundArguments> check_missing(const CallSignature& signature, BoundArguments bound) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < signature.parameter_count; ++i) {
    if (!bound.values[i]) missing.push_back(signature.parameter_names[i]);
  }
  if (missing.empty()) return bound;

  std::string text = signature.full_name() + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": ";
  // Names are joined as CPython does: two give "'a' and 'b'", three give "'a', 'b', and 'c'",
  // since the comma is added only when more than two are missing.
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() > 2) text += ",";
      text += i + 1 == missing.size() ? " and " : " ";
    }
    text += "'";
    text += missing[i];
    text += "'";
  }
  return std::unexpected(PyError::new_error(PyExc_TypeError, text));
}

PyRef qualified_type_name(PyTypeObject* type) {
  PyObject* name = PyType_GetQualName(type);
  // A failed lookup is cleared and reported as an empty reference, so callers substitute a
  // placeholder name instead of failing.
  if (name == nullptr) {
    PyErr_Clear();
    return PyRef();
  }
  return PyRef::steal(name);
}

}  // namespace

std::string CallSignature::full_name() const { return std::string(owner) + "." + function_name + "()"; }

PyResult<BoundArguments> bind_arguments(const CallSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  const size_t positional = static_cast<size_t>(nargs);
  // The count is checked before any slot is written, which keeps the indexing of `bound.values`
  // within the parameters.
  if (positional > signature.parameter_count) return std::unexpected(too_many_positional(signature, positional));
  BoundArguments bound;
  for (size_t i = 0; i < positional; ++i) bound.values[i] = PyRef::borrow(args[i]);
  if (kwnames != nullptr) {
    // The tuple of keyword names is immutable; no lock is needed to read it.
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
      // In the vectorcall convention the keyword values follow the positional ones in `args`, so
      // the k-th name's value is at nargs + k.
      if (PyStatus bound_keyword = bind_keyword(signature, bound, PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
          !bound_keyword) {
        return std::unexpected(std::move(bound_keyword.error()));
      }
    }
  }
  return check_missing(signature, std::move(bound));
}

PyResult<BoundArguments> bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs) {
  const size_t positional = static_cast<size_t>(PyTuple_GET_SIZE(args));
  if (positional > signature.parameter_count) return std::unexpected(too_many_positional(signature, positional));
  BoundArguments bound;
  for (size_t i = 0; i < positional; ++i) {
    bound.values[i] = PyRef::borrow(PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i)));
  }
  if (kwargs != nullptr) {
    // Take the pairs under the dict's lock, then bind them outside it: the
    // error texts call back into the interpreter.
    std::vector<std::pair<PyRef, PyRef>> pairs;
    Py_BEGIN_CRITICAL_SECTION(kwargs);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value)) pairs.emplace_back(PyRef::borrow(key), PyRef::borrow(value));
    Py_END_CRITICAL_SECTION();
    for (const auto& [key_ref, value_ref] : pairs) {
      if (PyStatus bound_keyword = bind_keyword(signature, bound, key_ref.get(), value_ref.get()); !bound_keyword) {
        return std::unexpected(std::move(bound_keyword.error()));
      }
    }
  }
  return check_missing(signature, std::move(bound));
}

PyError argument_error(const char* name, PyError error) {
  PyObject* exception = error.exception();
  // Only an exact TypeError is rewritten, for example into "argument 'name': 'int' object is not
  // an instance of 'str'"; any other error, including a subclass of TypeError, passes through
  // unchanged.
  if (!Py_IS_TYPE(exception, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) return error;
  PyError prefixed = type_error_from_format(PyUnicode_FromFormat("argument '%s': %S", name, exception));
  // PyException_GetCause returns a new reference and PyException_SetCause takes one over, so the
  // original cause moves to the prefixed error without a leak.
  if (PyObject* cause = PyException_GetCause(exception); cause != nullptr) {
    PyException_SetCause(prefixed.exception(), cause);
  }
  return prefixed;
}

PyError downcast_failure(PyObject* object, PyTypeObject* expected) {
  PyRef expected_name = qualified_type_name(expected);
  if (!expected_name) expected_name = checked(PyUnicode_FromString("<failed to extract type name>"));
  // None gets its own wording without the word "object".
  if (Py_IsNone(object)) {
    return type_error_from_format(PyUnicode_FromFormat("'None' is not an instance of '%U'", expected_name.get()));
  }
  PyRef actual_name = qualified_type_name(Py_TYPE(object));
  if (!actual_name) actual_name = checked(PyUnicode_FromString("<failed to extract type name>"));
  return type_error_from_format(
      PyUnicode_FromFormat("'%U' object is not an instance of '%U'", actual_name.get(), expected_name.get()));
}

PyResult<uint64_t> extract_u64(PyObject* object) {
  PyRef index;
  // Non-int objects are converted through `__index__`; a bool already passes PyLong_Check, so True
  // is read as 1.
  if (!PyLong_Check(object)) {
    index = PyRef::steal(PyNumber_Index(object));
    if (!index) return std::unexpected(PyError::fetch());
    object = index.get();
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(object);
  // The all-ones value is also a valid result, so PyErr_Occurred decides whether it was an error,
  // such as OverflowError for a negative int.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(PyError::fetch());
  return static_cast<uint64_t>(value);
}

PyResult<std::string> extract_str(PyObject* object) {
  if (!PyUnicode_Check(object)) return std::unexpected(downcast_failure(object, &PyUnicode_Type));
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(object, &size);
  if (bytes == nullptr) return std::unexpected(PyError::fetch());
  return std::string(bytes, static_cast<size_t>(size));
}

PyResult<TypeSelector> extract_type_selector(PyObject* object) {
  PyResult<std::string> text = extract_str(object);
  if (!text) return std::unexpected(std::move(text.error()));
  // Only a string equal to ALL_TYPES_KEY selects all types; every other string, the empty one
  // included, names a type.
  if (*text == ALL_TYPES_KEY) return TypeSelector::all_types();
  return TypeSelector::named(std::move(*text));
}

namespace {

// Whether `type` is numpy's bool scalar type. Failures to read its names are
// dropped: such a type is simply not numpy's bool.
bool is_numpy_bool_type(PyTypeObject* type) {
  PyRef module_name = PyRef::steal(PyType_GetModuleName(type));
  if (!module_name) {
    PyErr_Clear();
    return false;
  }
  // The module name must be exactly "numpy"; the type name may be "bool_" or "bool".
  if (!PyUnicode_Check(module_name.get()) || !PyUnicode_EqualToUTF8(module_name.get(), "numpy")) return false;
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_EqualToUTF8(name.get(), "bool_") || PyUnicode_EqualToUTF8(name.get(), "bool");
}

}  // namespace

PyResult<bool> extract_bool(PyObject* object) {
  // PyBool_Check accepts only True and False, so ints such as 0 or 1 fall through to the numpy
  // check and then to a downcast failure.
  if (PyBool_Check(object)) return object == Py_True;
  PyTypeObject* type = Py_TYPE(object);
  if (!is_numpy_bool_type(type)) return std::unexpected(downcast_failure(object, &PyBool_Type));
  auto truth = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
  if (truth == nullptr) {
    PyErr_Clear();
    return std::unexpected(type_error_from_format(PyUnicode_FromFormat(
        "object of type '%S' does not define a '__bool__' conversion", reinterpret_cast<PyObject*>(type))));
  }
  // The slot follows the inquiry convention: negative with an exception set, otherwise 0 or 1.
  const int value = truth(object);
  if (value < 0) return std::unexpected(PyError::fetch());
  return value == 1;
}

namespace {

// The elements of a set or frozenset as a new list, taken in one step that
// holds the set's lock and runs no Python code, so that a thread changing
// the set meanwhile is seen entirely or not at all. A subclass with an
// iteration of its own is iterated instead; one that keeps the set's
// iteration is copied first (under its lock), then listed.
PyResult<PyRef> set_elements(PyObject* object) {
  PyRef snapshot;
  PyObject* listed = object;
  const getiterfunc iteration = Py_TYPE(object)->tp_iter;
  // An exact set or frozenset is listed directly; a subclass that overrides its iteration skips
  // the copy and is listed through its own iteration.
  if (!PyAnySet_CheckExact(object) && (iteration == PySet_Type.tp_iter || iteration == PyFrozenSet_Type.tp_iter)) {
    snapshot = PyRef::steal(PyFrozenSet_New(object));
    if (!snapshot) return std::unexpected(PyError::fetch());
    listed = snapshot.get();
  }
  PyRef list = PyRef::steal(PySequence_List(listed));
  if (!list) return std::unexpected(PyError::fetch());
  return list;
}

}  // namespace

PyResult<IdSet> extract_id_set(PyObject* object) {
  if (!PySet_Check(object) && !PyFrozenSet_Check(object)) {
    return std::unexpected(downcast_failure(object, &PySet_Type));
  }
  PyResult<PyRef> elements = set_elements(object);
  if (!elements) {
    // Any failure of the listing is treated as an internal failure, carrying the exception's str()
    // as detail when that text can be produced.
    PyRef text = PyRef::steal(PyObject_Str(elements.error().exception()));
    std::string detail;
    if (text) {
      Py_ssize_t size = 0;
      const char* bytes = PyUnicode_AsUTF8AndSize(text.get(), &size);
      if (bytes != nullptr) detail.assign(bytes, static_cast<size_t>(size));
    }
    PyErr_Clear();
    internal_failure("set iteration should be infallible: " + detail);
  }
  // The list is this call's own: an element's `__index__` may run any code,
  // and nothing else can change the list meanwhile.
  PyObject* list = elements->get();
  IdSet ids;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyResult<uint64_t> id = extract_u64(PyList_GET_ITEM(list, i));
    // The first element whose conversion fails ends the extraction with that element's error; ids
    // gathered so far are dropped.
    if (!id) return std::unexpected(std::move(id.error()));
    ids.insert(*id);
  }
  return ids;
}

PyResult<std::string_view> extract_bytes(PyObject* object) {
  if (!PyBytes_Check(object)) return std::unexpected(downcast_failure(object, &PyBytes_Type));
  // The view points into the bytes object's buffer and is valid only while that object is alive.
  return std::string_view(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)));
}

PyResult<std::optional<uint64_t>> extract_page(PyObject* object) {
  // None means no page was given and becomes an empty optional; anything else must convert like an
  // unsigned 64-bit integer.
  if (Py_IsNone(object)) return std::optional<uint64_t>();
  PyResult<uint64_t> page = extract_u64(object);
  if (!page) return std::unexpected(std::move(page.error()));
  return std::optional<uint64_t>(*page);
}

}  // namespace varnox::python
