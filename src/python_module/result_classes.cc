#include "python_module/result_classes.h"

#include <new>
#include <string>
#include <utility>

#include "python_module/class_types.h"

namespace varnox::python {
namespace {

template <typename Object>
Object* allocate_instance(ClassId id) {
  PyTypeObject* type = class_type(id);
  return reinterpret_cast<Object*>(type->tp_alloc(type, 0));
}

PyRef optional_str(const std::optional<std::string>& text) {
  if (!text) return PyRef::borrow(Py_None);
  return new_str(*text);
}

PyRef optional_u64(const std::optional<uint64_t>& value) {
  if (!value) return PyRef::borrow(Py_None);
  return new_u64(*value);
}

// Getters: every read builds its value anew.
template <PyRef (*kRead)(const ObjectRecord&)>
PyObject* record_getter(PyObject* self, void*) {
  return run_guarded([&]() -> PyResult<PyRef> { return kRead(reinterpret_cast<ObjectRecordObject*>(self)->record); });
}

template <PyRef (*kRead)(const ObjectSummary&)>
PyObject* summary_getter(PyObject* self, void*) {
  return run_guarded(
      [&]() -> PyResult<PyRef> { return kRead(reinterpret_cast<ObjectSummaryObject*>(self)->summary); });
}

template <PyRef (*kRead)(const TypeSummary&)>
PyObject* type_summary_getter(PyObject* self, void*) {
  return run_guarded([&]() -> PyResult<PyRef> { return kRead(reinterpret_cast<TypeSummaryObject*>(self)->summary); });
}

// The lists are built from copies: changing a list read from a record
// changes nothing in it.
PyObject* record_references(PyObject* self, void*) {
  return run_guarded([&]() -> PyResult<PyRef> {
    return object_summaries_into_py_list(reinterpret_cast<ObjectRecordObject*>(self)->record.references);
  });
}

PyObject* record_referrers(PyObject* self, void*) {
  return run_guarded([&]() -> PyResult<PyRef> {
    return object_summaries_into_py_list(reinterpret_cast<ObjectRecordObject*>(self)->record.referrers);
  });
}

template <typename Value>
PyRef read_id(const Value& value) {
  return new_u64(value.id);
}
template <typename Value>
PyRef read_type(const Value& value) {
  return new_str(value.type);
}
template <typename Value>
PyRef read_value(const Value& value) {
  return optional_str(value.value);
}
template <typename Value>
PyRef read_size(const Value& value) {
  return new_u64(value.size);
}
template <typename Value>
PyRef read_subtree_size(const Value& value) {
  return optional_u64(value.subtree_size);
}
PyRef read_count(const TypeSummary& summary) { return new_u64(summary.count); }
PyRef read_total_size(const TypeSummary& summary) { return new_u64(summary.total_size); }

PyGetSetDef kObjectRecordProperties[] = {
    {"id", &record_getter<&read_id<ObjectRecord>>, nullptr, "", nullptr},
    {"type", &record_getter<&read_type<ObjectRecord>>, nullptr, "", nullptr},
    {"references", &record_references, nullptr, "", nullptr},
    {"referrers", &record_referrers, nullptr, "", nullptr},
    {"value", &record_getter<&read_value<ObjectRecord>>, nullptr, "", nullptr},
    {"size", &record_getter<&read_size<ObjectRecord>>, nullptr, "", nullptr},
    {"subtree_size", &record_getter<&read_subtree_size<ObjectRecord>>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kObjectSummaryProperties[] = {
    {"id", &summary_getter<&read_id<ObjectSummary>>, nullptr, "", nullptr},
    {"type", &summary_getter<&read_type<ObjectSummary>>, nullptr, "", nullptr},
    {"value", &summary_getter<&read_value<ObjectSummary>>, nullptr, "", nullptr},
    {"size", &summary_getter<&read_size<ObjectSummary>>, nullptr, "", nullptr},
    {"subtree_size", &summary_getter<&read_subtree_size<ObjectSummary>>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kTypeSummaryProperties[] = {
    {"count", &type_summary_getter<&read_count>, nullptr, "", nullptr},
    {"total_size", &type_summary_getter<&read_total_size>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void object_record_dealloc(PyObject* self) {
  run_guarded_unraisable([&]() -> PyStatus {
    reinterpret_cast<ObjectRecordObject*>(self)->record.~ObjectRecord();
    free_instance(self);
    return {};
  });
}

void object_summary_dealloc(PyObject* self) {
  run_guarded_unraisable([&]() -> PyStatus {
    reinterpret_cast<ObjectSummaryObject*>(self)->summary.~ObjectSummary();
    free_instance(self);
    return {};
  });
}

void type_summary_dealloc(PyObject* self) {
  run_guarded_unraisable([&]() -> PyStatus {
    free_instance(self);
    return {};
  });
}

}  // namespace

PyResult<PyRef> new_object_summary_object(ObjectSummary summary) {
  auto* object = allocate_instance<ObjectSummaryObject>(ClassId::kObjectSummary);
  if (object == nullptr) return std::unexpected(PyError::fetch());
  new (&object->summary) ObjectSummary(std::move(summary));
  return PyRef::steal(reinterpret_cast<PyObject*>(object));
}

PyResult<PyRef> new_object_record_object(ObjectRecord record) {
  auto* object = allocate_instance<ObjectRecordObject>(ClassId::kObjectRecord);
  if (object == nullptr) return std::unexpected(PyError::fetch());
  new (&object->record) ObjectRecord(std::move(record));
  return PyRef::steal(reinterpret_cast<PyObject*>(object));
}

PyResult<PyRef> new_type_summary_object(const TypeSummary& summary) {
  auto* object = allocate_instance<TypeSummaryObject>(ClassId::kTypeSummary);
  if (object == nullptr) return std::unexpected(PyError::fetch());
  new (&object->summary) TypeSummary(summary);
  return PyRef::steal(reinterpret_cast<PyObject*>(object));
}

PyResult<PyRef> object_summaries_into_py_list(std::vector<ObjectSummary> summaries) {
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

PyResult<PyRef> optional_path_into_py(std::optional<std::vector<ObjectSummary>> path) {
  if (!path) return PyRef::borrow(Py_None);
  return object_summaries_into_py_list(std::move(*path));
}

PyResult<PyRef> optional_object_record_into_py(std::optional<ObjectRecord> record) {
  if (!record) return PyRef::borrow(Py_None);
  return new_object_record_object(std::move(*record));
}

PyResult<PyRef> type_summary_row_into_py(const TypeSelector& selector, const TypeSummary& summary) {
  PyRef name = new_str(selector.key_bytes());
  PyResult<PyRef> object = new_type_summary_object(summary);
  if (!object) return std::unexpected(std::move(object.error()));
  return checked(PyTuple_Pack(2, name.get(), object->get()));
}

PyRef optional_id_into_py(std::optional<ObjectId> id) { return optional_u64(id); }

const ClassDescription& object_record_description() {
  static const ClassDescription description{
      .class_name = "ObjectRecord",
      .class_doc = "Full object record including references and referrers.",
      .dealloc = &object_record_dealloc,
      .methods = nullptr,
      .properties = kObjectRecordProperties,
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
      .dealloc = &object_summary_dealloc,
      .methods = nullptr,
      .properties = kObjectSummaryProperties,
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
      .dealloc = &type_summary_dealloc,
      .methods = nullptr,
      .properties = kTypeSummaryProperties,
      .class_attributes = {},
      .type_slots = {},
      .basic_size = sizeof(TypeSummaryObject),
      .instantiable = false,
  };
  return description;
}

}  // namespace varnox::python
