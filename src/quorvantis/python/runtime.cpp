#include "quorvantis/python/runtime.hpp"

#include "quorvantis/async/task.hpp"
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/gil_safe_ref.hpp"

namespace quorvantis::python::runtime {

namespace asio = boost::asio;

namespace {

constexpr const char* kLoopClosed = "Event loop is closed";
constexpr const char* kAbortCapsule = "quorvantis.abort_on_cancel";

// 1, 0, or -1 with an exception set.
int call_predicate(PyObject* object, PyObject* name) {
  Ref result = Ref::check(PyObject_CallMethodNoArgs(object, name));
  return result ? PyObject_IsTrue(result.get()) : -1;
}

// The future is done or its loop closed: nothing may be delivered. -1 with an exception set.
int delivery_pointless(const Names& names, PyObject* loop, PyObject* future) {
  int done = call_predicate(future, names.done);
  if (done != 0) return done;
  return call_predicate(loop, names.is_closed);
}

// Queues `completion(future, argument)` on the loop; the completion checks `done()` again there.
bool call_soon(ModuleState& state, PyObject* loop, PyObject* future, PyObject* completion, PyObject* argument) {
  Ref scheduled = Ref::check(PyObject_CallMethodObjArgs(loop, state.names.call_soon_threadsafe, completion, future,
                                                        argument, nullptr));
  return scheduled || ignore_event_loop_closed();
}

// A delivery that failed for another reason than a closed loop must not leave the caller awaiting
// forever: fail the future with RuntimeError carrying the failure's text; print it only when even
// that is impossible.
void fail_undeliverable(ModuleState& state, PyObject* loop, PyObject* future) {
  Ref failure = fetch_exception();
  std::string message = failure ? describe_exception(failure.get()) : "delivery failed";
  int pointless = delivery_pointless(state.names, loop, future);
  if (pointless == 0) {
    Ref text = new_str(message);
    Ref error = text ? Ref::check(PyObject_CallOneArg(PyExc_RuntimeError, text.get())) : Ref();
    if (error && call_soon(state, loop, future, state.set_exception_unless_done, error.get())) return;
  }
  if (pointless == 1) return;
  PyErr_Clear();
  restore_exception(std::move(failure));
  if (PyErr_Occurred()) PyErr_PrintEx(0);
}

// Runs under the lock; consumes the delivery so whatever it holds is released under the lock too.
void deliver(ModuleState& state, Delivery delivery, PyObject* loop, PyObject* future) {
  auto outcome = delivery();
  bool delivered = outcome ? schedule_future_result(state, loop, future, outcome->get())
                           : schedule_future_exception(state, loop, future, outcome.error());
  if (!delivered) fail_undeliverable(state, loop, future);
}

asio::awaitable<void> run_delivery(ModuleRef module, asio::awaitable<Delivery> operation, GilSafeRef loop,
                                   GilSafeRef future) {
  // The operation runs without the lock; the lock is taken only to deliver.
  Delivery delivery;
  try {
    delivery = co_await std::move(operation);
  } catch (const std::exception& error) {
    // A native fault (or the abort of a cancelled future, which then refuses any delivery) must
    // not leave the caller awaiting forever.
    delivery = [message = std::string(error.what())]() -> std::expected<Ref, PyFutureError> {
      return std::unexpected(PyFutureError(PyFutureError::Kind::quorvantis, message));
    };
  }
  RuntimeGil gil;
  if (!gil.held()) co_return;  // the interpreter is exiting: nobody awaits any more
  deliver(module.state(), std::move(delivery), loop.get(), future.get());
  loop.reset();
  future.reset();
}

// What the future's done-callback holds: the delivery task to abort, and the module whose names it
// uses.
struct AbortOnCancel {
  async::AbortHandle handle;
  ModuleRef module;
};

void destroy_abort_capsule(PyObject* capsule) {
  delete static_cast<AbortOnCancel*>(PyCapsule_GetPointer(capsule, kAbortCapsule));
}

// The future's done-callback: a cancelled future aborts the delivery task at its next suspension
// point. It runs on the loop's thread when the future completes, so nothing needs to poll.
PyObject* abort_if_cancelled(PyObject* capsule, PyObject* future) noexcept {
  return python::detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* abort = static_cast<AbortOnCancel*>(PyCapsule_GetPointer(capsule, kAbortCapsule));
    if (!abort) return nullptr;
    int cancelled = call_predicate(future, abort->module.state().names.cancelled);
    if (cancelled < 0) PyErr_Clear();
    if (cancelled == 1) abort->handle.abort();
    Py_RETURN_NONE;
  });
}

PyMethodDef abort_if_cancelled_def = {"_abort_if_cancelled", abort_if_cancelled, METH_O, nullptr};

}  // namespace

async::Runtime* shared_runtime() {
  auto runtime = async::try_shared_runtime();
  if (!runtime) return raise(PyExc_RuntimeError, "{}", runtime.error().display());
  if (!register_exit_drain()) return nullptr;
  return *runtime;
}

PyObject* spawn_delivery(ModuleState& state, asio::awaitable<Delivery> operation) {
  PyObject* get_running_loop = state.get(Imported::get_running_loop);
  if (!get_running_loop) return nullptr;
  Ref loop = Ref::check(PyObject_CallNoArgs(get_running_loop));
  if (!loop) return nullptr;
  Ref future = Ref::check(PyObject_CallMethodNoArgs(loop.get(), state.names.create_future));
  if (!future) return nullptr;
  async::Runtime* runtime = shared_runtime();
  if (!runtime) return nullptr;

  auto task = async::spawn(runtime->executor(), run_delivery(ModuleRef(state), std::move(operation),
                                                             GilSafeRef(loop), GilSafeRef(future)));
  auto* abort = new AbortOnCancel{task.abort_handle(), ModuleRef(state)};
  Ref capsule = Ref::check(PyCapsule_New(abort, kAbortCapsule, destroy_abort_capsule));
  if (!capsule) {
    delete abort;
    task.abort();
    return nullptr;
  }
  Ref callback = Ref::check(PyCFunction_New(&abort_if_cancelled_def, capsule.get()));
  Ref added = callback ? Ref::check(PyObject_CallMethodOneArg(future.get(), state.names.add_done_callback,
                                                              callback.get()))
                       : Ref();
  if (!added) {
    task.abort();
    return nullptr;
  }
  return future.release();  // the join handle is dropped: the task is detached
}

bool schedule_future_result(ModuleState& state, PyObject* loop, PyObject* future, PyObject* value) {
  int pointless = delivery_pointless(state.names, loop, future);
  if (pointless != 0) return pointless == 1;
  return call_soon(state, loop, future, state.set_result_unless_done, value);
}

bool schedule_future_exception(ModuleState& state, PyObject* loop, PyObject* future, const PyFutureError& error) {
  int pointless = delivery_pointless(state.names, loop, future);
  if (pointless != 0) return pointless == 1;
  Ref exception = error.to_exception();
  if (!exception) return false;
  return call_soon(state, loop, future, state.set_exception_unless_done, exception.get());
}

bool ignore_event_loop_closed() {
  Ref exception = fetch_exception();
  if (!exception) return false;
  if (Py_TYPE(exception.get()) == reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError) &&
      describe_exception(exception.get()).find(kLoopClosed) != std::string::npos) {
    return true;
  }
  restore_exception(std::move(exception));
  return false;
}

}  // namespace quorvantis::python::runtime
