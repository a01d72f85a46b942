// The binding layer's core: owned references, Python errors as values, the
// per-thread attach bookkeeping with deferred releases, detached calls,
// once-guards whose waiters detach, and the guarded entry through which the
// interpreter calls into the module.
//
// Attach bookkeeping: a per-thread count of the guarded entries the thread
// is inside. A reference dropped while the count is 0 (the thread may
// hold no thread state) is not released on the spot but queued, and the queue
// is emptied by the next guarded entry on any thread, or by the end of a
// detached section.

#ifndef VARNOX_PYTHON_MODULE_BINDING_H_
#define VARNOX_PYTHON_MODULE_BINDING_H_

#include <Python.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "heap_dump_explorer/heap_dump_explorer.h"

namespace varnox::python {

// Releases `object` now when the calling thread is attached, else queues it.
void release_reference(PyObject* object);

// Carries out the queued releases. The calling thread must be attached.
void run_pending_releases();

// An owned (strong) reference; empty or holding one reference count.
class PyRef {
 public:
  PyRef() = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  ~PyRef() { reset(); }

  // Takes over a reference the caller owns (a "new reference" of the C API).
  static PyRef steal(PyObject* object) { return PyRef(object); }
  // Adds a reference of its own to a borrowed object.
  static PyRef borrow(PyObject* object) { return PyRef(Py_XNewRef(object)); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }
  void reset(PyObject* object = nullptr) {
    PyObject* old = std::exchange(object_, object);
    if (old != nullptr) release_reference(old);
  }

 private:
  explicit PyRef(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

// A Python exception held as a value: the exception object itself, so that
// raising it again keeps its identity, type, text and cause.
class PyError {
 public:
  // Takes the calling thread's current exception (which must be set).
  static PyError fetch();
  // A new exception of `type` whose one argument is `text`.
  static PyError new_error(PyObject* type, std::string_view text);
  // Same, with a str object as the argument.
  static PyError new_error(PyObject* type, PyRef text);

  PyObject* exception() const { return exception_.get(); }
  // Sets the exception as the calling thread's current one.
  void restore() &&;
  // Hands the exception object to the caller.
  PyRef into_object() && { return std::move(exception_); }

 private:
  explicit PyError(PyRef exception) : exception_(std::move(exception)) {}

  PyRef exception_;
};

template <typename T>
using PyResult = std::expected<T, PyError>;
using PyStatus = PyResult<void>;

// A new RuntimeError with `text` whose `__cause__` is `cause`.
PyError runtime_error_caused_by(std::string_view text, PyError cause);

// Result objects (ints, strs, lists, tuples) that the interpreter fails to
// create end the call in an internal failure; the interpreter's exception is
// reported through the unraisable hook first.
PyRef checked(PyObject* object);

// The next item of `iterator`: the item, an empty reference at the end, or
// the exception the iteration raised.
PyResult<PyRef> iterator_next(PyObject* iterator);

// Runs the handlers of signals that arrived meanwhile (on the main thread;
// elsewhere nothing); the exception one of them raised, if any. Long loops
// that run no Python code of their own call it now and then, so that Ctrl-C
// reaches them.
PyStatus check_signals();

PyRef new_str(std::string_view text);
PyRef new_u64(uint64_t value);

// Runs `work` with the calling thread detached, then attaches it again.
// While detached the thread counts as not attached, so nothing it drops
// touches the interpreter. The re-attach happens here, in plain code and
// never in a destructor: re-attaching to a finalising interpreter ends the
// thread with a forced unwind, which must be able to pass every frame on its
// way out (a destructor is noexcept, and would end the process instead). The
// count comes back only once the re-attach has returned, so what the frames
// drop during such an unwind is queued, not released. An exception of `work`
// goes on once the thread is attached again. Queued releases are left to the
// caller.
void call_detached(const std::function<void()>& work);

// `call_detached`, then carries out the releases that were queued.
void run_detached(const std::function<void()>& work);

// A once-per-process guard. `run` calls `init` on one thread at a time until
// a call succeeds; from then on every `run` returns true at once. A thread
// that has to wait for another thread's `init` waits detached, so that a GIL
// build never blocks the thread doing the work; `init` itself runs attached.
class OnceGuard {
 public:
  bool done() const { return done_.load(std::memory_order_acquire); }

  // `init` returns whether it succeeded; a failed or throwing `init` leaves
  // the guard open for the next caller. Returns false only when this
  // caller's `init` failed.
  template <typename Init>
  bool run(Init&& init) {
    if (done()) return true;
    if (!acquire()) return true;
    bool succeeded = false;
    struct Finish {
      OnceGuard& guard;
      bool& succeeded;
      ~Finish() { guard.finish(succeeded); }
    } finish{*this, succeeded};
    succeeded = std::forward<Init>(init)();
    return succeeded;
  }

 private:
  // Waits (detached) until nobody runs `init`; returns true when the caller
  // is now the one to run it, false when the guard completed meanwhile.
  bool acquire();
  void finish(bool succeeded);

  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  std::thread::id runner_;
};

// A process-wide cell holding one Python object, created once and never
// released. `make` returns a new reference or an error.
class OnceObjectCell {
 public:
  template <typename Make>
  PyResult<PyObject*> get_or_init(Make&& make) {
    if (guard_.done()) return value_;
    std::optional<PyError> failure;
    guard_.run([&] {
      PyResult<PyRef> made = std::forward<Make>(make)();
      if (!made) {
        failure.emplace(std::move(made.error()));
        return false;
      }
      value_ = made->release();
      return true;
    });
    if (failure) return std::unexpected(std::move(*failure));
    return value_;
  }

  PyObject* get() const { return guard_.done() ? value_ : nullptr; }

 private:
  OnceGuard guard_;
  PyObject* value_ = nullptr;  // written once under the guard, then only read
};

// `PanicException`: a direct BaseException subclass, made once per process.
PyResult<PyObject*> panic_exception_type();

// Sets a PanicException carrying `text` as the current exception.
void raise_internal_failure(const std::string& text);

// Marks the thread attached for the entry's length and carries out the
// queued releases first.
class AttachMark {
 public:
  AttachMark();
  AttachMark(const AttachMark&) = delete;
  AttachMark& operator=(const AttachMark&) = delete;
  ~AttachMark();
};

// The entry wrapper of methods, the constructor, getters, slots and the
// module's execution step: the body's result, or nullptr with the error (or
// a PanicException for an internal failure) set.
template <typename Body>
PyObject* run_guarded(Body&& body) {
  AttachMark mark;
  try {
    PyResult<PyRef> result = std::forward<Body>(body)();
    if (result) return result->release();
    std::move(result.error()).restore();
  } catch (const InternalFailure& failure) {
    raise_internal_failure(failure.what());
  }
  return nullptr;
}

// The same for entries whose failure value is -1 and success 0.
template <typename Body>
int run_guarded_status(Body&& body) {
  AttachMark mark;
  try {
    PyStatus result = std::forward<Body>(body)();
    if (result) return 0;
    std::move(result.error()).restore();
  } catch (const InternalFailure& failure) {
    raise_internal_failure(failure.what());
  }
  return -1;
}

// The entry wrapper of deallocators: any failure is reported through the
// unraisable hook and cleared; nothing is ever left set.
template <typename Body>
void run_guarded_unraisable(Body&& body) {
  AttachMark mark;
  try {
    PyStatus result = std::forward<Body>(body)();
    if (result) return;
    std::move(result.error()).restore();
  } catch (const InternalFailure& failure) {
    raise_internal_failure(failure.what());
  }
  // The object being destroyed is not handed to the hook: it may be half
  // released already.
  PyErr_WriteUnraisable(nullptr);
}

}  // namespace varnox::python

#endif  // VARNOX_PYTHON_MODULE_BINDING_H_
