#include "quorvantis/python/callbacks.hpp"

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "quorvantis/async/event.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::callbacks {

namespace asio = boost::asio;

namespace {

constexpr const char* kTaskCapsule = "quorvantis.scheduled_coroutine";
constexpr const char* kNotACoroutine = "A coroutine object is required";
constexpr const char* kFailedWithoutException = "the callback failed without raising an exception";

}  // namespace

// A coroutine handed to its loop, as the native waiter and the loop's thread both see it. Every
// field but `done` is touched only under the lock; the outcome is read once, before `done` is set.
struct ScheduledCoroutine {
  ScheduledCoroutine(const ModuleRef& module, PyObject* loop, OutcomeReader read)
      : state(module.state()), module(module.clone()), loop(GilSafeRef::borrow(loop)), read(std::move(read)) {}
  ModuleState& state;
  // Kept alive until the call finishes; let go of then, under the lock, so the waiter that drops
  // this last (on a worker, without the lock) leaves no references to be released for it.
  std::optional<ModuleRef> module;
  GilSafeRef loop;
  GilSafeRef task;  // once the loop made it
  OutcomeReader read;
  async::Event done;
  bool finished = false;
  bool abandoned = false;  // the waiter stopped waiting

  // The lock must be held. Read here, on whichever thread ends the call, so the waiter needs no
  // take of the lock of its own; a waiter gone meanwhile has nothing left to read it for.
  void finish(Outcome value) {
    if (finished) return;
    finished = true;
    OutcomeReader reader = std::move(read);
    if (!abandoned) reader(std::move(value));
    loop.reset();
    module.reset();
    done.set();
  }
};

namespace {

using ScheduledRef = std::shared_ptr<ScheduledCoroutine>;

void destroy_task_capsule(PyObject* capsule) {
  delete static_cast<ScheduledRef*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
}

// The outcome of a done task as `run_coroutine_threadsafe`'s concurrent future would give it: a
// cancelled task raises concurrent.futures.CancelledError. The lock must be held.
Outcome task_outcome(ModuleState& state, PyObject* task) {
  int cancelled = [&] {
    Ref answer = Ref::check(PyObject_CallMethodNoArgs(task, state.names.cancelled));
    return answer ? PyObject_IsTrue(answer.get()) : -1;
  }();
  if (cancelled < 0) return std::unexpected(current_error());
  if (cancelled == 1) {
    PyObject* type = state.get(Imported::concurrent_cancelled_error);
    Ref error = type ? Ref::check(PyObject_CallNoArgs(type)) : Ref();
    if (error) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    return std::unexpected(current_error());
  }
  Ref result = Ref::check(PyObject_CallMethodNoArgs(task, state.names.result));
  return result ? Outcome(GilSafeRef(std::move(result))) : Outcome(std::unexpected(current_error()));
}

// The task's done-callback, on the loop's thread: takes the outcome and wakes the native waiter.
PyObject* complete_native_wait(PyObject* capsule, PyObject* task) noexcept {
  return detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* handle = static_cast<ScheduledRef*>(PyCapsule_GetPointer(capsule, kTaskCapsule));
    if (!handle) return nullptr;
    ScheduledCoroutine& scheduled = **handle;
    scheduled.finish(task_outcome(scheduled.state, task));
    scheduled.task.reset();
    Py_RETURN_NONE;
  });
}

PyMethodDef complete_native_wait_def = {"_complete_native_wait", complete_native_wait, METH_O, nullptr};

// Closes a coroutine that will never be scheduled, so Python does not warn that it was never awaited.
// An exception being raised stays raised.
void close_unscheduled(PyObject* returned) {
  if (!PyCoro_CheckExact(returned)) return;
  Ref pending = fetch_exception();
  Ref closed = Ref::check(PyObject_CallMethod(returned, "close", nullptr));
  if (!closed) PyErr_Clear();
  restore_exception(std::move(pending));
}

// Raises its argument. Run by the loop, it ends the loop's run with it.
PyObject* raise_on_loop(PyObject*, PyObject* exception) noexcept {
  restore_exception(Ref::borrow(exception));
  return nullptr;
}

PyMethodDef raise_on_loop_def = {"_raise_on_loop", raise_on_loop, METH_O, nullptr};

// A task asyncio starts at once hands a KeyboardInterrupt or SystemExit its coroutine raised to
// whoever made it, here the loop's job, where a task started later would end the loop's run with
// it: it is handed on the same way, once the rest of the loop's batch has run. The lock must be held.
void hand_on_interrupt(ModuleState& state, PyObject* loop, PyObject* exception) {
  if (!PyErr_GivenExceptionMatches(exception, PyExc_KeyboardInterrupt) &&
      !PyErr_GivenExceptionMatches(exception, PyExc_SystemExit)) {
    return;
  }
  static PyObject* raise_it = PyCFunction_New(&raise_on_loop_def, nullptr);
  Ref queued = raise_it ? Ref::check(PyObject_CallMethodObjArgs(loop, state.names.call_soon_threadsafe, raise_it,
                                                                exception, nullptr))
                        : Ref();
  if (!queued) PyErr_Clear();
}

// The task of a coroutine handed over from a thread that has no context of its own: in a new empty
// context, and, where asyncio can (3.12) and the loop has no task factory of its own, started at
// once, so a coroutine that ends without suspending costs the loop no further turn. Null with an
// exception set.
Ref create_task(ModuleState& state, PyObject* loop, PyObject* coroutine) {
  Ref context = Ref::check(PyContext_New());
  if (!context) return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
  static PyObject* eager_keywords = Py_BuildValue("(sss)", "loop", "context", "eager_start");
  if (!eager_keywords) return nullptr;
  Ref factory = Ref::check(PyObject_CallMethodNoArgs(loop, state.names.get_task_factory));
  if (!factory) return nullptr;
  if (factory.get() == Py_None) {
    PyObject* task_type = state.get(Imported::task);
    if (!task_type) return nullptr;
    PyObject* args[] = {coroutine, loop, context.get(), Py_True};
    return Ref::check(PyObject_Vectorcall(task_type, args, 1, eager_keywords));
  }
#endif
  static PyObject* context_keyword = Py_BuildValue("(s)", "context");
  if (!context_keyword) return nullptr;
  PyObject* args[] = {loop, coroutine, context.get()};
  return Ref::check(PyObject_VectorcallMethod(state.names.create_task, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              context_keyword));
}

// 1 when the task is done, 0 when not; -1 with an exception set.
int task_done(ModuleState& state, PyObject* task) {
  Ref done = Ref::check(PyObject_CallMethodNoArgs(task, state.names.done));
  return done ? PyObject_IsTrue(done.get()) : -1;
}

// The job that starts the coroutine on its loop's thread. Dropped unrun (its loop closed first), it
// fails the wait rather than leave it waiting for good.
class StartTask {
 public:
  StartTask(ScheduledRef scheduled, Ref coroutine) : scheduled_(std::move(scheduled)), coroutine_(std::move(coroutine)) {}
  StartTask(StartTask&&) noexcept = default;
  StartTask& operator=(StartTask&&) = delete;
  ~StartTask() {
    if (!scheduled_ || !coroutine_) return;
    close_unscheduled(coroutine_.get());
    raise(PyExc_RuntimeError, "{}", kLoopNotRunning);
    scheduled_->finish(std::unexpected(current_error()));
  }

  void operator()() {
    Ref coroutine = std::move(coroutine_);
    ScheduledRef scheduled = std::move(scheduled_);
    if (scheduled->abandoned) {
      close_unscheduled(coroutine.get());
      return;
    }
    ModuleState& state = scheduled->state;
    Ref task = create_task(state, scheduled->loop.get(), coroutine.get());
    if (!task) {
      close_unscheduled(coroutine.get());
      CallbackError error = current_error();
      hand_on_interrupt(state, scheduled->loop.get(), error.exception.get());
      scheduled->finish(std::unexpected(std::move(error)));
      return;
    }
    int done = task_done(state, task.get());
    if (done != 0) {
      scheduled->finish(done == 1 ? task_outcome(state, task.get()) : std::unexpected(current_error()));
      return;
    }
    auto* owned = new ScheduledRef(scheduled);
    Ref capsule = Ref::check(PyCapsule_New(owned, kTaskCapsule, destroy_task_capsule));
    if (!capsule) delete owned;
    Ref callback = capsule ? Ref::check(PyCFunction_New(&complete_native_wait_def, capsule.get())) : Ref();
    Ref added = callback ? Ref::check(PyObject_CallMethodOneArg(task.get(), state.names.add_done_callback,
                                                                callback.get()))
                         : Ref();
    if (!added) {
      // The task runs on unwatched: cancel it, as the waiter learns of the failure now.
      scheduled->finish(std::unexpected(current_error()));
      Ref ignored = Ref::check(PyObject_CallMethodNoArgs(task.get(), state.names.cancel));
      if (!ignored) PyErr_Clear();
      return;
    }
    scheduled->task = GilSafeRef(std::move(task));
  }

 private:
  ScheduledRef scheduled_;
  Ref coroutine_;
};

// Hands `coroutine` to `loop`: its task is made there, on the loop's next turn, together with the
// other work queued for the loop meanwhile. The lock must be held.
ScheduledRef schedule_coroutine(const ModuleRef& module, PyObject* loop, Ref coroutine, OutcomeReader& read) {
  auto scheduled = std::make_shared<ScheduledCoroutine>(module, loop, std::move(read));
  bridge::post_to_loop(module.state(), loop, StartTask(scheduled, std::move(coroutine)));
  return scheduled;
}

// 1 for what `asyncio.run_coroutine_threadsafe` accepts, 0 for anything else; -1 with an exception set.
int is_coroutine(ModuleState& state, PyObject* object) {
  if (PyCoro_CheckExact(object)) return 1;
  PyObject* test = state.get(Imported::iscoroutine);
  if (!test) return -1;
  Ref answer = Ref::check(PyObject_CallOneArg(test, object));
  return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// Without the lock; an empty guard (the outcome was read at once) has nothing to wait for.
// Cancelling this wait unwinds through the guard, which cancels the task.
asio::awaitable<void> wait_for_outcome(PythonFutureCancelGuard guard) {
  if (!guard.scheduled()) co_return;
  co_await guard.scheduled()->done.wait();
  guard.mark_completed();
}

// Reads the exception being raised as the outcome; nothing is left to wait for.
PythonFutureCancelGuard failed(OutcomeReader& read) {
  read(std::unexpected(current_error()));
  return {};
}

// 1 when `loop.is_running()`, 0 when not; -1 with an exception set.
int loop_is_running(ModuleState& state, PyObject* loop) {
  Ref running = Ref::check(PyObject_CallMethodNoArgs(loop, state.names.is_running));
  return running ? PyObject_IsTrue(running.get()) : -1;
}


// What `inspect.isawaitable` says of the values a callback returns most: 1 for a coroutine, 0 for
// the built-in JSON values (none of them has `__await__`), -1 (ask it) for anything else.
int known_awaitable(PyObject* object) {
  if (PyCoro_CheckExact(object)) return 1;
  if (object == Py_None || PyUnicode_CheckExact(object) || PyDict_CheckExact(object) || PyList_CheckExact(object) ||
      PyBool_Check(object) || PyLong_CheckExact(object) || PyFloat_CheckExact(object) || PyTuple_CheckExact(object)) {
    return 0;
  }
  return -1;
}

// Calls the callable and schedules what it returns: the armed guard of the scheduled coroutine, or
// an empty one when the outcome was read at once. The lock must be held.
PythonFutureCancelGuard start_call(const ModuleRef& module, PyObject* callable, ArgumentsBuilder& arguments, PyObject* loop,
                   Schedule schedule, const char* without_loop, OutcomeReader& read) {
  ModuleState& state = module.state();
  Ref args = arguments();
  // What the builder holds goes now, under the lock, not with the waiting frame on a worker.
  arguments = nullptr;
  if (!args) return failed(read);
  Ref returned = Ref::check(PyObject_Call(callable, args.get(), nullptr));
  if (!returned) return failed(read);
  if (schedule == Schedule::if_awaitable) {
    int awaitable = known_awaitable(returned.get());
    if (awaitable < 0) {
      PyObject* isawaitable = state.get(Imported::isawaitable);
      if (!isawaitable) return failed(read);
      Ref test = Ref::check(PyObject_CallOneArg(isawaitable, returned.get()));
      awaitable = test ? PyObject_IsTrue(test.get()) : -1;
    }
    if (awaitable < 0) return failed(read);
    if (awaitable == 0) {
      read(GilSafeRef(std::move(returned)));
      return {};
    }
  }
  if (!loop) {
    close_unscheduled(returned.get());
    raise(PyExc_RuntimeError, "{}", without_loop);
    return failed(read);
  }
  // A stopped loop would never run the coroutine, leaving the caller to wait for good.
  int running = loop_is_running(state, loop);
  if (running < 0) {
    PythonFutureCancelGuard started = failed(read);
    close_unscheduled(returned.get());
    return started;
  }
  if (running == 0) {
    close_unscheduled(returned.get());
    raise(PyExc_RuntimeError, "{}", kLoopNotRunning);
    return failed(read);
  }
  int coroutine = is_coroutine(state, returned.get());
  if (coroutine < 0) return failed(read);
  if (coroutine == 0) {
    raise(PyExc_TypeError, "{}", kNotACoroutine);
    CallbackError error = current_error();
    error.not_a_coroutine = true;
    read(std::unexpected(std::move(error)));
    return {};
  }
  return PythonFutureCancelGuard(schedule_coroutine(module, loop, std::move(returned), read));
}

}  // namespace

void require(const RuntimeGil& gil) {
  if (!gil.held()) throw std::runtime_error(kInterpreterExiting);
}

CallbackError current_error() {
  Ref exception = fetch_exception();
  if (!exception) {
    // Every reader maps the exception: a failure that left none still gets one.
    raise(PyExc_SystemError, "{}", kFailedWithoutException);
    exception = fetch_exception();
  }
  return CallbackError{GilSafeRef(std::move(exception)), false};
}

PythonFutureCancelGuard::PythonFutureCancelGuard(std::shared_ptr<ScheduledCoroutine> scheduled)
    : scheduled_(std::move(scheduled)) {}

PythonFutureCancelGuard::~PythonFutureCancelGuard() {
  if (completed_ || !scheduled_) return;
  RuntimeGil gil;
  if (!gil.held()) return;
  ScheduledCoroutine& scheduled = *scheduled_;
  scheduled.abandoned = true;
  if (scheduled.task && !scheduled.finished) {
    // Cancelled on its loop's thread, as asyncio wants; a task not made yet is never made.
    ModuleState& state = scheduled.state;
    bridge::post_to_loop(state, scheduled.loop.get(), [&state, task = std::move(scheduled.task)] {
      Ref ignored = Ref::check(PyObject_CallMethodNoArgs(task.get(), state.names.cancel));
      if (!ignored) PyErr_Clear();
    });
  }
  scheduled_.reset();
}

asio::awaitable<void> call_reading(ModuleRef module, GilSafeRef callable, ArgumentsBuilder arguments,
                                   GilSafeRef loop, Schedule schedule, OutcomeReader read, const char* without_loop) {
  bridge::PendingWakes wakes;
  PythonFutureCancelGuard scheduled = [&] {
    bridge::HeldWakes held;
    RuntimeGil gil;
    require(gil);
    PythonFutureCancelGuard started =
        start_call(module, callable.get(), arguments, loop.get(), schedule, without_loop, read);
    // Let go of under the lock: dropped by the worker once the wait ends, they would queue their
    // releases for the interpreter's main thread.
    callable.reset();
    loop.reset();
    ModuleRef released = std::move(module);
    wakes = held.take();
    return started;
  }();
  // The loop is woken once the lock is let go, so it does not wake only to wait for it.
  bridge::wake_soon(co_await asio::this_coro::executor, std::move(wakes));
  auto waiting = wait_for_outcome(std::move(scheduled));
  co_await std::move(waiting);
}

asio::awaitable<Outcome> call(ModuleRef module, GilSafeRef callable, ArgumentsBuilder arguments, GilSafeRef loop,
                              Schedule schedule, const char* without_loop) {
  auto slot = std::make_shared<std::optional<Outcome>>();
  auto calling = call_reading(std::move(module), std::move(callable), std::move(arguments), std::move(loop), schedule,
                              [slot](Outcome outcome) { slot->emplace(std::move(outcome)); }, without_loop);
  co_await std::move(calling);
  co_return std::move(**slot);
}

}  // namespace quorvantis::python::callbacks

namespace quorvantis::python::callbacks {

asio::awaitable<void> HeldCallback::call_reading(ArgumentsBuilder arguments, Schedule schedule, OutcomeReader read,
                                                 const char* without_loop) const {
  bridge::PendingWakes wakes;
  PythonFutureCancelGuard scheduled = [&] {
    bridge::HeldWakes held;
    RuntimeGil gil;
    require(gil);
    // Cleared only by the collector, while no call holds this object's owner.
    if (!callable_) {
      raise(PyExc_RuntimeError, "the callback was cleared");
      return failed(read);
    }
    PythonFutureCancelGuard started =
        start_call(module_, callable_.get(), arguments, loop_.get(), schedule, without_loop, read);
    wakes = held.take();
    return started;
  }();
  // As in `call_reading` above; the calls of one parallel step share the wake-up.
  bridge::wake_soon(co_await asio::this_coro::executor, std::move(wakes));
  auto waiting = wait_for_outcome(std::move(scheduled));
  co_await std::move(waiting);
}

asio::awaitable<Outcome> HeldCallback::call(ArgumentsBuilder arguments, Schedule schedule,
                                            const char* without_loop) const {
  return call_read(std::move(arguments), schedule, [](Outcome outcome) { return outcome; }, without_loop);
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
