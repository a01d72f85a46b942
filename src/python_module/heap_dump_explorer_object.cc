/*
 * Exposes an open heap-dump explorer to Python as the `HeapDumpExplorer` class. Construction binds
 * `db_path`, opens the store and moves the explorer into the newly allocated instance, and
 * deallocation destroys it in place. Every query or import method follows one course: bind the
 * arguments by a `CallSignature`, confirm that `self` is an instance, take a shared borrow on the
 * instance's atomic count, convert each parameter, call the explorer function and turn its value
 * into Python objects through the result-class helpers. Failures travel as the error side of
 * `PyResult`, and the borrow is given back as the call unwinds.
 */
#include "python_module/heap_dump_explorer_object.h"

#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "heap_dump_explorer/heap_dump_explorer.h"
#include "python_module/arguments.h"
#include "python_module/class_types.h"
#include "python_module/error_conversion.h"
#include "python_module/estimator_precision.h"
#include "python_module/import_source.h"
#include "python_module/result_classes.h"

namespace varnox::python {
namespace {

constexpr const char* OWNER = "HeapDumpExplorer";

// Each signature lists its parameter names in the order the work functions read them from
// `BoundArguments`, so `arguments[0]` in the typename methods is `typename`; moving a name means
// changing the matching index in its work function.
constexpr CallSignature NEW_SIGNATURE{OWNER, "__new__", {"db_path"}, 1};
constexpr CallSignature IMPORT_LINES_SIGNATURE{OWNER, "import_lines", {"lines", "estimator_precision"}, 2};
constexpr CallSignature GET_OBJECT_SIGNATURE{OWNER, "get_object", {"obj_id"}, 1};
constexpr CallSignature GET_COUNT_FOR_TYPE_SIGNATURE{OWNER, "get_count_for_type", {"typename"}, 1};
constexpr CallSignature GET_PAGE_COUNT_FOR_TYPE_SIGNATURE{OWNER, "get_page_count_for_type", {"typename"}, 1};
constexpr CallSignature GET_OBJECTS_BY_TYPE_SIGNATURE{OWNER, "get_objects_by_type", {"typename", "page"}, 2};
constexpr CallSignature GET_OBJECTS_BY_TYPE_ORDERED_BY_SIZE_SIGNATURE{
    OWNER, "get_objects_by_type_ordered_by_size", {"type", "subtree_size", "page"}, 3};
constexpr CallSignature FIND_PATH_BETWEEN_OBJECTS_SIGNATURE{
    OWNER, "find_path_between_objects", {"start_id", "end_id", "avoiding_ids"}, 3};
constexpr CallSignature FIND_LARGEST_COMMON_REACHABLE_OBJECT_SIGNATURE{
    OWNER, "find_largest_common_reachable_object", {"obj_id1", "obj_id2"}, 2};

// The converted value of one parameter; a failure is named after it.
template <typename T>
PyResult<T> argument(const char* name, PyResult<T> converted) {
  // Only the failure side is changed: the error is wrapped by `argument_error` with the
  // parameter's name, so a bad `page` is reported against `page`, while a success passes through
  // untouched.
  if (!converted) return std::unexpected(argument_error(name, std::move(converted.error())));
  return converted;
}

PyRef none() { return PyRef::borrow(Py_None); }

// Checks `self`, takes the shared borrow and runs `work` on the explorer; the
// borrow is given back on every way out.
template <typename Work>
PyResult<PyRef> with_shared_borrow(PyObject* self, Work&& work) {
  // The borrow is a local, so it is given back only when this function returns, after `work` has
  // finished and built its result; the explorer is used only while the count includes this call.
  PyResult<HeapDumpExplorerObject*> object = extract_heap_dump_explorer(self);
  if (!object) return std::unexpected(std::move(object.error()));
  // A refused borrow stops the call before `work` runs, so the explorer is never touched without
  // the count being raised.
  PyResult<SharedBorrow> borrow = SharedBorrow::take(*object);
  if (!borrow) return std::unexpected(std::move(borrow.error()));
  return std::forward<Work>(work)((*object)->explorer);
}

// The course of every method call with parameters: bind, check `self`, take
// the shared borrow, then the method's own conversions and work.
template <const CallSignature& SIGNATURE, auto WORK>
PyObject* fastcall_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // `SIGNATURE` and `WORK` are template arguments, so each entry in `METHODS` gets its own plain
  // function that CPython can call through a pointer. Arguments are bound before `self` is
  // checked, so a call with bad arguments fails on binding even when `self` is also wrong.
  return run_guarded([&]() -> PyResult<PyRef> {
    PyResult<BoundArguments> bound = bind_arguments(SIGNATURE, args, nargs, kwnames);
    if (!bound) return std::unexpected(std::move(bound.error()));
    return with_shared_borrow(self, [&](const HeapDumpExplorer& explorer) { return WORK(explorer, *bound); });
  });
}

// `lines` is `arguments[0]` and `estimator_precision` is `arguments[1]`; the precision is
// converted before the source wraps `lines`, so a bad precision raises before any item is read.
PyResult<PyRef> import_lines_work(const HeapDumpExplorer& explorer, const BoundArguments& arguments) {
  PyResult<EstimatorPrecision> precision =
      argument("estimator_precision", extract_estimator_precision(arguments[1]));
  if (!precision) return std::unexpected(std::move(precision.error()));
  PythonImportSource source(arguments[0]);
  Status imported = import_lines(explorer, source, *precision);
  // A failed import comes in two kinds: a foreign error means the source met a Python exception
  // and kept it, and that exception is raised unchanged; any other error is turned into a new
  // exception.
  if (!imported) {
    if (!imported.error().is_foreign()) return std::unexpected(error_value_into_exception(imported.error()));
    // Taking empties the source's slot, so the kept exception is handed out only once.
    std::optional<PyError> kept = source.take_kept_exception();
    if (!kept) internal_failure("the import reported a Python exception that its source did not keep");
    return std::unexpected(std::move(*kept));
  }
  return none();
}

PyResult<PyRef> get_object_work(const HeapDumpExplorer& explorer, const BoundArguments& arguments) {
  PyResult<uint64_t> obj_id = argument("obj_id", extract_u64(arguments[0]));
  if (!obj_id) return std::unexpected(std::move(obj_id.error()));
  // A missing object is not an error: the empty optional comes back as None through
  // `optional_object_record_into_py`.
  PyResult<std::optional<ObjectRecord>> record = into_py_result(get_object(explorer, *obj_id));
  if (!record) return std::unexpected(std::move(record.error()));
  return optional_object_record_into_py(std::move(*record));
}

PyResult<PyRef> get_count_for_type_work(const HeapDumpExplorer& explorer, const BoundArguments& arguments) {
  PyResult<TypeSelector> selector = argument("typename", extract_type_selector(arguments[0]));
  if (!selector) return std::unexpected(std::move(selector.error()));
  PyResult<uint64_t> count = into_py_result(count_for_type(explorer, *selector));
  if (!count) return std::unexpected(std::move(count.error()));
  return new_u64(*count);
}

PyResult<PyRef> get_page_count_for_type_work(const HeapDumpExplorer& explorer, const BoundArguments& arguments) {
  PyResult<TypeSelector> selector = argument("typename", extract_type_selector(arguments[0]));
  if (!selector) return std::unexpected(std::move(selector.error()));
  PyResult<uint64_t> pages = into_py_result(get_page_count_for_type(explorer, *selector));
  if (!pages) return std::unexpected(std::move(pages.error()));
  return new_u64(*pages);
}

PyResult<PyRef> get_objects_by_type_work(const HeapDumpExplorer& explorer, const BoundArguments& arguments) {
  PyResult<TypeSelector> selector = argument("typename", extract_type_selector(arguments[0]));
  if (!selector) return std::unexpected(std::move(selector.error()));
  // `extract_page` yields an optional page, which is passed on as it is, so the explorer decides
  // what an absent page means.
  PyResult<std::optional<uint64_t>> page = argument("page", extract_page(arguments[1]));
  if (!page) return std::unexpected(std::move(page.error()));
  PyResult<std::vector<ObjectSummary>> objects = into_py_result(get_objects_by_type(explorer, *selector, *page));
  if (!objects) return std::unexpected(std::move(objects.error()));
  return object_summaries_into_py_list(std::move(*objects));
}

PyResult<PyRef> get_objects_by_type_ordered_by_size_work(const HeapDumpExplorer& explorer,
                                                         const BoundArguments& arguments) {
  PyResult<TypeSelector> selector = argument("type", extract_type_selector(arguments[0]));
  if (!selector) return std::unexpected(std::move(selector.error()));
  // The flag goes straight to the explorer, which uses it to choose between ordering by direct
  // size and by subtree size.
  PyResult<bool> subtree_size = argument("subtree_size", extract_bool(arguments[1]));
  if (!subtree_size) return std::unexpected(std::move(subtree_size.error()));
  PyResult<std::optional<uint64_t>> page = argument("page", extract_page(arguments[2]));
  if (!page) return std::unexpected(std::move(page.error()));
  PyResult<std::vector<ObjectSummary>> objects =
      into_py_result(get_objects_by_type_ordered_by_size(explorer, *selector, *subtree_size, *page));
  if (!objects) return std::unexpected(std::move(objects.error()));
  return object_summaries_into_py_list(std::move(*objects));
}

PyResult<PyRef> find_path_between_objects_work(const HeapDumpExplorer& explorer, const BoundArguments& arguments) {
  PyResult<uint64_t> start_id = argument("start_id", extract_u64(arguments[0]));
  if (!start_id) return std::unexpected(std::move(start_id.error()));
  PyResult<uint64_t> end_id = argument("end_id", extract_u64(arguments[1]));
  if (!end_id) return std::unexpected(std::move(end_id.error()));
  // Every parameter is converted before the explorer is called, so the search never starts with a
  // bad id or a bad set.
  PyResult<ObjectIdSet> avoiding_ids = argument("avoiding_ids", extract_id_set(arguments[2]));
  if (!avoiding_ids) return std::unexpected(std::move(avoiding_ids.error()));
  PyResult<std::optional<std::vector<ObjectSummary>>> path =
      into_py_result(find_path_between_objects(explorer, *start_id, *end_id, *avoiding_ids));
  if (!path) return std::unexpected(std::move(path.error()));
  return optional_path_into_py(std::move(*path));
}

PyResult<PyRef> find_largest_common_reachable_object_work(const HeapDumpExplorer& explorer,
                                                          const BoundArguments& arguments) {
  PyResult<uint64_t> obj_id1 = argument("obj_id1", extract_u64(arguments[0]));
  if (!obj_id1) return std::unexpected(std::move(obj_id1.error()));
  PyResult<uint64_t> obj_id2 = argument("obj_id2", extract_u64(arguments[1]));
  if (!obj_id2) return std::unexpected(std::move(obj_id2.error()));
  PyResult<std::optional<ObjectId>> found =
      into_py_result(find_largest_common_reachable_object(explorer, *obj_id1, *obj_id2));
  if (!found) return std::unexpected(std::move(found.error()));
  return optional_id_into_py(*found);
}

// Runs under the borrow taken by `get_type_summaries_method` and builds a list with one (name,
// summary) tuple per row.
PyResult<PyRef> get_type_summaries_work(const HeapDumpExplorer& explorer) {
  PyResult<std::vector<std::pair<TypeSelector, TypeSummary>>> rows = into_py_result(get_type_summaries(explorer));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The list is created at full length and each slot is filled by `PyList_SET_ITEM`, which takes
  // over the row's reference; if a row fails, the list is released with the rows already stored
  // and its remaining slots still empty.
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(rows->size())));
  for (size_t i = 0; i < rows->size(); ++i) {
    PyResult<PyRef> row = type_summary_row_into_py((*rows)[i].first, (*rows)[i].second);
    if (!row) return std::unexpected(std::move(row.error()));
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), row->release());
  }
  return list;
}

// With `METH_NOARGS` there is nothing to bind, and CPython passes null as the ignored second
// parameter.
PyObject* get_type_summaries_method(PyObject* self, PyObject*) {
  return run_guarded([&]() -> PyResult<PyRef> { return with_shared_borrow(self, get_type_summaries_work); });
}

// Serves as `tp_new`, so `HeapDumpExplorer(db_path)` opens the store before any Python object
// exists; a store that fails to open leaves nothing to release.
PyObject* heap_dump_explorer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return run_guarded([&]() -> PyResult<PyRef> {
    PyResult<BoundArguments> bound = bind_arguments(NEW_SIGNATURE, args, kwargs);
    if (!bound) return std::unexpected(std::move(bound.error()));
    PyResult<std::string> db_path = argument("db_path", extract_str((*bound)[0]));
    if (!db_path) return std::unexpected(std::move(db_path.error()));
    PyResult<HeapDumpExplorer> explorer = into_py_result(open_explorer(*db_path));
    if (!explorer) return std::unexpected(std::move(explorer.error()));
    // No borrow is taken: no other thread can see the object yet. Should the
    // allocation fail, the explorer goes with this scope and closes.
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return std::unexpected(PyError::fetch());
    // `tp_alloc` gives raw storage for the C++ members, so both are built with placement new; the
    // count starts at zero, meaning no method call holds the explorer.
    auto* instance = reinterpret_cast<HeapDumpExplorerObject*>(object);
    new (&instance->explorer) HeapDumpExplorer(std::move(*explorer));
    new (&instance->borrow_count) std::atomic<uint64_t>(0);
    return PyRef::steal(object);
  });
}

// The members built by placement new in `heap_dump_explorer_new` are destroyed by hand, the
// explorer first and then the count, and only then is the storage freed, since the destructors
// still use it.
void heap_dump_explorer_dealloc(PyObject* self) {
  run_guarded_unraisable([&]() -> PyStatus {
    auto* instance = reinterpret_cast<HeapDumpExplorerObject*>(self);
    // Transactions never outlive a call, so this was the environment's last
    // holder: it closes here.
    instance->explorer.~HeapDumpExplorer();
    instance->borrow_count.~atomic();
    free_instance(self);
    return {};
  });
}

// CPython stores every method as a `PyCFunction` and calls it by the signature its flags name;
// going through `void (*)()` converts the fastcall functions to that type in one step.
template <typename Function>
PyCFunction as_py_cfunction(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The table ends with an all-null entry, which CPython needs to find its end; each docstring's
// first line, ended by `--`, gives the text signature Python shows for the method.
PyMethodDef METHODS[] = {
    {"import_lines", as_py_cfunction(&fastcall_method<IMPORT_LINES_SIGNATURE, &import_lines_work>),
     METH_FASTCALL | METH_KEYWORDS,
     "import_lines($self, lines, estimator_precision)\n--\n\n"
     "Import JSONL heap records and build the requested secondary indexes."},
    {"get_object", as_py_cfunction(&fastcall_method<GET_OBJECT_SIGNATURE, &get_object_work>),
     METH_FASTCALL | METH_KEYWORDS,
     "get_object($self, obj_id)\n--\n\nReturn one object with expanded references and referrers."},
    {"get_type_summaries", &get_type_summaries_method, METH_NOARGS,
     "get_type_summaries($self)\n--\n\nReturn summary rows for every known type."},
    {"get_count_for_type", as_py_cfunction(&fastcall_method<GET_COUNT_FOR_TYPE_SIGNATURE, &get_count_for_type_work>),
     METH_FASTCALL | METH_KEYWORDS,
     "get_count_for_type($self, typename)\n--\n\nReturn the number of objects recorded for one type."},
    {"get_page_count_for_type",
     as_py_cfunction(&fastcall_method<GET_PAGE_COUNT_FOR_TYPE_SIGNATURE, &get_page_count_for_type_work>),
     METH_FASTCALL | METH_KEYWORDS,
     "get_page_count_for_type($self, typename)\n--\n\nReturn the number of result pages for one type."},
    {"get_objects_by_type", as_py_cfunction(&fastcall_method<GET_OBJECTS_BY_TYPE_SIGNATURE, &get_objects_by_type_work>),
     METH_FASTCALL | METH_KEYWORDS,
     "get_objects_by_type($self, typename, page)\n--\n\nReturn one page of objects for a type in id order."},
    {"get_objects_by_type_ordered_by_size",
     as_py_cfunction(
         &fastcall_method<GET_OBJECTS_BY_TYPE_ORDERED_BY_SIZE_SIGNATURE, &get_objects_by_type_ordered_by_size_work>),
     METH_FASTCALL | METH_KEYWORDS,
     "get_objects_by_type_ordered_by_size($self, type, subtree_size, page)\n--\n\n"
     "Return one page of objects ordered by direct size or estimated subtree size."},
    {"find_path_between_objects",
     as_py_cfunction(&fastcall_method<FIND_PATH_BETWEEN_OBJECTS_SIGNATURE, &find_path_between_objects_work>),
     METH_FASTCALL | METH_KEYWORDS,
     "find_path_between_objects($self, start_id, end_id, avoiding_ids)\n--\n\n"
     "Find one reference path between two objects, optionally skipping specific IDs."},
    {"find_largest_common_reachable_object",
     as_py_cfunction(&fastcall_method<FIND_LARGEST_COMMON_REACHABLE_OBJECT_SIGNATURE,
                                      &find_largest_common_reachable_object_work>),
     METH_FASTCALL | METH_KEYWORDS,
     "find_largest_common_reachable_object($self, obj_id1, obj_id2)\n--\n\n"
     "Find the largest object reachable from both of a pair of objects"},
    {nullptr, nullptr, 0, nullptr},
};

// Only `__new__` is supplied here; the deallocator, methods and size come from the description
// below.
const PyType_Slot TYPE_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(&heap_dump_explorer_new)},
};

}  // namespace

// `PyType_IsSubtype` accepts subclasses too, whose instances begin with the same layout, so the
// cast holds for them.
PyResult<HeapDumpExplorerObject*> extract_heap_dump_explorer(PyObject* object) {
  PyTypeObject* type = class_type(ClassId::HeapDumpExplorer);
  if (!PyType_IsSubtype(Py_TYPE(object), type)) return std::unexpected(downcast_failure(object, type));
  return reinterpret_cast<HeapDumpExplorerObject*>(object);
}

PyResult<SharedBorrow> SharedBorrow::take(HeapDumpExplorerObject* object) {
  // The count holds the number of live shared borrows, and all bits set is kept for an exclusive
  // borrow, so a shared one is refused when it sees that value. Each try adds one only if the
  // count is still what was read: with two calls in progress `seen` is 2 and the exchange stores
  // 3. `compare_exchange_weak` may fail even when nothing changed, hence the loop; acquire on
  // success pairs with the release in the destructor.
  constexpr uint64_t EXCLUSIVE = ~uint64_t{0};
  std::atomic<uint64_t>& count = object->borrow_count;
  uint64_t seen = count.load(std::memory_order_relaxed);
  for (;;) {
    if (seen == EXCLUSIVE) return std::unexpected(borrow_error());
    // On failure `seen` is refreshed with the value now found.
    if (count.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return SharedBorrow(&count);
    }
  }
}

// Built once on the first call and kept for the process; `basic_size` makes `tp_alloc` reserve
// room for the explorer and the count after the object header.
const ClassDescription& heap_dump_explorer_description() {
  static const ClassDescription description{
      .class_name = "HeapDumpExplorer",
      .class_doc = "HeapDumpExplorer(db_path)\n--\n\n"
                   "LMDB-backed explorer for heap dumps produced by the Python dumper.",
      .dealloc = &heap_dump_explorer_dealloc,
      .methods = METHODS,
      .properties = nullptr,
      .class_attributes = {},
      .type_slots = TYPE_SLOTS,
      .basic_size = sizeof(HeapDumpExplorerObject),
      .instantiable = true,
  };
  return description;
}

}  // namespace varnox::python
