#include "quorvantis/python/callbacks.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>

#include "quorvantis/async/event.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::callbacks {

namespace asio = boost::asio;

namespace {

constexpr const char* kEventCapsule = "quorvantis.done_event";
constexpr const char* kInterpreterExiting = "the Python interpreter is exiting";

// The lock, or an exception that unwinds the native operation when Python is going away.
void require(const RuntimeGil& gil) {
  if (!gil.held()) throw std::runtime_error(kInterpreterExiting);
}

PyObject* interned(const char* text) { return PyUnicode_InternFromString(text); }

// A module attribute, looked up once and kept (leaked on purpose). Not a function-local static:
// an import may release the interpreter lock, and a thread blocked on a static's initialisation
// guard while holding the lock would deadlock with it.
PyObject* module_function(std::atomic<PyObject*>& cache, const char* module_name, const char* name) {
  if (PyObject* cached = cache.load(std::memory_order_acquire)) return cached;
  Ref module = Ref::check(PyImport_ImportModule(module_name));
  PyObject* function = module ? PyObject_GetAttrString(module.get(), name) : nullptr;
  if (!function) return nullptr;
  PyObject* expected = nullptr;
  if (!cache.compare_exchange_strong(expected, function)) {
    Py_DECREF(function);
    return expected;
  }
  return function;
}

std::atomic<PyObject*> run_coroutine_threadsafe_cache{nullptr};
std::atomic<PyObject*> isawaitable_cache{nullptr};

void destroy_event_capsule(PyObject* capsule) {
  delete static_cast<async::Event*>(PyCapsule_GetPointer(capsule, kEventCapsule));
}

// The concurrent future's done-callback: wakes the native waiter. It runs on the thread that
// completes the future (the loop's), or at once when the future is already done.
PyObject* wake_native_waiter(PyObject* capsule, PyObject*) {
  auto* event = static_cast<async::Event*>(PyCapsule_GetPointer(capsule, kEventCapsule));
  if (!event) return nullptr;
  event->set();
  Py_RETURN_NONE;
}

PyMethodDef wake_native_waiter_def = {"_wake_native_waiter", wake_native_waiter, METH_O, nullptr};

// Registers the wake-up; false with an exception set.
bool notify_when_done(PyObject* future, const async::Event& event) {
  static PyObject* const add_done_callback = interned("add_done_callback");
  auto* owned = new async::Event(event);
  Ref capsule = Ref::check(PyCapsule_New(owned, kEventCapsule, destroy_event_capsule));
  if (!capsule) {
    delete owned;
    return false;
  }
  Ref callback = Ref::check(PyCFunction_New(&wake_native_waiter_def, capsule.get()));
  if (!callback) return false;
  return static_cast<bool>(Ref::check(PyObject_CallMethodOneArg(future, add_done_callback, callback.get())));
}

}  // namespace

CallbackError current_error() { return CallbackError{GilSafeRef(fetch_exception())}; }

Ref run_coroutine_threadsafe(PyObject* awaitable, PyObject* loop) {
  PyObject* function = module_function(run_coroutine_threadsafe_cache, "asyncio", "run_coroutine_threadsafe");
  if (!function) return nullptr;
  PyObject* args[] = {awaitable, loop};
  return Ref::check(PyObject_Vectorcall(function, args, 2, nullptr));
}

PythonFutureCancelGuard::~PythonFutureCancelGuard() {
  if (completed_ || !future_) return;
  RuntimeGil gil;
  if (!gil.held()) return;
  static PyObject* const cancel = interned("cancel");
  Ref ignored = Ref::check(PyObject_CallMethodNoArgs(future_.get(), cancel));
  if (!ignored) PyErr_Clear();
  future_.reset();
}

asio::awaitable<Outcome> await_python_future(GilSafeRef future) {
  PythonFutureCancelGuard guard(std::move(future));
  async::Event done;
  {
    RuntimeGil gil;
    require(gil);
    if (!notify_when_done(guard.future(), done)) {
      guard.mark_completed();
      co_return std::unexpected(current_error());
    }
  }
  // Without the lock; cancelling this wait unwinds through the guard, which cancels the future.
  co_await done.wait();
  guard.mark_completed();
  RuntimeGil gil;
  require(gil);
  static PyObject* const result_name = interned("result");
  Ref result = Ref::check(PyObject_CallMethodNoArgs(guard.future(), result_name));
  if (!result) co_return std::unexpected(current_error());
  co_return GilSafeRef(std::move(result));
}

asio::awaitable<Outcome> call(GilSafeRef callable, ArgumentsBuilder arguments, GilSafeRef loop, Schedule schedule) {
  GilSafeRef future;
  {
    RuntimeGil gil;
    require(gil);
    Ref args = arguments();
    if (!args) co_return std::unexpected(current_error());
    Ref returned = Ref::check(PyObject_Call(callable.get(), args.get(), nullptr));
    if (!returned) co_return std::unexpected(current_error());
    if (schedule == Schedule::if_awaitable) {
      PyObject* isawaitable = module_function(isawaitable_cache, "inspect", "isawaitable");
      if (!isawaitable) co_return std::unexpected(current_error());
      Ref test = Ref::check(PyObject_CallOneArg(isawaitable, returned.get()));
      int awaitable = test ? PyObject_IsTrue(test.get()) : -1;
      if (awaitable < 0) co_return std::unexpected(current_error());
      if (awaitable == 0) co_return GilSafeRef(std::move(returned));
    }
    Ref scheduled = run_coroutine_threadsafe(returned.get(), loop.get());
    if (!scheduled) co_return std::unexpected(current_error());
    future = GilSafeRef(std::move(scheduled));
  }
  co_return co_await await_python_future(std::move(future));
}

}  // namespace quorvantis::python::callbacks
