// The read-only result classes `ObjectRecord`, `ObjectSummary` and
// `TypeSummary`, and the conversions of query results into new Python
// objects. Each instance owns its value, never changes, and does not depend
// on the explorer or the store that produced it.

#ifndef VARNOX_PYTHON_MODULE_RESULT_CLASSES_H_
#define VARNOX_PYTHON_MODULE_RESULT_CLASSES_H_

#include <Python.h>

#include <optional>
#include <vector>

#include "heap_dump_explorer/heap_dump_explorer.h"
#include "python_module/binding.h"

namespace varnox::python {

// A Python object owning one value that the store handed out.
template <typename Value>
struct ValueObject {
  PyObject_HEAD
  Value value;
};

using ObjectRecordObject = ValueObject<ObjectRecord>;
using ObjectSummaryObject = ValueObject<ObjectSummary>;
using TypeSummaryObject = ValueObject<TypeSummary>;

// Each returns a new object owning the value, or the interpreter's exception
// when the instance cannot be allocated (the value is then released).
PyResult<PyRef> new_object_summary_object(ObjectSummary summary);
PyResult<PyRef> new_object_record_object(ObjectRecord record);
PyResult<PyRef> new_type_summary_object(const TypeSummary& summary);

// A new list holding a new ObjectSummary for each summary, in order.
PyResult<PyRef> object_summaries_into_py_list(std::vector<ObjectSummary> summaries);
PyResult<PyRef> optional_path_into_py(std::optional<std::vector<ObjectSummary>> path);
PyResult<PyRef> optional_object_record_into_py(std::optional<ObjectRecord> record);
// The 2-tuple (name, TypeSummary); the name is "All Types" for the aggregate.
PyResult<PyRef> type_summary_row_into_py(const TypeSelector& selector, const TypeSummary& summary);
PyRef optional_id_into_py(std::optional<ObjectId> id);

}  // namespace varnox::python

#endif  // VARNOX_PYTHON_MODULE_RESULT_CLASSES_H_
