/*
 * Wraps the explorer's result values (`ObjectRecord`, `ObjectSummary` and `TypeSummary`) in Python
 * objects of classes that Python cannot instantiate. Each object holds its C++ value in a
 * `ValueObject`, built by placement new when the object is allocated and destroyed by hand on
 * deallocation. Read-only properties turn one field into a fresh Python value on every read. The
 * public helpers turn vectors, optionals and type rows into lists, None or tuples for the
 * explorer's methods.
 */
#include "python_module/result_classes.h"

#include <new>
#include <string>
#include <utility>

#include "python_module/class_types.h"

namespace varnox::python {
namespace {

// An absent text becomes None; a present one becomes a new str.
PyResult<PyRef> optional_str(const std::optional<std::string>& text) {
  if (!text) return PyRef::borrow(Py_None);
  return new_str(*text);
}

PyRef optional_u64(const std::optional<uint64_t>& value) {
  if (!value) return PyRef::borrow(Py_None);
  return new_u64(*value);
}

// A new instance of the class `id` owning `value`; the value is released
// when the instance cannot be allocated.
template <typename Value>
PyResult<PyRef> new_value_object(ClassId id, Value value) {
  // `tp_alloc` gives raw storage, so the value is built in it by placement new; on failure the
  // by-value parameter still owns the value and releases it when this returns.
  PyTypeObject* type = class_type(id);
  auto* object = reinterpret_cast<ValueObject<Value>*>(type->tp_alloc(type, 0));
  if (object == nullptr) return std::unexpected(PyError::fetch());
  new (&object->value) Value(std::move(value));
  return PyRef::steal(reinterpret_cast<PyObject*>(object));
}

// Getters: every read builds its value anew.
template <typename Value, PyResult<PyRef> (*READ)(const Value&)>
PyObject* getter(PyObject* self, void*) {
  // `self` is always an instance of the class whose property table named this getter, so the cast
  // matches its layout; the closure pointer is unused.
  return run_guarded([&]() -> PyResult<PyRef> { return READ(reinterpret_cast<ValueObject<Value>*>(self)->value); });
}

template <typename Value>
void value_dealloc(PyObject* self) {
  // The value is destroyed before `free_instance` releases the storage it lives in.
  run_guarded_unraisable([&]() -> PyStatus {
    reinterpret_cast<ValueObject<Value>*>(self)->value.~Value();
    free_instance(self);
    return {};
  });
}

// The field readers are templates because `ObjectRecord` and `ObjectSummary` both have `id`,
// `type`, `value`, `size` and `subtree_size`, so one reader serves both tables.
template <typename Value>
PyResult<PyRef> read_id(const Value& value) {
  return new_u64(value.id);
}
template <typename Value>
PyResult<PyRef> read_type(const Value& value) {
  return new_str(value.type);
}
template <typename Value>
PyResult<PyRef> read_value(const Value& value) {
  return optional_str(value.value);
}
template <typename Value>
PyResult<PyRef> read_size(const Value& value) {
  return new_u64(value.size);
}
template <typename Value>
PyResult<PyRef> read_subtree_size(const Value& value) {
  return optional_u64(value.subtree_size);
}
// The lists are built from copies: changing a list read from a record
// changes nothing in it.
PyResult<PyRef> read_references(const ObjectRecord& record) { return object_summaries_into_py_list(record.references); }
PyResult<PyRef> read_referrers(const ObjectRecord& record) { return object_summaries_into_py_list(record.referrers); }
PyResult<PyRef> read_count(const TypeSummary& summary) { return new_u64(summary.count); }
PyResult<PyRef> read_total_size(const TypeSummary& summary) { return new_u64(summary.total_size); }

// A null setter makes each property read-only, and the all-null entry ends the table as CPython
// requires.
PyGetSetDef OBJECT_RECORD_PROPERTIES[] = {
    {"id", &getter<ObjectRecord, &read_id<ObjectRecord>>, nullptr, "", nullptr},
    {"type", &getter<ObjectRecord, &read_type<ObjectRecord>>, nullptr, "", nullptr},
    {"references", &getter<ObjectRecord, &read_references>, nullptr, "", nullptr},
    {"referrers", &getter<ObjectRecord, &read_referrers>, nullptr, "", nullptr},
    {"value", &getter<ObjectRecord, &read_value<ObjectRecord>>, nullptr, "", nullptr},
    {"size", &getter<ObjectRecord, &read_size<ObjectRecord>>, nullptr, "", nullptr},
    {"subtree_size", &getter<ObjectRecord, &read_subtree_size<ObjectRecord>>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef OBJECT_SUMMARY_PROPERTIES[] = {
    {"id", &getter<ObjectSummary, &read_id<ObjectSummary>>, nullptr, "", nullptr},
    {"type", &getter<ObjectSummary, &read_type<ObjectSummary>>, nullptr, "", nullptr},
    {"value", &getter<ObjectSummary, &read_value<ObjectSummary>>, nullptr, "", nullptr},
    {"size", &getter<ObjectSummary, &read_size<ObjectSummary>>, nullptr, "", nullptr},
    {"subtree_size", &getter<ObjectSummary, &read_subtree_size<ObjectSummary>>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef TYPE_SUMMARY_PROPERTIES[] = {
    {"count", &getter<TypeSummary, &read_count>, nullptr, "", nullptr},
    {"total_size", &getter<TypeSummary, &read_total_size>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// The summary is taken by value and moved into the new object, so the caller's copy is not kept.
PyResult<PyRef> new_object_summary_object(ObjectSummary summary) {
  return new_value_object(ClassId::ObjectSummary, std::move(summary));
}

PyResult<PyRef> new_object_record_object(ObjectRecord record) {
  return new_value_object(ClassId::ObjectRecord, std::move(record));
}

// Taken by const reference, so the summary is copied into the object.
PyResult<PyRef> new_type_summary_object(const TypeSummary& summary) {
  return new_value_object(ClassId::TypeSummary, summary);
}

PyResult<PyRef> object_summaries_into_py_list(std::vector<ObjectSummary> summaries) {
  // The list is created at full length and each slot filled by `PyList_SET_ITEM`, which takes over
  // the object's reference.
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(summaries.size())));
  for (size_t i = 0; i < summaries.size(); ++i) {
    PyResult<PyRef> object = new_object_summary_object(std::move(summaries[i]));
    // The list is released with the objects already in it (the rest of its
    // slots are still empty), the remaining summaries with the vector.
    if (!object) return std::unexpected(std::move(object.error()));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), object->release());
  }
  return list;
}

// An absent path gives None, while a present but empty path gives an empty list, so the two stay
// distinguishable in Python.
PyResult<PyRef> optional_path_into_py(std::optional<std::vector<ObjectSummary>> path) {
  if (!path) return PyRef::borrow(Py_None);
  return object_summaries_into_py_list(std::move(*path));
}

PyResult<PyRef> optional_object_record_into_py(std::optional<ObjectRecord> record) {
  if (!record) return PyRef::borrow(Py_None);
  return new_object_record_object(std::move(*record));
}

PyResult<PyRef> type_summary_row_into_py(const TypeSelector& selector, const TypeSummary& summary) {
  // A row becomes a tuple (type name, `TypeSummary`), the name built from the selector's key
  // bytes. `PyTuple_Pack` takes its own references, so `name` and `object` drop theirs when this
  // returns.
  PyRef name = new_str(selector.key_bytes());
  PyResult<PyRef> object = new_type_summary_object(summary);
  if (!object) return std::unexpected(std::move(object.error()));
  return checked(PyTuple_Pack(2, name.get(), object->get()));
}

// An absent id becomes None, a present one a Python int.
PyRef optional_id_into_py(std::optional<ObjectId> id) { return optional_u64(id); }

const ClassDescription& object_record_description() {
  // Each description is built once on the first call; `instantiable` is false because these
  // objects are made only by the helpers above, never by calling the class.
  static const ClassDescription description{
      .class_name = "ObjectRecord",
      .class_doc = "Full object record including references and referrers.",
      .dealloc = &value_dealloc<ObjectRecord>,
      .methods = nullptr,
      .properties = OBJECT_RECORD_PROPERTIES,
      .class_attributes = {},
      .type_slots = {},
      .basic_size = sizeof(ObjectRecordObject),
      .instantiable = false,
  };
  return description;
}

const ClassDescription& object_summary_description() {
  static const ClassDescription description{
      .class_name = "ObjectSummary",
      .class_doc = "Lightweight object metadata used in lists and graph paths.",
      .dealloc = &value_dealloc<ObjectSummary>,
      .methods = nullptr,
      .properties = OBJECT_SUMMARY_PROPERTIES,
      .class_attributes = {},
      .type_slots = {},
      .basic_size = sizeof(ObjectSummaryObject),
      .instantiable = false,
  };
  return description;
}

const ClassDescription& type_summary_description() {
  static const ClassDescription description{
      .class_name = "TypeSummary",
      .class_doc = "Aggregate counts and sizes for one type.",
      .dealloc = &value_dealloc<TypeSummary>,
      .methods = nullptr,
      .properties = TYPE_SUMMARY_PROPERTIES,
      .class_attributes = {},
      .type_slots = {},
      .basic_size = sizeof(TypeSummaryObject),
      .instantiable = false,
  };
  return description;
}

}  // namespace varnox::python
