// Placeholder module definition; replaced by the binding layer.
#include <Python.h>

static PyModuleDef_Slot module_slots[] = {
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

static PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "varnox_analysis", "Python bindings for Varnox's heap-dump analysis primitives.", 0,
    nullptr, module_slots, nullptr, nullptr, nullptr,
};

PyMODINIT_FUNC PyInit_varnox_analysis() { return PyModuleDef_Init(&module_def); }
