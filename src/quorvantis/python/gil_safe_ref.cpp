#include "quorvantis/python/gil_safe_ref.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "quorvantis/async/after_fork.hpp"
#include "quorvantis/async/runtime.hpp"

namespace quorvantis::python {

namespace {

std::atomic<bool> exiting{false};
std::atomic<bool> drain_registered{false};

// What the workers share with the interpreter's threads, for this process. A forked child starts
// with its own: the parent's workers may hold the lock there for good, and their references are
// the parent's to release (the child leaks its copies).
struct Shared {
  // Runtime threads holding or waiting for the lock.
  std::atomic<int> holders{0};
  std::mutex pending_mutex;
  std::vector<PyObject*> pending;
  std::atomic<bool> has_pending{false};
  std::atomic<bool> pending_call_scheduled{false};
};

Shared& shared() {
  static async::PerProcess<Shared> state;
  return *state.get();
}

constexpr auto kDrainLimit = std::chrono::seconds(2);

// The atexit hook: runs on the exiting thread with the lock held, before finalisation begins.
PyObject* drain(PyObject*, PyObject*) {
  exiting.store(true);
  Py_BEGIN_ALLOW_THREADS
  auto deadline = std::chrono::steady_clock::now() + kDrainLimit;
  while (shared().holders.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef drain_def = {"_quorvantis_exit_drain", drain, METH_NOARGS, nullptr};

thread_local bool keeps_thread_state = false;

// A runtime worker keeps one Python thread state for its whole life: an unmatched
// PyGILState_Ensure holds it, so later acquisitions only take the lock instead of creating and
// destroying a thread state each time. The workers live as long as the process.
void keep_thread_state() {
  if (keeps_thread_state || !async::on_runtime_worker()) return;
  PyGILState_Ensure();
  PyEval_SaveThread();
  keeps_thread_state = true;
}

int release_pending_call(void*) {
  shared().pending_call_scheduled.store(false);
  release_pending_references();
  return 0;
}

// Without the lock: queue the reference, and ask the main thread to release it unless a release is
// already asked for.
std::atomic<std::uint64_t> deferred_releases{0};

void defer_release(PyObject* object) {
  deferred_releases.fetch_add(1, std::memory_order_relaxed);
  if (!interpreter_available()) return;  // leaked: the interpreter is going away
  Shared& state = shared();
  {
    std::lock_guard lock(state.pending_mutex);
    state.pending.push_back(object);
    state.has_pending.store(true, std::memory_order_release);
  }
  if (!state.pending_call_scheduled.exchange(true) && Py_AddPendingCall(release_pending_call, nullptr) < 0) {
    state.pending_call_scheduled.store(false);  // the queue is full; the next holder of the lock releases them
  }
}

}  // namespace

void release_pending_references() {
  Shared& state = shared();
  if (!state.has_pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(state.pending_mutex);
    batch.swap(state.pending);
    state.has_pending.store(false, std::memory_order_relaxed);
  }
  // A release may run Python code (a finaliser) that queues more; they wait for the next round.
  for (PyObject* object : batch) Py_DECREF(object);
}

std::uint64_t deferred_release_count() { return deferred_releases.load(std::memory_order_relaxed); }

RuntimeGil::RuntimeGil() {
  std::atomic<int>& holders = shared().holders;
  holders.fetch_add(1);
  if (exiting.load() || !Py_IsInitialized()) {
    holders.fetch_sub(1);
    return;
  }
  keep_thread_state();
  state_ = PyGILState_Ensure();
  held_ = true;
  release_pending_references();
}

RuntimeGil::~RuntimeGil() {
  if (!held_) return;
  PyGILState_Release(state_);
  shared().holders.fetch_sub(1);
}

bool register_exit_drain() {
  if (drain_registered.load()) return true;
  Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
  Ref hook = atexit ? Ref::check(PyCFunction_New(&drain_def, nullptr)) : Ref();
  Ref registered = hook ? Ref::check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : Ref();
  if (!registered) return false;
  drain_registered.store(true);
  return true;
}

bool interpreter_available() {
  if (exiting.load() || !Py_IsInitialized()) return false;
#if PY_VERSION_HEX >= 0x030D0000
  return !Py_IsFinalizing();
#else
  return !_Py_IsFinalizing();
#endif
}

void GilSafeRef::reset() {
  PyObject* object = std::exchange(object_, nullptr);
  // Dropped by a static destructor after the interpreter ended: the object went with it, and the
  // lock check would wrongly answer yes.
  if (!object || !Py_IsInitialized()) return;
  if (PyGILState_Check()) {
    Py_DECREF(object);
    return;
  }
  defer_release(object);
}

}  // namespace quorvantis::python
