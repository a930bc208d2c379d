#include "quorvantis/python/runtime.hpp"

#include <mutex>
#include <vector>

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

// A finished operation waiting for its loop. Everything it holds is released on the loop's thread,
// under the lock, when the loop runs its batch.
struct QueuedDelivery {
  Delivery delivery;
  GilSafeRef loop;
  GilSafeRef future;
  ModuleRef module;
};

// The deliveries of one loop that wait for the loop's next turn: the first of a batch wakes the
// loop with one `call_soon_threadsafe`, and all queued until the loop runs the batch go with it, so
// a burst of results costs one cross-thread wake-up and one take of the lock by a worker.
struct LoopDeliveries {
  PyObject* loop;  // the key; the first queued delivery keeps the loop alive
  std::vector<QueuedDelivery> queued;
};

std::mutex loop_deliveries_mutex;

// One entry per loop with a batch waiting: a few at most. Never destroyed: a batch whose loop closed
// before running it holds Python objects, which must not be released after the interpreter is gone.
std::vector<LoopDeliveries>& pending_loop_deliveries() {
  static auto* batches = new std::vector<LoopDeliveries>();
  return *batches;
}

// Queues `delivery`; true when it opened its loop's batch, whose wake-up the caller then owes.
bool queue_delivery(QueuedDelivery delivery) {
  PyObject* loop = delivery.loop.get();
  std::lock_guard lock(loop_deliveries_mutex);
  auto& loop_deliveries = pending_loop_deliveries();
  for (LoopDeliveries& batch : loop_deliveries) {
    if (batch.loop == loop) {
      batch.queued.push_back(std::move(delivery));
      return false;
    }
  }
  loop_deliveries.emplace_back(LoopDeliveries{loop, {}}).queued.push_back(std::move(delivery));
  return true;
}

// Takes the batch of `loop` out, so the next delivery opens a new one.
std::vector<QueuedDelivery> take_deliveries(PyObject* loop) {
  std::vector<QueuedDelivery> queued;
  std::lock_guard lock(loop_deliveries_mutex);
  auto& loop_deliveries = pending_loop_deliveries();
  for (LoopDeliveries& batch : loop_deliveries) {
    if (batch.loop != loop) continue;
    queued = std::move(batch.queued);
    batch = std::move(loop_deliveries.back());
    loop_deliveries.pop_back();
    break;
  }
  return queued;
}

// Runs on the loop's thread: the future may have been cancelled after the operation ended, so the
// completion goes through the functions that check `done()` first.
void complete_queued(QueuedDelivery& item) {
  ModuleState& state = item.module.state();
  PyObject* future = item.future.get();
  auto outcome = item.delivery();
  Ref value = outcome ? std::move(*outcome) : outcome.error().to_exception();
  if (value) {
    PyObject* args[] = {future, value.get()};
    PyObject* complete = outcome ? state.set_result_unless_done : state.set_exception_unless_done;
    if (Ref::check(PyObject_Vectorcall(complete, args, 2, nullptr))) return;
  }
  Ref failure = fetch_exception();
  Ref text = new_str(failure ? describe_exception(failure.get()) : std::string("delivery failed"));
  Ref error = text ? Ref::check(PyObject_CallOneArg(PyExc_RuntimeError, text.get())) : Ref();
  PyObject* args[] = {future, error.get()};
  if (error && Ref::check(PyObject_Vectorcall(state.set_exception_unless_done, args, 2, nullptr))) return;
  PyErr_Clear();
  restore_exception(std::move(failure));
  if (PyErr_Occurred()) PyErr_PrintEx(0);
}

// What `call_soon_threadsafe` runs on the loop: the loop's whole batch, in the order it was queued.
PyObject* run_queued_deliveries(PyObject*, PyObject* loop) noexcept {
  return python::detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<QueuedDelivery> batch = take_deliveries(loop);
    for (QueuedDelivery& item : batch) complete_queued(item);
    Py_RETURN_NONE;
  });
}

PyMethodDef run_queued_deliveries_def = {"_run_queued_deliveries", run_queued_deliveries, METH_O, nullptr};

// Wakes `loop` for its batch; the lock must be held. A loop that cannot take the call any more
// (closed meanwhile) will never run the batch, so it is dropped here, under the lock.
void wake_loop(ModuleState& state, PyObject* loop) {
  // Made once and kept for the life of the process, like the definition it calls.
  static PyObject* run_batch = PyCFunction_New(&run_queued_deliveries_def, nullptr);
  Ref scheduled = run_batch ? Ref::check(PyObject_CallMethodObjArgs(loop, state.names.call_soon_threadsafe,
                                                                    run_batch, loop, nullptr))
                            : Ref();
  if (scheduled) return;
  std::vector<QueuedDelivery> dropped = take_deliveries(loop);
  if (!ignore_event_loop_closed()) PyErr_PrintEx(0);
}

asio::awaitable<void> run_delivery(ModuleRef module, asio::awaitable<Delivery> operation, GilSafeRef loop,
                                   GilSafeRef future) {
  // The operation runs without the lock; the lock is taken only to wake the loop.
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
  ModuleState& state = module.state();
  PyObject* key = loop.get();
  if (!queue_delivery(QueuedDelivery{std::move(delivery), std::move(loop), std::move(future), std::move(module)})) {
    co_return;  // the batch is already on its way to the loop
  }
  RuntimeGil gil;
  if (!gil.held()) {
    // The interpreter is exiting: nobody awaits any more.
    std::vector<QueuedDelivery> dropped = take_deliveries(key);
    co_return;
  }
  wake_loop(state, key);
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

Ref new_future(ModuleState& state) {
  PyObject* get_running_loop = state.get(Imported::get_running_loop);
  if (!get_running_loop) return nullptr;
  Ref loop = Ref::check(PyObject_CallNoArgs(get_running_loop));
  if (!loop) return nullptr;
  return Ref::check(PyObject_CallMethodNoArgs(loop.get(), state.names.create_future));
}

bool complete_now(ModuleState& state, PyObject* future, std::expected<Ref, PyFutureError> outcome) {
  if (outcome && !*outcome) outcome = std::unexpected(PyFutureError::from_current_exception());
  Ref value = outcome ? std::move(*outcome) : outcome.error().to_exception();
  if (!value) return false;
  PyObject* complete = outcome ? state.names.set_result : state.names.set_exception;
  return static_cast<bool>(Ref::check(PyObject_CallMethodOneArg(future, complete, value.get())));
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
