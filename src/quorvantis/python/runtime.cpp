#include "quorvantis/python/runtime.hpp"

#include "quorvantis/async/task.hpp"
#include "quorvantis/python/gil_safe_ref.hpp"

namespace quorvantis::python::runtime {

namespace asio = boost::asio;

namespace {

constexpr const char* kLoopClosed = "Event loop is closed";
constexpr const char* kAbortCapsule = "quorvantis.abort_handle";

// Interned names, leaked on purpose (see conversion.cpp).
struct Names {
  PyObject* done = PyUnicode_InternFromString("done");
  PyObject* cancelled = PyUnicode_InternFromString("cancelled");
  PyObject* is_closed = PyUnicode_InternFromString("is_closed");
  PyObject* set_result = PyUnicode_InternFromString("set_result");
  PyObject* set_exception = PyUnicode_InternFromString("set_exception");
  PyObject* call_soon_threadsafe = PyUnicode_InternFromString("call_soon_threadsafe");
  PyObject* create_future = PyUnicode_InternFromString("create_future");
  PyObject* add_done_callback = PyUnicode_InternFromString("add_done_callback");
  PyObject* get_running_loop = PyUnicode_InternFromString("get_running_loop");
};

const Names& names() {
  static const Names* names = new Names();
  return *names;
}

// 1, 0, or -1 with an exception set.
int call_predicate(PyObject* object, PyObject* name) {
  Ref result = Ref::check(PyObject_CallMethodNoArgs(object, name));
  return result ? PyObject_IsTrue(result.get()) : -1;
}

// The future is done or its loop closed: nothing may be delivered. -1 with an exception set.
int delivery_pointless(PyObject* loop, PyObject* future) {
  int done = call_predicate(future, names().done);
  if (done != 0) return done;
  return call_predicate(loop, names().is_closed);
}

bool call_soon(PyObject* loop, PyObject* future, PyObject* method_name, PyObject* argument) {
  Ref method = Ref::check(PyObject_GetAttr(future, method_name));
  if (!method) return false;
  Ref scheduled = Ref::check(
      PyObject_CallMethodObjArgs(loop, names().call_soon_threadsafe, method.get(), argument, nullptr));
  return scheduled || ignore_event_loop_closed();
}

// A delivery that failed for another reason than a closed loop must not leave the caller awaiting
// forever: fail the future with RuntimeError carrying the failure's text; print it only when even
// that is impossible.
void fail_undeliverable(PyObject* loop, PyObject* future) {
  Ref failure = fetch_exception();
  std::string message = failure ? describe_exception(failure.get()) : "delivery failed";
  int pointless = delivery_pointless(loop, future);
  if (pointless == 0) {
    Ref text = new_str(message);
    Ref error = text ? Ref::check(PyObject_CallOneArg(PyExc_RuntimeError, text.get())) : Ref();
    if (error && call_soon(loop, future, names().set_exception, error.get())) return;
  }
  if (pointless == 1) return;
  PyErr_Clear();
  restore_exception(std::move(failure));
  if (PyErr_Occurred()) PyErr_PrintEx(0);
}

// Runs under the lock; consumes the delivery so whatever it holds is released under the lock too.
void deliver(Delivery delivery, PyObject* loop, PyObject* future) {
  auto outcome = delivery();
  bool delivered = outcome ? schedule_future_result(loop, future, outcome->get())
                           : schedule_future_exception(loop, future, outcome.error());
  if (!delivered) fail_undeliverable(loop, future);
}

asio::awaitable<void> run_delivery(asio::awaitable<Delivery> operation, GilSafeRef loop, GilSafeRef future) {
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
  deliver(std::move(delivery), loop.get(), future.get());
  loop.reset();
  future.reset();
}

void destroy_abort_capsule(PyObject* capsule) {
  delete static_cast<async::AbortHandle*>(PyCapsule_GetPointer(capsule, kAbortCapsule));
}

// The future's done-callback: a cancelled future aborts the delivery task at its next suspension
// point. It runs on the loop's thread when the future completes, so nothing needs to poll.
PyObject* abort_if_cancelled(PyObject* capsule, PyObject* future) {
  auto* handle = static_cast<async::AbortHandle*>(PyCapsule_GetPointer(capsule, kAbortCapsule));
  if (!handle) return nullptr;
  int cancelled = call_predicate(future, names().cancelled);
  if (cancelled < 0) PyErr_Clear();
  if (cancelled == 1) handle->abort();
  Py_RETURN_NONE;
}

PyMethodDef abort_if_cancelled_def = {"_abort_if_cancelled", abort_if_cancelled, METH_O, nullptr};

}  // namespace

async::Runtime* shared_runtime() {
  auto runtime = async::try_shared_runtime();
  if (!runtime) return raise(PyExc_RuntimeError, "{}", runtime.error().display());
  if (!register_exit_drain()) return nullptr;
  return *runtime;
}

PyObject* spawn_delivery(asio::awaitable<Delivery> operation) {
  static PyObject* const asyncio_name = PyUnicode_InternFromString("asyncio");
  Ref asyncio = Ref::check(PyImport_Import(asyncio_name));
  if (!asyncio) return nullptr;
  Ref loop = Ref::check(PyObject_CallMethodNoArgs(asyncio.get(), names().get_running_loop));
  if (!loop) return nullptr;
  Ref future = Ref::check(PyObject_CallMethodNoArgs(loop.get(), names().create_future));
  if (!future) return nullptr;
  async::Runtime* runtime = shared_runtime();
  if (!runtime) return nullptr;

  auto task = async::spawn(runtime->executor(),
                           run_delivery(std::move(operation), GilSafeRef(loop), GilSafeRef(future)));
  auto* handle = new async::AbortHandle(task.abort_handle());
  Ref capsule = Ref::check(PyCapsule_New(handle, kAbortCapsule, destroy_abort_capsule));
  if (!capsule) {
    delete handle;
    task.abort();
    return nullptr;
  }
  Ref callback = Ref::check(PyCFunction_New(&abort_if_cancelled_def, capsule.get()));
  Ref added = callback ? Ref::check(PyObject_CallMethodOneArg(future.get(), names().add_done_callback, callback.get()))
                       : Ref();
  if (!added) {
    task.abort();
    return nullptr;
  }
  return future.release();  // the join handle is dropped: the task is detached
}

bool schedule_future_result(PyObject* loop, PyObject* future, PyObject* value) {
  int pointless = delivery_pointless(loop, future);
  if (pointless != 0) return pointless == 1;
  return call_soon(loop, future, names().set_result, value);
}

bool schedule_future_exception(PyObject* loop, PyObject* future, const PyFutureError& error) {
  int pointless = delivery_pointless(loop, future);
  if (pointless != 0) return pointless == 1;
  Ref method = Ref::check(PyObject_GetAttr(future, names().set_exception));
  if (!method) return false;
  Ref exception = error.to_exception();
  if (!exception) return false;
  Ref scheduled = Ref::check(
      PyObject_CallMethodObjArgs(loop, names().call_soon_threadsafe, method.get(), exception.get(), nullptr));
  return scheduled || ignore_event_loop_closed();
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
