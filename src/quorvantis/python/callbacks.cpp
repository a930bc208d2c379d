#include "quorvantis/python/callbacks.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>

#include "quorvantis/async/event.hpp"
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::callbacks {

namespace asio = boost::asio;

namespace {

constexpr const char* kWaitCapsule = "quorvantis.python_future_wait";

}  // namespace

// A native wait for a concurrent future. The future's done-callback reads the outcome on the thread
// that completed the future, which holds the lock then, so the waiter takes it without the lock.
struct PythonFutureWait {
  explicit PythonFutureWait(const ModuleRef& module) : module(module.clone()) {}
  ModuleRef module;
  std::optional<Outcome> outcome;  // written once, before `done` is set
  async::Event done;
};

namespace {

using FutureWaitHandle = std::shared_ptr<PythonFutureWait>;

void destroy_wait_capsule(PyObject* capsule) {
  delete static_cast<FutureWaitHandle*>(PyCapsule_GetPointer(capsule, kWaitCapsule));
}

// The concurrent future's done-callback: takes the outcome and wakes the native waiter. It runs on
// the thread that completes the future (the loop's), or at once when the future is already done.
PyObject* complete_native_wait(PyObject* capsule, PyObject* future) noexcept {
  return detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* handle = static_cast<FutureWaitHandle*>(PyCapsule_GetPointer(capsule, kWaitCapsule));
    if (!handle) return nullptr;
    PythonFutureWait& wait = **handle;
    Ref result = Ref::check(PyObject_CallMethodNoArgs(future, wait.module.state().names.result));
    wait.outcome = result ? Outcome(GilSafeRef(std::move(result))) : Outcome(std::unexpected(current_error()));
    wait.done.set();
    Py_RETURN_NONE;
  });
}

PyMethodDef complete_native_wait_def = {"_complete_native_wait", complete_native_wait, METH_O, nullptr};

// Registers the done-callback that completes the returned wait; null with an exception set. The
// lock must be held.
FutureWaitHandle watch_future(const ModuleRef& module, PyObject* future) {
  auto wait = std::make_shared<PythonFutureWait>(module);
  auto* owned = new FutureWaitHandle(wait);
  Ref capsule = Ref::check(PyCapsule_New(owned, kWaitCapsule, destroy_wait_capsule));
  if (!capsule) {
    delete owned;
    return nullptr;
  }
  Ref callback = Ref::check(PyCFunction_New(&complete_native_wait_def, capsule.get()));
  if (!callback) return nullptr;
  Ref added = Ref::check(PyObject_CallMethodOneArg(future, module.state().names.add_done_callback, callback.get()));
  if (!added) return nullptr;
  return wait;
}

// Without the lock; cancelling this wait unwinds through the guard, which cancels the future.
asio::awaitable<Outcome> wait_for_outcome(PythonFutureCancelGuard guard, FutureWaitHandle wait) {
  co_await wait->done.wait();
  guard.mark_completed();
  co_return std::move(*wait->outcome);
}

// What starting a call gives: its outcome at once, or the armed guard of a scheduled coroutine.
struct Started {
  std::optional<Outcome> outcome;
  PythonFutureCancelGuard scheduled;
  FutureWaitHandle wait;
};

Started failed() { return Started{std::unexpected(current_error()), {}, {}}; }

// 1 when `loop.is_running()`, 0 when not; -1 with an exception set.
int loop_is_running(ModuleState& state, PyObject* loop) {
  Ref running = Ref::check(PyObject_CallMethodNoArgs(loop, state.names.is_running));
  return running ? PyObject_IsTrue(running.get()) : -1;
}

// Closes a coroutine that will never be scheduled, so Python does not warn that it was never awaited.
void close_unscheduled(PyObject* returned) {
  if (!PyCoro_CheckExact(returned)) return;
  Ref closed = Ref::check(PyObject_CallMethod(returned, "close", nullptr));
  if (!closed) PyErr_Clear();
}

// Calls the callable and schedules what it returns; the lock must be held.
Started start_call(const ModuleRef& module, PyObject* callable, ArgumentsBuilder& arguments, PyObject* loop,
                   Schedule schedule, const char* without_loop) {
  ModuleState& state = module.state();
  Ref args = arguments();
  if (!args) return failed();
  Ref returned = Ref::check(PyObject_Call(callable, args.get(), nullptr));
  if (!returned) return failed();
  if (schedule == Schedule::if_awaitable) {
    PyObject* isawaitable = state.get(Imported::isawaitable);
    if (!isawaitable) return failed();
    Ref test = Ref::check(PyObject_CallOneArg(isawaitable, returned.get()));
    int awaitable = test ? PyObject_IsTrue(test.get()) : -1;
    if (awaitable < 0) return failed();
    if (awaitable == 0) return Started{GilSafeRef(std::move(returned)), {}, {}};
  }
  if (!loop) {
    close_unscheduled(returned.get());
    raise(PyExc_RuntimeError, "{}", without_loop);
    return failed();
  }
  // A stopped loop would never run the coroutine, leaving the caller to wait for good.
  int running = loop_is_running(state, loop);
  if (running < 0) {
    Started started = failed();
    close_unscheduled(returned.get());
    return started;
  }
  if (running == 0) {
    close_unscheduled(returned.get());
    raise(PyExc_RuntimeError, "{}", kLoopNotRunning);
    return failed();
  }
  Ref scheduled = run_coroutine_threadsafe(state, returned.get(), loop);
  if (!scheduled) return failed();
  // Watched at once, under the same take of the lock.
  FutureWaitHandle wait = watch_future(module, scheduled.get());
  if (!wait) return failed();
  return Started{std::nullopt, PythonFutureCancelGuard(GilSafeRef(std::move(scheduled))), std::move(wait)};
}

}  // namespace

void require(const RuntimeGil& gil) {
  if (!gil.held()) throw std::runtime_error(kInterpreterExiting);
}

CallbackError current_error() { return CallbackError{GilSafeRef(fetch_exception())}; }

Ref run_coroutine_threadsafe(ModuleState& state, PyObject* awaitable, PyObject* loop) {
  PyObject* function = state.get(Imported::run_coroutine_threadsafe);
  if (!function) return nullptr;
  PyObject* args[] = {awaitable, loop};
  return Ref::check(PyObject_Vectorcall(function, args, 2, nullptr));
}

PythonFutureCancelGuard::~PythonFutureCancelGuard() {
  if (completed_ || !future_) return;
  RuntimeGil gil;
  if (!gil.held()) return;
  Ref ignored = Ref::check(PyObject_CallMethod(future_.get(), "cancel", nullptr));
  if (!ignored) PyErr_Clear();
  future_.reset();
}

asio::awaitable<Outcome> await_python_future(ModuleRef module, GilSafeRef future) {
  PythonFutureCancelGuard guard(std::move(future));
  FutureWaitHandle wait;
  {
    RuntimeGil gil;
    require(gil);
    wait = watch_future(module, guard.future());
    if (!wait) {
      guard.mark_completed();
      co_return std::unexpected(current_error());
    }
  }
  // A named job: GCC 12 destroys a temporary passed inside a co_await expression twice.
  auto waiting = wait_for_outcome(std::move(guard), std::move(wait));
  co_return co_await std::move(waiting);
}

asio::awaitable<Outcome> call(ModuleRef module, GilSafeRef callable, ArgumentsBuilder arguments, GilSafeRef loop,
                              Schedule schedule, const char* without_loop) {
  std::optional<Started> started;
  {
    RuntimeGil gil;
    require(gil);
    started.emplace(start_call(module, callable.get(), arguments, loop.get(), schedule, without_loop));
  }
  if (started->outcome) co_return std::move(*started->outcome);
  auto waiting = wait_for_outcome(std::move(started->scheduled), std::move(started->wait));
  co_return co_await std::move(waiting);
}

}  // namespace quorvantis::python::callbacks

namespace quorvantis::python::callbacks {

asio::awaitable<Outcome> HeldCallback::call(ArgumentsBuilder arguments, Schedule schedule,
                                            const char* without_loop) const {
  std::optional<Started> started;
  {
    RuntimeGil gil;
    require(gil);
    // Cleared only by the collector, while no call holds this object's owner.
    if (!callable_) {
      raise(PyExc_RuntimeError, "the callback was cleared");
      started.emplace(failed());
    } else {
      started.emplace(start_call(module_, callable_.get(), arguments, loop_.get(), schedule, without_loop));
    }
  }
  if (started->outcome) co_return std::move(*started->outcome);
  auto waiting = wait_for_outcome(std::move(started->scheduled), std::move(started->wait));
  co_return co_await std::move(waiting);
}

int HeldCallback::traverse(visitproc visit, void* arg) const {
  if (int failed = callable_.visit(visit, arg)) return failed;
  return loop_.visit(visit, arg);
}

void HeldCallback::clear() const {
  callable_.reset();
  loop_.reset();
}

}  // namespace quorvantis::python::callbacks
