#include "python_module/binding.h"

#include <cxxabi.h>

#include <exception>
#include <vector>

namespace varnox::python {
namespace {

thread_local uint64_t thread_attach_count = 0;

// References dropped by threads that were not attached. Guarded by `mutex`;
// `any` lets the guarded entries skip the lock when the queue is empty.
struct PendingReleases {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> any{false};
};

PendingReleases& pending_releases() {
  static PendingReleases* pending = new PendingReleases();  // never destroyed: used until exit
  return *pending;
}

constexpr const char* PANIC_EXCEPTION_NAME = "varnox_analysis.PanicException";
constexpr const char* PANIC_EXCEPTION_DOC =
    "Raised when varnox_analysis meets a violated internal invariant. It derives from BaseException, so "
    "`except Exception:` does not catch it.";

OnceObjectCell& panic_exception_cell() {
  static OnceObjectCell* cell = new OnceObjectCell();  // never destroyed: the class lives until exit
  return *cell;
}

}  // namespace

void release_reference(PyObject* object) {
  // A thread inside an entry whose re-attach failed in the interpreter's own
  // code (it ends a thread that re-attaches to a finalising interpreter) has
  // no thread state while it unwinds: it queues too.
  if (thread_attach_count > 0 && PyThreadState_GetUnchecked() != nullptr) {
    Py_DECREF(object);
    return;
  }
  PendingReleases& pending = pending_releases();
  std::lock_guard lock(pending.mutex);
  pending.objects.push_back(object);
  pending.any.store(true, std::memory_order_release);
}

void run_pending_releases() {
  PendingReleases& pending = pending_releases();
  if (!pending.any.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> objects;
  {
    std::lock_guard lock(pending.mutex);
    objects.swap(pending.objects);
    pending.any.store(false, std::memory_order_release);
  }
  // Outside the lock: a release may run a destructor that drops more.
  for (PyObject* object : objects) Py_DECREF(object);
}

PyError PyError::fetch() {
  PyObject* exception = PyErr_GetRaisedException();
  if (exception == nullptr) internal_failure("an error was reported without a Python exception set");
  return PyError(PyRef::steal(exception));
}

PyError PyError::new_error(PyObject* type, std::string_view text) {
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (str == nullptr) return fetch();
  return new_error(type, PyRef::steal(str));
}

PyError PyError::new_error(PyObject* type, PyRef text) {
  PyObject* exception = PyObject_CallOneArg(type, text.get());
  if (exception == nullptr) return fetch();
  return PyError(PyRef::steal(exception));
}

void PyError::restore() && { PyErr_SetRaisedException(exception_.release()); }

PyError runtime_error_caused_by(std::string_view text, PyError cause) {
  PyError error = PyError::new_error(PyExc_RuntimeError, text);
  PyException_SetCause(error.exception(), std::move(cause).into_object().release());
  return error;
}

PyRef checked(PyObject* object) {
  if (object == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    internal_failure("PyObject pointer is null");
  }
  return PyRef::steal(object);
}

PyResult<PyRef> iterator_next(PyObject* iterator) {
#if PY_VERSION_HEX < 0x030E0000
  PyObject* item = PyIter_Next(iterator);
  if (item == nullptr && PyErr_Occurred()) return std::unexpected(PyError::fetch());
  return PyRef::steal(item);
#else
  PyObject* item = nullptr;
  if (PyIter_NextItem(iterator, &item) < 0) return std::unexpected(PyError::fetch());
  return PyRef::steal(item);
#endif
}

PyStatus check_signals() {
  if (PyErr_CheckSignals() < 0) return std::unexpected(PyError::fetch());
  return {};
}

PyRef new_str(std::string_view text) {
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef new_u64(uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

void call_detached(const std::function<void()>& work) {
  const uint64_t saved_count = thread_attach_count;
  thread_attach_count = 0;
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr failure;
  try {
    work();
  } catch (abi::__forced_unwind&) {
    // The thread is cancelled while detached: it ends without the interpreter.
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  PyEval_RestoreThread(state);
  thread_attach_count = saved_count;
  if (failure) std::rethrow_exception(failure);
}

void run_detached(const std::function<void()>& work) {
  call_detached(work);
  run_pending_releases();
}

bool OnceGuard::acquire() {
  const std::thread::id me = std::this_thread::get_id();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (done_.load(std::memory_order_relaxed)) return false;
      if (!running_) {
        running_ = true;
        runner_ = me;
        return true;
      }
      // Waiting for ourselves would never end.
      if (runner_ == me) internal_failure("a once-guard was entered again by the thread running it");
    }
    // Another thread runs the initialisation; it needs the interpreter, so
    // wait detached, then look again once attached.
    call_detached([&] {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !running_; });
    });
  }
}

void OnceGuard::finish(bool succeeded) {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    runner_ = std::thread::id();
    if (succeeded) done_.store(true, std::memory_order_release);
  }
  changed_.notify_all();
}

PyResult<PyObject*> panic_exception_type() {
  return panic_exception_cell().get_or_init([]() -> PyResult<PyRef> {
    PyObject* type = PyErr_NewExceptionWithDoc(PANIC_EXCEPTION_NAME, PANIC_EXCEPTION_DOC, PyExc_BaseException, nullptr);
    if (type == nullptr) return std::unexpected(PyError::fetch());
    return PyRef::steal(type);
  });
}

void raise_internal_failure(const std::string& text) {
  PyResult<PyObject*> type = panic_exception_type();
  if (!type) {
    // Without the class the interpreter's own failure (memory) is raised.
    std::move(type.error()).restore();
    return;
  }
  PyError::new_error(*type, text).restore();
}

AttachMark::AttachMark() {
  ++thread_attach_count;
  run_pending_releases();
}

AttachMark::~AttachMark() {
  // After a failed re-attach the count stays 0 while the thread unwinds out
  // of the entries it was inside.
  if (thread_attach_count > 0) --thread_attach_count;
}

}  // namespace varnox::python
