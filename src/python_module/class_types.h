// The five classes: their descriptions, and their type objects, each built
// once per process and shared by every module object.

#ifndef VARNOX_PYTHON_MODULE_CLASS_TYPES_H_
#define VARNOX_PYTHON_MODULE_CLASS_TYPES_H_

#include <Python.h>

#include <cstddef>
#include <span>

#include "python_module/binding.h"

namespace varnox::python {

// In the order the module's execution step adds them.
enum class ClassId : size_t {
  EstimatorPrecision = 0,
  HeapDumpExplorer = 1,
  ObjectRecord = 2,
  ObjectSummary = 3,
  TypeSummary = 4,
};
inline constexpr size_t CLASS_COUNT = 5;
inline constexpr ClassId ALL_CLASSES[CLASS_COUNT] = {ClassId::EstimatorPrecision, ClassId::HeapDumpExplorer,
                                                     ClassId::ObjectRecord, ClassId::ObjectSummary,
                                                     ClassId::TypeSummary};

// A named value computed once and stored on the type.
struct ClassAttribute {
  const char* name;
  PyResult<PyRef> (*make)();
};

// What a class file hands over to have its type built. The tables it points
// to are static: the type refers to them for as long as it lives.
struct ClassDescription {
  const char* class_name;  // ASCII
  const char* class_doc;   // never empty
  destructor dealloc;
  PyMethodDef* methods;    // null-terminated, or null
  PyGetSetDef* properties;  // null-terminated, or null
  std::span<const ClassAttribute> class_attributes;
  std::span<const PyType_Slot> type_slots;  // the class's own slots
  size_t basic_size;                        // the instance layout
  bool instantiable;                        // has a constructor (Py_tp_new among its slots)
};

const ClassDescription& estimator_precision_description();
const ClassDescription& heap_dump_explorer_description();
const ClassDescription& object_record_description();
const ClassDescription& object_summary_description();
const ClassDescription& type_summary_description();

const ClassDescription& class_description(ClassId id);

// The class's type object, created and given its class attributes on first
// use. A use made while the calling thread fills the class's attributes gets
// the type at once, before they are stored.
PyResult<PyTypeObject*> class_type_object(ClassId id);

// For uses after the module has been executed, when the type exists: a
// failure here is an internal failure.
PyTypeObject* class_type(ClassId id);

// Builds the type object from its description: the interpreter's exception
// on failure.
PyResult<PyRef> build_class_type_object(const ClassDescription& description);

// Frees an instance through its type's free slot and lets go of the
// instance's reference to its (heap) type.
void free_instance(PyObject* self);

}  // namespace varnox::python

#endif  // VARNOX_PYTHON_MODULE_CLASS_TYPES_H_
