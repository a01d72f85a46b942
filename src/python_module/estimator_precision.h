// The `EstimatorPrecision` class: five process-wide singletons, one per
// variant, reached as class attributes.

#ifndef VARNOX_PYTHON_MODULE_ESTIMATOR_PRECISION_H_
#define VARNOX_PYTHON_MODULE_ESTIMATOR_PRECISION_H_

#include <Python.h>

#include <cstdint>

#include "heap_dump_explorer/heap_dump_explorer.h"
#include "python_module/binding.h"

namespace varnox::python {

struct EstimatorPrecisionObject {
  PyObject_HEAD
  uint8_t discriminant;  // 0 to 4, fixed at creation
};

// A new reference to the variant's singleton, created on first use.
PyResult<PyRef> estimator_precision_class_attr(EstimatorPrecision variant);

// Accepts an instance of the class (or a subtype) and nothing else.
PyResult<EstimatorPrecision> extract_estimator_precision(PyObject* object);

}  // namespace varnox::python

#endif  // VARNOX_PYTHON_MODULE_ESTIMATOR_PRECISION_H_
