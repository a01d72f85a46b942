/*
 * Exposes EstimatorPrecision's five variants to Python as per-process singleton instances stored
 * as class attributes, each instance holding only a discriminant byte. Filling the class
 * attributes calls estimator_precision_class_attr, which asks class_type_object for the type.
 * During that fill the filling thread gets the type at once, so each variant cell can allocate its
 * singleton from it. repr and int read the discriminant back through extract_estimator_precision,
 * which refuses objects of any other type.
 */
#include "python_module/estimator_precision.h"

#include <array>
#include <cstddef>

#include "python_module/arguments.h"
#include "python_module/class_types.h"

namespace varnox::python {
namespace {

// Both REPR_TEXTS and the variant cells are indexed by the variant's underlying value, which must
// stay below this count.
constexpr size_t VARIANT_COUNT = 5;

constexpr std::array<const char*, VARIANT_COUNT> REPR_TEXTS = {
    "EstimatorPrecision.NoEstimates", "EstimatorPrecision.Low", "EstimatorPrecision.Medium",
    "EstimatorPrecision.High",        "EstimatorPrecision.Exact",
};

OnceObjectCell& variant_cell(EstimatorPrecision variant) {
  static OnceObjectCell* cells = new OnceObjectCell[VARIANT_COUNT];  // never destroyed: singletons live until exit
  return cells[static_cast<size_t>(variant)];
}

PyResult<PyRef> create_estimator_precision_variant(PyTypeObject* type, EstimatorPrecision variant) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return std::unexpected(PyError::fetch());
  // The instance's only state; repr and int read it back unchanged.
  reinterpret_cast<EstimatorPrecisionObject*>(object)->discriminant = static_cast<uint8_t>(variant);
  return PyRef::steal(object);
}

// One function per variant, because a ClassAttribute's make takes no argument.
template <EstimatorPrecision VARIANT>
PyResult<PyRef> make_variant_attribute() {
  return estimator_precision_class_attr(VARIANT);
}

constexpr ClassAttribute CLASS_ATTRIBUTES[] = {
    {"NoEstimates", &make_variant_attribute<EstimatorPrecision::NoEstimates>},
    {"Low", &make_variant_attribute<EstimatorPrecision::Low>},
    {"Medium", &make_variant_attribute<EstimatorPrecision::Medium>},
    {"High", &make_variant_attribute<EstimatorPrecision::High>},
    {"Exact", &make_variant_attribute<EstimatorPrecision::Exact>},
};

PyObject* estimator_precision_repr(PyObject* self) {
  return run_guarded([&]() -> PyResult<PyRef> {
    PyResult<EstimatorPrecision> variant = extract_estimator_precision(self);
    if (!variant) return std::unexpected(std::move(variant.error()));
    // The variant's underlying value picks the text, so the order of REPR_TEXTS must follow the
    // enum's order.
    return new_str(REPR_TEXTS[static_cast<size_t>(*variant)]);
  });
}

PyObject* estimator_precision_int(PyObject* self) {
  return run_guarded([&]() -> PyResult<PyRef> {
    PyResult<EstimatorPrecision> variant = extract_estimator_precision(self);
    if (!variant) return std::unexpected(std::move(variant.error()));
    // int() gives the variant's underlying value, the same index that REPR_TEXTS uses.
    return checked(PyLong_FromLongLong(static_cast<long long>(*variant)));
  });
}

void estimator_precision_dealloc(PyObject* self) {
  run_guarded_unraisable([&]() -> PyStatus {
    // The instance holds no Python object, so freeing it and dropping its type reference is all
    // the teardown there is.
    free_instance(self);
    return {};
  });
}

const PyType_Slot TYPE_SLOTS[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&estimator_precision_repr)},
    {Py_nb_int, reinterpret_cast<void*>(&estimator_precision_int)},
};

}  // namespace

PyResult<PyRef> estimator_precision_class_attr(EstimatorPrecision variant) {
  // While the class attributes are being filled this returns the type at once.
  PyResult<PyTypeObject*> type = class_type_object(ClassId::EstimatorPrecision);
  if (!type) return std::unexpected(std::move(type.error()));
  // The singleton is made once per variant and never released by the cell; each call hands out a
  // new strong reference to it.
  PyResult<PyObject*> singleton =
      variant_cell(variant).get_or_init([&] { return create_estimator_precision_variant(*type, variant); });
  if (!singleton) return std::unexpected(std::move(singleton.error()));
  return PyRef::borrow(*singleton);
}

PyResult<EstimatorPrecision> extract_estimator_precision(PyObject* object) {
  // class_type makes a type that cannot be created an internal failure here, not a TypeError.
  PyTypeObject* type = class_type(ClassId::EstimatorPrecision);
  if (!PyType_IsSubtype(Py_TYPE(object), type)) return std::unexpected(downcast_failure(object, type));
  return static_cast<EstimatorPrecision>(reinterpret_cast<EstimatorPrecisionObject*>(object)->discriminant);
}

const ClassDescription& estimator_precision_description() {
  // Not instantiable and without a Py_tp_new slot, so the five singletons are reachable only as
  // class attributes.
  static const ClassDescription description{
      .class_name = "EstimatorPrecision",
      .class_doc = "Controls the speed and accuracy of subtree-size estimation.",
      .dealloc = &estimator_precision_dealloc,
      .methods = nullptr,
      .properties = nullptr,
      .class_attributes = CLASS_ATTRIBUTES,
      .type_slots = TYPE_SLOTS,
      .basic_size = sizeof(EstimatorPrecisionObject),
      .instantiable = false,
  };
  return description;
}

}  // namespace varnox::python
