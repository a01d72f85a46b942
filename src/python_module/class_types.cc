#include "python_module/class_types.h"

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace varnox::python {
namespace {

// One per class, never freed. `type` is set to the type object once;
// `attributes_filled` completes once the class
// attributes are stored on it. `initializing_threads` lists the threads that
// compute the class attributes right now: a use of the class from one of
// them (the attributes' own instances need the type) gets the type at once.
struct ClassTypeCell {
  OnceObjectCell type;
  OnceGuard attributes_filled;
  std::mutex threads_mutex;
  std::vector<std::thread::id> initializing_threads;
};

ClassTypeCell& cell_of(ClassId id) {
  static ClassTypeCell* cells = new ClassTypeCell[CLASS_COUNT];  // never destroyed: types live until exit
  return cells[static_cast<size_t>(id)];
}

// Takes the calling thread off the list of initialising threads on every
// way out of the attribute filling.
class InitializingThread {
 public:
  explicit InitializingThread(ClassTypeCell& cell) : cell_(cell) {}
  InitializingThread(const InitializingThread&) = delete;
  InitializingThread& operator=(const InitializingThread&) = delete;
  ~InitializingThread() {
    std::lock_guard lock(cell_.threads_mutex);
    std::erase(cell_.initializing_threads, std::this_thread::get_id());
  }

 private:
  ClassTypeCell& cell_;
};

PyResult<PyTypeObject*> create_and_fill(ClassTypeCell& cell, const ClassDescription& description) {
  PyResult<PyObject*> created = cell.type.get_or_init([&] { return build_class_type_object(description); });
  if (!created) return std::unexpected(std::move(created.error()));
  PyTypeObject* type = reinterpret_cast<PyTypeObject*>(*created);
  if (cell.attributes_filled.done()) return type;

  {
    std::lock_guard lock(cell.threads_mutex);
    const std::thread::id me = std::this_thread::get_id();
    if (std::ranges::find(cell.initializing_threads, me) != cell.initializing_threads.end()) return type;
    cell.initializing_threads.push_back(me);
  }
  InitializingThread initializing(cell);

  const std::string class_name = description.class_name;
  std::vector<PyRef> values;
  values.reserve(description.class_attributes.size());
  for (const ClassAttribute& attribute : description.class_attributes) {
    PyResult<PyRef> value = attribute.make();
    if (!value) {
      return std::unexpected(runtime_error_caused_by(
          "An error occurred while initializing `" + class_name + "." + attribute.name + "`",
          std::move(value.error())));
    }
    values.push_back(std::move(*value));
  }

  // When another thread stored its attributes first, they stay; they are the
  // same singletons, and the ones computed here are dropped.
  std::optional<PyError> failure;
  cell.attributes_filled.run([&] {
    for (size_t i = 0; i < values.size(); ++i) {
      if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), description.class_attributes[i].name,
                                 values[i].get()) < 0) {
        failure.emplace(
            runtime_error_caused_by("An error occurred while initializing `" + class_name + ".__dict__`",
                                    PyError::fetch()));
        return false;
      }
    }
    std::lock_guard lock(cell.threads_mutex);
    cell.initializing_threads.clear();
    return true;
  });
  if (failure) return std::unexpected(std::move(*failure));
  return type;
}

}  // namespace

const ClassDescription& class_description(ClassId id) {
  switch (id) {
    case ClassId::EstimatorPrecision:
      return estimator_precision_description();
    case ClassId::HeapDumpExplorer:
      return heap_dump_explorer_description();
    case ClassId::ObjectRecord:
      return object_record_description();
    case ClassId::ObjectSummary:
      return object_summary_description();
    case ClassId::TypeSummary:
      return type_summary_description();
  }
  internal_failure("unknown class id");
}

PyResult<PyTypeObject*> class_type_object(ClassId id) {
  const ClassDescription& description = class_description(id);
  PyResult<PyTypeObject*> type = create_and_fill(cell_of(id), description);
  if (!type) {
    return std::unexpected(runtime_error_caused_by(
        std::string("An error occurred while initializing class ") + description.class_name, std::move(type.error())));
  }
  return type;
}

PyTypeObject* class_type(ClassId id) {
  PyResult<PyTypeObject*> type = class_type_object(id);
  if (!type) {
    internal_failure(std::string("failed to create type object for `") + class_description(id).class_name + "`");
  }
  return *type;
}

PyResult<PyRef> build_class_type_object(const ClassDescription& description) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(description.class_doc)});
  slots.insert(slots.end(), description.type_slots.begin(), description.type_slots.end());
  if (description.methods != nullptr) slots.push_back({Py_tp_methods, description.methods});
  if (description.properties != nullptr) slots.push_back({Py_tp_getset, description.properties});
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(description.dealloc)});
  slots.push_back({0, nullptr});

  // Every class names "builtins" as its module (its `__module__`), although
  // it is reached through varnox_analysis. The interpreter copies the name,
  // so ours is released on return.
  const std::string name = std::string("builtins.") + description.class_name;
  // No BASETYPE (no subclassing), no HAVE_GC (no instance holds a Python
  // object), no IMMUTABLETYPE (class attributes stay rebindable).
  const unsigned int flags = Py_TPFLAGS_DEFAULT | (description.instantiable
                                                       ? 0u
                                                       : static_cast<unsigned int>(Py_TPFLAGS_DISALLOW_INSTANTIATION));
  PyType_Spec spec{
      .name = name.c_str(),
      .basicsize = static_cast<int>(description.basic_size),
      .itemsize = 0,
      .flags = flags,
      .slots = slots.data(),
  };
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) return std::unexpected(PyError::fetch());
  return PyRef::steal(type);
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

}  // namespace varnox::python
