// The module definition of `varnox_analysis` (multi-phase initialisation)
// and its execution step, which registers the five classes in `__all__`.

#include <Python.h>

#include <string>

#include "python_module/arguments.h"
#include "python_module/binding.h"
#include "python_module/class_types.h"

namespace varnox::python {
namespace {

// The module's `__all__` list, created when the module has none.
PyResult<PyRef> all_list(PyObject* module) {
  // `PyObject_GetAttrString` returns a new reference, or null with an exception set; only an
  // `AttributeError` counts as "no `__all__`", and any other error is passed on.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all != nullptr) {
    PyRef owned = PyRef::steal(all);
    // An existing `__all__` that is not a list is rejected, not replaced.
    if (!PyList_Check(all)) return std::unexpected(downcast_failure(all, &PyList_Type));
    return owned;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return std::unexpected(PyError::fetch());
  PyErr_Clear();
  PyRef list = checked(PyList_New(0));
  // The new list is set on the module and the same object is returned, so appends made through it
  // land in the module's `__all__`.
  if (PyObject_SetAttrString(module, "__all__", list.get()) < 0) return std::unexpected(PyError::fetch());
  return list;
}

PyStatus add_class(PyObject* module, ClassId id) {
  PyResult<PyTypeObject*> type = class_type_object(id);
  if (!type) return std::unexpected(std::move(type.error()));
  const char* name = class_description(id).class_name;
  PyRef name_str = new_str(name);
  PyResult<PyRef> all = all_list(module);
  if (!all) return std::unexpected(std::move(all.error()));
  // The name goes into `__all__` before the class is set on the module, so a failed attribute set
  // leaves the name listed.
  if (PyList_Append(all->get(), name_str.get()) < 0) {
    PyErr_WriteUnraisable(nullptr);
    internal_failure(std::string("could not append __name__ to __all__: ") + name);
  }
  if (PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(*type)) < 0) {
    return std::unexpected(PyError::fetch());
  }
  return {};
}

int module_exec(PyObject* module) {
  return run_guarded_status([&]() -> PyStatus {
    if (!PyModule_Check(module)) return std::unexpected(downcast_failure(module, &PyModule_Type));
    // At the first failure the classes added before it stay on the module.
    for (ClassId id : ALL_CLASSES) {
      if (PyStatus added = add_class(module, id); !added) return added;
    }
    return {};
  });
}

// `Py_MOD_GIL_NOT_USED` declares that the module may run without the GIL on free-threaded builds,
// where calls on one explorer can overlap.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// A state size of 0 means the module keeps no per-module state.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "varnox_analysis",
    "Python bindings for Varnox's heap-dump analysis primitives.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace varnox::python

// `PyModuleDef_Init` hands back the definition for multi-phase initialisation, and CPython then
// runs `module_exec` on the new module.
PyMODINIT_FUNC PyInit_varnox_analysis() { return PyModuleDef_Init(&varnox::python::module_def); }
