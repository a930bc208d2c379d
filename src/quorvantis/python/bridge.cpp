#include "quorvantis/python/bridge.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <boost/asio/post.hpp>

#include <sys/eventfd.h>
#include <unistd.h>

#include "quorvantis/async/after_fork.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/python/entry.hpp"
#include "quorvantis/python/gil_safe_ref.hpp"

namespace quorvantis::python::bridge {

namespace asio = boost::asio;

namespace {

constexpr const char* kLoopClosed = "Event loop is closed";

// 1, 0, or -1 with an exception set.
int call_predicate(PyObject* object, PyObject* name) {
  Ref result = Ref::check(PyObject_CallMethodNoArgs(object, name));
  return result ? PyObject_IsTrue(result.get()) : -1;
}

// A finished operation waiting for its loop, queued as a job of that loop.
struct QueuedDelivery {
  Delivery delivery;
  GilSafeRef loop;
  GilSafeRef future;
  ModuleRef module;
  GilSafeRef abort_callback;  // the future's done-callback that aborts the operation on cancel
};

// The jobs of one loop that wait for the loop's next turn: the first of a batch wakes the loop with
// one `call_soon_threadsafe`, and all queued until the loop runs the batch go with it, so a burst of
// results costs one cross-thread wake-up and one take of the lock by a worker.
struct LoopDeliveries {
  PyObject* loop;  // the key; the first queued job keeps the loop alive
  std::vector<LoopJob> queued;
};

// The batches waiting for their loops, and those left by loops that closed before reading them.
struct LoopBatches {
  std::mutex mutex;
  // One entry per loop with a batch waiting: a few at most.
  std::vector<LoopDeliveries> waiting;
  std::vector<LoopJob> stranded;
};

// This process's batches. Never destroyed: a batch whose loop closed before running it holds Python
// objects, which must not be released after the interpreter is gone. A forked child starts with
// none: the parent's are its own runs', and its workers may hold the lock there for good.
LoopBatches& loop_batches() {
  static async::PerProcess<LoopBatches> batches;
  return *batches.get();
}

// Queues `job` for `loop`; true when it opened the loop's batch, whose wake-up the caller then owes.
bool queue_delivery(PyObject* loop, LoopJob job) {
  LoopBatches& batches = loop_batches();
  std::lock_guard lock(batches.mutex);
  auto& loop_deliveries = batches.waiting;
  for (LoopDeliveries& batch : loop_deliveries) {
    if (batch.loop == loop) {
      batch.queued.push_back(std::move(job));
      return false;
    }
  }
  loop_deliveries.emplace_back(LoopDeliveries{loop, {}}).queued.push_back(std::move(job));
  return true;
}

// Takes the batch of `loop` out, so the next delivery opens a new one.
std::vector<LoopJob> take_deliveries(PyObject* loop) {
  std::vector<LoopJob> queued;
  LoopBatches& batches = loop_batches();
  std::lock_guard lock(batches.mutex);
  auto& loop_deliveries = batches.waiting;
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
  // The operation has ended: nothing is left to abort, and a callback left on the future would
  // cost the loop one more turn of work when the future completes.
  if (item.abort_callback) {
    PyObject* remove_done_callback = state.names.remove_done_callback;
    if (!remove_done_callback ||
        !Ref::check(PyObject_CallMethodOneArg(future, remove_done_callback, item.abort_callback.get()))) {
      PyErr_Clear();
    }
    item.abort_callback.reset();
  }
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
    std::vector<LoopJob> batch = take_deliveries(loop);
    for (LoopJob& job : batch) job();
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
  std::vector<LoopJob> dropped = take_deliveries(loop);
  if (!ignore_event_loop_closed()) PyErr_PrintEx(0);
}

}  // namespace

// The wake-up of one loop that can watch a file descriptor: workers queue finished operations here
// and the first of a batch writes to an eventfd the loop reads through `add_reader`, so a worker
// never takes the interpreter lock to deliver. The reader takes the whole batch and completes each
// future in order. Once detached (the loop closed or went away, or the module state did) the fd is
// closed and deliveries take the `call_soon_threadsafe` path, which knows what a closed loop needs.
struct LoopWake {
  explicit LoopWake(int fd) : fd(fd) {}
  // In a process forked since, the wake is its parent's: left alone, locks and all.
  bool inherited() const { return generation != async::fork_generation(); }
  std::mutex mutex;
  // Held while the fd is written, and by whoever closes it: the write happens outside `mutex`, so
  // the loop's thread, woken by it, does not find the queue still locked by the writer.
  std::mutex write_mutex;
  std::vector<LoopJob> queued;
  int fd;  // -1 once detached; changed only under both mutexes
  const std::uint64_t generation = async::fork_generation();
};

namespace {

using LoopWakeRef = std::shared_ptr<LoopWake>;

// Wakes the loop of `wake` unless it was detached meanwhile. A full counter (never reached: one
// write per batch) would still leave the loop readable.
void write_wake(LoopWake& wake) {
  if (wake.inherited()) return;
  std::lock_guard lock(wake.write_mutex);
  if (wake.fd < 0) return;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake.fd, &one, sizeof one);
}

// The wake-ups a thread owes while it holds the interpreter lock inside `HeldWakes`: a loop woken
// then would only wait for the lock this thread still holds.
thread_local PendingWakes* held_wakes = nullptr;

// Queues `job` on `wake`; false, leaving `job` as it was, when the wake is detached.
bool queue_on_wake(const LoopWakeRef& wake, LoopJob& job) {
  if (wake->inherited()) return false;
  bool opens_batch = false;
  {
    std::lock_guard lock(wake->mutex);
    if (wake->fd < 0) return false;
    opens_batch = wake->queued.empty();
    wake->queued.push_back(std::move(job));
  }
  // The job is queued: a reader that runs before this write takes it, and the write then finds an
  // empty batch, which costs the loop one idle turn and nothing else.
  if (opens_batch) {
    if (held_wakes) {
      held_wakes->push_back(wake);
    } else {
      write_wake(*wake);
    }
  }
  return true;
}

// Closes the fd; later deliveries take the call_soon_threadsafe path. The lock must be held.
void detach_wake(LoopWake& wake) {
  if (wake.inherited()) return;  // its fd went as this process's loops started
  std::vector<LoopJob> left;
  {
    std::lock_guard write_lock(wake.write_mutex);
    std::lock_guard lock(wake.mutex);
    if (wake.fd < 0) return;
    ::close(wake.fd);
    wake.fd = -1;
    left = std::move(wake.queued);
  }
  if (left.empty()) return;
  // Like the call_soon_threadsafe path's, they are never destroyed, as they hold Python objects.
  LoopBatches& batches = loop_batches();
  std::lock_guard lock(batches.mutex);
  for (LoopJob& job : left) batches.stranded.push_back(std::move(job));
}

// A loop seen by the bridge, identified as the batches are, by its address, and checked through a
// weak reference so a new loop at a freed loop's address is never taken for it. `wake` is null for
// a loop that cannot `add_reader` (a proactor loop): its deliveries use call_soon_threadsafe.
struct KnownLoop {
  PyObject* loop;
  Ref weak;
  LoopWakeRef wake;
  ModuleState* state;
};

// Touched only under the lock. Never destroyed, like the references it holds. A forked child starts
// knowing no loop, and closes its copies of the parent's eventfds unread and unlocked (the parent's
// workers may hold their locks for good): nothing the child does wakes the parent's loops, and no
// wake-up of the parent's reaches the child's.
std::vector<KnownLoop>& known_loops() {
  static async::PerProcess<std::vector<KnownLoop>> loops;
  return *loops.get([](std::vector<KnownLoop>* inherited) {
    if (inherited) {
      for (KnownLoop& known : *inherited) {
        if (known.wake && known.wake->fd >= 0) ::close(std::exchange(known.wake->fd, -1));
      }
    }
    return new std::vector<KnownLoop>();
  });
}

// Takes out the entries `pick` selects (their references are dropped by the caller, after the
// walk, as dropping one may run code that changes the list).
template <typename Pick>
std::vector<KnownLoop> take_known_loops(Pick pick) {
  std::vector<KnownLoop> taken;
  auto& loops = known_loops();
  for (std::size_t i = 0; i < loops.size();) {
    if (pick(loops[i])) {
      taken.push_back(std::move(loops[i]));
      loops[i] = std::move(loops.back());
      loops.pop_back();
    } else {
      ++i;
    }
  }
  return taken;
}

constexpr const char* kWakeCapsule = "quorvantis.loop_wake";

// The reader's capsule goes when the loop lets go of the reader: the loop closed (its selector
// drops every reader), was freed, or the reader was removed.
void destroy_wake_capsule(PyObject* capsule) {
  auto* held = static_cast<LoopWakeRef*>(PyCapsule_GetPointer(capsule, kWakeCapsule));
  if (!held) {
    PyErr_Clear();
    return;
  }
  LoopWakeRef wake = std::move(*held);
  delete held;
  detach_wake(*wake);
  std::vector<KnownLoop> gone = take_known_loops([&](const KnownLoop& known) { return known.wake == wake; });
}

// The loop's reader: clears the eventfd, then completes the whole batch in the order it was queued.
// Anything queued after the take writes the fd again.
PyObject* read_wake(PyObject* capsule, PyObject*) noexcept {
  return python::detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    auto* held = static_cast<LoopWakeRef*>(PyCapsule_GetPointer(capsule, kWakeCapsule));
    if (!held) return nullptr;
    LoopWakeRef wake = *held;  // the batch's completions may drop the reader
    if (wake->inherited()) Py_RETURN_NONE;
    std::vector<LoopJob> batch;
    {
      std::lock_guard lock(wake->mutex);
      if (wake->fd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(wake->fd, &count, sizeof count);
      }
      batch = std::move(wake->queued);
    }
    for (LoopJob& job : batch) job();
    batch.clear();
    release_pending_references();
    Py_RETURN_NONE;
  });
}

PyMethodDef read_wake_def = {"_read_loop_wake", read_wake, METH_NOARGS, nullptr};

// The weak reference's callback: the loop was freed.
PyObject* forget_freed_loop(PyObject*, PyObject* weak) noexcept {
  return python::detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::vector<KnownLoop> gone = take_known_loops([&](const KnownLoop& known) { return known.weak.get() == weak; });
    for (KnownLoop& known : gone) {
      if (known.wake) detach_wake(*known.wake);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef forget_freed_loop_def = {"_forget_freed_loop", forget_freed_loop, METH_O, nullptr};

// Registers the eventfd reader on `loop`; null (no exception set) when the loop cannot take it.
LoopWakeRef start_wake(ModuleState& state, PyObject* loop) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  auto wake = std::make_shared<LoopWake>(fd);
  auto* held = new LoopWakeRef(wake);
  Ref capsule = Ref::check(PyCapsule_New(held, kWakeCapsule, destroy_wake_capsule));
  if (!capsule) {
    delete held;
    detach_wake(*wake);
    PyErr_Clear();
    return nullptr;
  }
  Ref reader = Ref::check(PyCFunction_New(&read_wake_def, capsule.get()));
  Ref fd_object = reader ? Ref::check(PyLong_FromLong(fd)) : Ref();
  Ref added = fd_object ? Ref::check(PyObject_CallMethodObjArgs(loop, state.names.add_reader, fd_object.get(),
                                                                reader.get(), nullptr))
                        : Ref();
  if (!added) {
    // NotImplementedError from a loop without readers, or anything else: the other path serves.
    PyErr_Clear();
    detach_wake(*wake);
    return nullptr;
  }
  return wake;
}

// The wake of the running `loop`, made on its first awaitable; null when its deliveries go through
// call_soon_threadsafe. The lock must be held, on the loop's thread.
// The entry of `loop`, or null. The lock must be held.
const KnownLoop* find_known_loop(PyObject* loop) {
  for (const KnownLoop& known : known_loops()) {
    if (known.loop == loop && PyWeakref_GetObject(known.weak.get()) == loop) return &known;
  }
  return nullptr;
}

LoopWakeRef loop_wake(ModuleState& state, PyObject* loop) {
  if (const KnownLoop* known = find_known_loop(loop)) return known->wake;
  auto& loops = known_loops();
  if (!PyType_SUPPORTS_WEAKREFS(Py_TYPE(loop))) return nullptr;
  // Made once and kept for the life of the process, like the definition it calls.
  static PyObject* on_freed = PyCFunction_New(&forget_freed_loop_def, nullptr);
  Ref weak = on_freed ? Ref::check(PyWeakref_NewRef(loop, on_freed)) : Ref();
  if (!weak) {
    PyErr_Clear();
    return nullptr;
  }
  LoopWakeRef wake = start_wake(state, loop);
  // A freed loop's entry left behind (its weak reference's callback had not run) goes first.
  std::vector<KnownLoop> stale = take_known_loops([&](const KnownLoop& known) { return known.loop == loop; });
  loops.push_back(KnownLoop{loop, std::move(weak), wake, &state});
  for (KnownLoop& known : stale) {
    if (known.wake) detach_wake(*known.wake);
  }
  return wake;
}

// The delivery task of one awaitable, as its future's done-callback sees it: a worker fills in the
// handle once it spawned the task, and an abort asked for before that reaches the task as it starts.
class AbortSlot {
 public:
  void abort() {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (armed_) handle_.abort();
  }
  void arm(async::AbortHandle handle) {
    std::lock_guard lock(mutex_);
    if (ended_) return;  // the task ran to its end while it was spawned
    handle_ = std::move(handle);
    armed_ = true;
    if (requested_) handle_.abort();
  }
  // The operation ended: nothing is left to abort. Called on the task's worker, so the task's state
  // is released there, where it was made, and not by the loop's thread with the callback.
  void disarm() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    armed_ = false;
    handle_ = {};
  }

 private:
  std::mutex mutex_;
  async::AbortHandle handle_;
  bool requested_ = false;
  bool armed_ = false;
  bool ended_ = false;
};

using AbortSlotRef = std::shared_ptr<AbortSlot>;

// Where awaitables made on Python threads run. A worker keeps getting them while none of them is
// still running there, so one awaitable after another (a run, then the next) finds its code and
// memory warm in that worker's caches; once one is still running, the next goes to the worker with
// the fewest, so concurrent operations spread over the workers. Touched under the lock, but for
// the counts, which the workers lower as operations end.
struct WorkerPlacement {
  std::array<std::atomic<std::size_t>, async::kRuntimeWorkerThreads> running{};
  std::size_t current = 0;

  std::size_t choose() {
    if (running[current].load(std::memory_order_relaxed) == 0) return current;
    std::size_t best = current;
    for (std::size_t step = 1; step < running.size(); ++step) {
      std::size_t candidate = (current + step) % running.size();
      if (running[candidate].load(std::memory_order_relaxed) < running[best].load(std::memory_order_relaxed)) {
        best = candidate;
      }
    }
    current = best;
    return best;
  }
};

// Never destroyed: operations may end while the process exits. A forked child counts its own.
WorkerPlacement& worker_placement() {
  static async::PerProcess<WorkerPlacement> placement;
  return *placement.get();
}

// Counts one operation as running on its worker while it lives.
class RunningOn {
 public:
  explicit RunningOn(std::size_t worker) : worker_(worker) {
    worker_placement().running[worker_].fetch_add(1, std::memory_order_relaxed);
  }
  RunningOn(RunningOn&& other) noexcept : worker_(std::exchange(other.worker_, kNone)) {}
  RunningOn& operator=(RunningOn&&) = delete;
  ~RunningOn() {
    if (worker_ != kNone) worker_placement().running[worker_].fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t worker_;
};

asio::awaitable<void> run_delivery(ModuleRef module, asio::awaitable<Delivery> operation, GilSafeRef loop,
                                   GilSafeRef future, GilSafeRef abort_callback, LoopWakeRef wake,
                                   AbortSlotRef abort, RunningOn running) {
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
  abort->disarm();
  abort.reset();
  { RunningOn ended = std::move(running); }
  ModuleState& state = module.state();
  PyObject* key = loop.get();
  LoopJob job = [queued = QueuedDelivery{std::move(delivery), std::move(loop), std::move(future), std::move(module),
                                         std::move(abort_callback)}]() mutable { complete_queued(queued); };
  if (wake && queue_on_wake(wake, job)) co_return;
  if (!queue_delivery(key, std::move(job))) {
    co_return;  // the batch is already on its way to the loop
  }
  RuntimeGil gil;
  if (!gil.held()) {
    // The interpreter is exiting: nobody awaits any more.
    std::vector<LoopJob> dropped = take_deliveries(key);
    co_return;
  }
  wake_loop(state, key);
}

// The future's done-callback: a cancelled future aborts the delivery task at its next suspension
// point. It runs on the loop's thread when the future completes, so nothing needs to poll. One
// object per awaitable, called through vectorcall; it holds no Python object but the module, so the
// collector need not track it.
struct AbortOnCancel {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  AbortSlotRef slot;
  ModuleRef module;
};

PyObject* abort_if_cancelled(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject*) noexcept {
  return python::detail::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (PyVectorcall_NARGS(nargsf) != 1) return raise(PyExc_TypeError, "expected the future");
    auto* abort = reinterpret_cast<AbortOnCancel*>(self);
    int cancelled = call_predicate(args[0], abort->module.state().names.cancelled);
    if (cancelled < 0) PyErr_Clear();
    if (cancelled == 1) abort->slot->abort();
    Py_RETURN_NONE;
  });
}

void destroy_abort_on_cancel(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<AbortOnCancel*>(self)->~AbortOnCancel();
  PyObject_Free(self);
  Py_DECREF(type);
}

PyMemberDef abort_on_cancel_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(AbortOnCancel, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot abort_on_cancel_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(destroy_abort_on_cancel)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_members, abort_on_cancel_members},
    {0, nullptr},
};

PyType_Spec abort_on_cancel_spec = {
    "quorvantis._native._AbortOnCancel", sizeof(AbortOnCancel), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION, abort_on_cancel_slots};

// Null with an exception set.
Ref new_abort_on_cancel(ModuleState& state, AbortSlotRef slot) {
  // Made once (under the lock) and kept for the life of the process, like the functions above.
  static PyObject* type = nullptr;
  if (!type) type = PyType_FromSpec(&abort_on_cancel_spec);
  if (!type) return nullptr;
  auto* object = PyObject_New(AbortOnCancel, reinterpret_cast<PyTypeObject*>(type));
  if (!object) return nullptr;
  object->vectorcall = abort_if_cancelled;
  new (&object->slot) AbortSlotRef(std::move(slot));
  new (&object->module) ModuleRef(state);
  return Ref::steal(reinterpret_cast<PyObject*>(object));
}

// An awaitable whose delivery task is still to be spawned by a worker.
struct SpawnRequest {
  OperationFactory make_operation;
  ModuleRef module;
  GilSafeRef loop;
  GilSafeRef future;
  GilSafeRef abort_callback;
  LoopWakeRef wake;
  AbortSlotRef abort;
};

// Awaitables made on Python threads wait here for a worker: the first of a batch posts one job to a
// worker, which spawns the whole batch there, so a burst costs one cross-thread wake-up, and the
// tasks' frames come from that worker's pool and return to it when the tasks end there.
struct SpawnQueue {
  std::mutex mutex;
  std::vector<SpawnRequest> queued;
};

// Never destroyed: requests hold Python objects. A forked child starts with an empty queue: the
// parent's requests are its own, and a batch it had opened would keep the child's from starting.
SpawnQueue& spawn_queue() {
  static async::PerProcess<SpawnQueue> queue;
  return *queue.get();
}

asio::awaitable<Delivery> rethrown(std::exception_ptr error) {
  std::rethrow_exception(error);
  co_return Delivery();
}

// Runs on worker `index`: spawns every queued request's task there.
void spawn_queued(const asio::any_io_executor& worker, std::size_t index) {
  SpawnQueue& queue = spawn_queue();
  std::vector<SpawnRequest> batch;
  {
    std::lock_guard lock(queue.mutex);
    batch.swap(queue.queued);
  }
  for (SpawnRequest& request : batch) {
    // An operation that cannot be built fails its own future, as a fault inside it would; the rest
    // of the batch goes on. Only a spawn refused for want of memory leaves its future unanswered.
    asio::awaitable<Delivery> operation;
    try {
      operation = request.make_operation();
    } catch (...) {
      try {
        operation = rethrown(std::current_exception());
      } catch (...) {
        continue;
      }
    }
    try {
      auto task = async::spawn(worker, run_delivery(std::move(request.module), std::move(operation),
                                                    std::move(request.loop), std::move(request.future),
                                                    std::move(request.abort_callback), std::move(request.wake),
                                                    request.abort, RunningOn(index)));
      request.abort->arm(task.abort_handle());
    } catch (...) {
    }
  }
  batch.clear();
  // The storage goes back for the next batch, unless one is already being queued.
  std::lock_guard lock(queue.mutex);
  if (queue.queued.empty()) queue.queued.swap(batch);
}

}  // namespace

async::Runtime* shared_runtime() {
  auto runtime = async::try_shared_runtime();
  if (!runtime) return raise(PyExc_RuntimeError, "{}", runtime.error().display());
  if (!register_exit_drain()) return nullptr;
  return *runtime;
}

PyObject* spawn_delivery(ModuleState& state, OperationFactory make_operation) {
  PyObject* get_running_loop = state.get(Imported::get_running_loop);
  if (!get_running_loop) return nullptr;
  Ref loop = Ref::check(PyObject_CallNoArgs(get_running_loop));
  if (!loop) return nullptr;
  Ref future = Ref::check(PyObject_CallMethodNoArgs(loop.get(), state.names.create_future));
  if (!future) return nullptr;
  async::Runtime* runtime = shared_runtime();
  if (!runtime) return nullptr;

  // The done-callback is made first, so the delivery can take it off the future again; the task it
  // aborts is filled in by the worker that spawns it.
  auto abort = std::make_shared<AbortSlot>();
  Ref callback = new_abort_on_cancel(state, abort);
  if (!callback) return nullptr;
  Ref added = Ref::check(PyObject_CallMethodOneArg(future.get(), state.names.add_done_callback, callback.get()));
  if (!added) return nullptr;
  LoopWakeRef wake = loop_wake(state, loop.get());
  SpawnQueue& queue = spawn_queue();
  bool opens_batch = false;
  {
    std::lock_guard lock(queue.mutex);
    opens_batch = queue.queued.empty();
    queue.queued.push_back(SpawnRequest{std::move(make_operation), ModuleRef(state), GilSafeRef(loop),
                                        GilSafeRef(future), GilSafeRef(std::move(callback)), std::move(wake),
                                        std::move(abort)});
  }
  if (opens_batch) {
    std::size_t index = worker_placement().choose();
    asio::any_io_executor worker = runtime->worker_executor(index);
    asio::post(worker, [worker, index] { spawn_queued(worker, index); });
  }
  return future.release();
}

std::size_t queued_loop_jobs(PyObject* loop) {
  std::size_t count = 0;
  if (const KnownLoop* known = find_known_loop(loop); known && known->wake) {
    std::lock_guard lock(known->wake->mutex);
    count += known->wake->queued.size();
  }
  LoopBatches& batches = loop_batches();
  std::lock_guard lock(batches.mutex);
  for (const LoopDeliveries& batch : batches.waiting) {
    if (batch.loop == loop) count += batch.queued.size();
  }
  return count;
}

void post_to_loop(ModuleState& state, PyObject* loop, LoopJob job) {
  if (const KnownLoop* known = find_known_loop(loop); known && known->wake) {
    if (queue_on_wake(known->wake, job)) return;
  }
  if (queue_delivery(loop, std::move(job))) wake_loop(state, loop);
}

HeldWakes::HeldWakes() : outer_(held_wakes) { held_wakes = &wakes_; }

HeldWakes::~HeldWakes() {
  held_wakes = outer_;
  if (outer_) {
    outer_->insert(outer_->end(), wakes_.begin(), wakes_.end());
    return;
  }
  for (const LoopWakeRef& wake : wakes_) write_wake(*wake);
}

void wake_soon(const asio::any_io_executor& executor, PendingWakes wakes) {
  if (wakes.empty()) return;
  asio::post(executor, [wakes = std::move(wakes)] {
    for (const LoopWakeRef& wake : wakes) write_wake(*wake);
  });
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

void forget_loops(ModuleState& state) {
  std::vector<KnownLoop> gone = take_known_loops([&](const KnownLoop& known) { return known.state == &state; });
  for (KnownLoop& known : gone) {
    if (!known.wake) continue;
    Ref loop = Ref::borrow(PyWeakref_GetObject(known.weak.get()));
    int fd = -1;
    {
      std::lock_guard lock(known.wake->mutex);
      fd = known.wake->fd;
    }
    if (fd >= 0 && loop.get() != Py_None && interpreter_available()) {
      Ref fd_object = Ref::check(PyLong_FromLong(fd));
      Ref removed =
          fd_object ? Ref::check(PyObject_CallMethod(loop.get(), "remove_reader", "O", fd_object.get())) : Ref();
      if (!removed) PyErr_Clear();
    }
    detach_wake(*known.wake);
  }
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

}  // namespace quorvantis::python::bridge
