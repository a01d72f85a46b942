// The `HeapDumpExplorer` class: an open store and the nine methods that
// import into it and query it.

#ifndef VARNOX_PYTHON_MODULE_HEAP_DUMP_EXPLORER_OBJECT_H_
#define VARNOX_PYTHON_MODULE_HEAP_DUMP_EXPLORER_OBJECT_H_

#include <Python.h>

#include <atomic>
#include <cstdint>

#include "heap_dump_explorer/heap_dump_explorer.h"
#include "python_module/binding.h"

namespace varnox::python {

struct HeapDumpExplorerObject {
  PyObject_HEAD
  // Moved in by the constructor and never changed; the object is the only
  // long-lived holder of the environment, which closes when it goes.
  HeapDumpExplorer explorer;
  // The method calls using the explorer right now. All bits set would mark
  // an exclusive borrow, which nothing takes.
  std::atomic<uint64_t> borrow_count;
};

// Accepts an instance of the class (or a subtype) and nothing else.
PyResult<HeapDumpExplorerObject*> extract_heap_dump_explorer(PyObject* object);

// A shared borrow of one explorer, given back when it goes.
class SharedBorrow {
 public:
  static PyResult<SharedBorrow> take(HeapDumpExplorerObject* object);

  SharedBorrow(SharedBorrow&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (count_ != nullptr) count_->fetch_sub(1, std::memory_order_release);
  }

 private:
  explicit SharedBorrow(std::atomic<uint64_t>* count) : count_(count) {}

  std::atomic<uint64_t>* count_;
};

}  // namespace varnox::python

#endif  // VARNOX_PYTHON_MODULE_HEAP_DUMP_EXPLORER_OBJECT_H_
