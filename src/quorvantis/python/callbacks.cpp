#include "quorvantis/python/callbacks.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::callbacks {

namespace asio = boost::asio;

namespace {

constexpr const char* kEventCapsule = "quorvantis.done_event";

void destroy_event_capsule(PyObject* capsule) {
  delete static_cast<async::Event*>(PyCapsule_GetPointer(capsule, kEventCapsule));
}

// The concurrent future's done-callback: wakes the native waiter. It runs on the thread that
// completes the future (the loop's), or at once when the future is already done.
PyObject* wake_native_waiter(PyObject* capsule, PyObject*) noexcept {
  return detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* event = static_cast<async::Event*>(PyCapsule_GetPointer(capsule, kEventCapsule));
    if (!event) return nullptr;
    event->set();
    Py_RETURN_NONE;
  });
}

PyMethodDef wake_native_waiter_def = {"_wake_native_waiter", wake_native_waiter, METH_O, nullptr};

// Registers the wake-up; false with an exception set.
bool notify_when_done(ModuleState& state, PyObject* future, const async::Event& event) {
  auto* owned = new async::Event(event);
  Ref capsule = Ref::check(PyCapsule_New(owned, kEventCapsule, destroy_event_capsule));
  if (!capsule) {
    delete owned;
    return false;
  }
  Ref callback = Ref::check(PyCFunction_New(&wake_native_waiter_def, capsule.get()));
  if (!callback) return false;
  return static_cast<bool>(
      Ref::check(PyObject_CallMethodOneArg(future, state.names.add_done_callback, callback.get())));
}

// What starting a call gives: its outcome at once, or the armed guard of a scheduled coroutine.
struct Started {
  std::optional<Outcome> outcome;
  PythonFutureCancelGuard scheduled;
};

Started failed() { return Started{std::unexpected(current_error()), {}}; }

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
Started start_call(ModuleState& state, PyObject* callable, ArgumentsBuilder& arguments, PyObject* loop,
                   Schedule schedule, const char* without_loop) {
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
    if (awaitable == 0) return Started{GilSafeRef(std::move(returned)), {}};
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
  return Started{std::nullopt, PythonFutureCancelGuard(GilSafeRef(std::move(scheduled)))};
}

// 1 when calling `callable` only builds a coroutine, 0 when it may block; -1 with an exception set.
int is_coroutine_function(ModuleState& state, PyObject* callable) {
  PyObject* test = state.get(Imported::iscoroutinefunction);
  if (!test) return -1;
  Ref result = Ref::check(PyObject_CallOneArg(test, callable));
  return result ? PyObject_IsTrue(result.get()) : -1;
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
  async::Event done;
  {
    RuntimeGil gil;
    require(gil);
    if (!notify_when_done(module.state(), guard.future(), done)) {
      guard.mark_completed();
      co_return std::unexpected(current_error());
    }
  }
  // Without the lock; cancelling this wait unwinds through the guard, which cancels the future.
  co_await done.wait();
  guard.mark_completed();
  RuntimeGil gil;
  require(gil);
  Ref result = Ref::check(PyObject_CallMethodNoArgs(guard.future(), module.state().names.result));
  if (!result) co_return std::unexpected(current_error());
  co_return GilSafeRef(std::move(result));
}

asio::awaitable<Outcome> call(ModuleRef module, GilSafeRef callable, ArgumentsBuilder arguments, GilSafeRef loop,
                              Schedule schedule, const char* without_loop) {
  std::optional<Started> started;
  std::optional<ModuleRef> pool_module;
  {
    RuntimeGil gil;
    require(gil);
    int coroutine_function = is_coroutine_function(module.state(), callable.get());
    if (coroutine_function < 0) co_return std::unexpected(current_error());
    if (coroutine_function == 1) {
      started.emplace(start_call(module.state(), callable.get(), arguments, loop.get(), schedule, without_loop));
    } else {
      pool_module.emplace(module.clone());
    }
  }
  if (pool_module) {
    // The pool thread owns what it uses; a cancelled wait still waits for the call to end.
    auto start_on_pool = [module = std::move(*pool_module), callable = std::move(callable),
                          arguments = std::move(arguments), loop = std::move(loop), schedule,
                          without_loop]() mutable {
      RuntimeGil gil;
      require(gil);
      // Released here, under the lock, rather than by the pool thread after it.
      auto held_module = std::move(module);
      auto held_callable = std::move(callable);
      auto held_arguments = std::move(arguments);
      auto held_loop = std::move(loop);
      return start_call(held_module.state(), held_callable.get(), held_arguments, held_loop.get(), schedule,
                        without_loop);
    };
    // A named job: GCC 12 destroys a temporary passed inside a co_await expression twice.
    auto on_pool = async::blocking::run(std::move(start_on_pool));
    auto outcome = co_await std::move(on_pool);
    started.emplace(std::move(outcome));
  }
  if (started->outcome) co_return std::move(*started->outcome);
  co_return co_await await_python_future(std::move(module), std::move(started->scheduled).release());
}

}  // namespace quorvantis::python::callbacks

namespace quorvantis::python::callbacks {

asio::awaitable<Outcome> HeldCallback::call(ArgumentsBuilder arguments, Schedule schedule,
                                            const char* without_loop) const {
  std::optional<ModuleRef> module;
  GilSafeRef callable, loop;
  {
    RuntimeGil gil;
    require(gil);
    module.emplace(module_.clone());
    callable = callable_.clone();
    loop = loop_.clone();
  }
  // Named: GCC 12 destroys a temporary inside a co_await expression twice.
  auto calling = callbacks::call(std::move(*module), std::move(callable), std::move(arguments), std::move(loop),
                                 schedule, without_loop);
  co_return co_await std::move(calling);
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
