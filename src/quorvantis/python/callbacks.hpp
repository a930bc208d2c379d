#pragma once
// Calling Python from native tasks. The callable is called on the runtime worker that runs the
// task, under the interpreter lock, which is held only while Python runs: a plain callable that
// blocks holds up that worker's other tasks meanwhile, as a native function would. A coroutine it
// returns runs as a task of the event loop its extension object captured: it is handed to the loop
// with the rest of the work queued for it meanwhile (the coroutines of parallel tool calls go
// together), and the task is made there. The native side then waits without the lock and without
// polling: a done-callback on the task wakes it. Abandoning the wait cancels the task.

#include <expected>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/gil_safe_ref.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::callbacks {

// The exception a callback raised, unchanged.
struct CallbackError {
  GilSafeRef exception;
};

// The callback's result object or its exception. Both are released safely on any thread.
using Outcome = std::expected<GilSafeRef, CallbackError>;

enum class Schedule {
  always,        // the return value is handed to the loop as is: it must be a coroutine
  if_awaitable,  // `inspect.isawaitable` first; a plain value is the outcome
};

// Builds the positional arguments as a tuple under the lock; null with an exception set fails.
// It may run on a blocking-pool thread, so it must hold no plain `Ref`.
using ArgumentsBuilder = std::move_only_function<Ref()>;

inline constexpr const char* kNoEventLoop = "the callback has no event loop";

// Calls `callable(*arguments())` and, per `schedule`, runs what it returns on `loop`. Without a loop
// (a null reference) an awaitable is closed unscheduled and the call fails with RuntimeError
// `without_loop`.
boost::asio::awaitable<Outcome> call(ModuleRef module, GilSafeRef callable, ArgumentsBuilder arguments,
                                     GilSafeRef loop, Schedule schedule, const char* without_loop = kNoEventLoop);

// A Python callable and the loop its coroutines run on, as a native object over a Python callback
// holds them. That object reports them to the collector, and the collector clears them, only while
// one Python object is its sole owner.
class HeldCallback {
 public:
  HeldCallback(ModuleRef module, GilSafeRef callable, GilSafeRef loop)
      : module_(std::move(module)), callable_(std::move(callable)), loop_(std::move(loop)) {}

  ModuleState& state() const { return module_.state(); }
  // `call` over a second reference to the module, the callable and the loop.
  boost::asio::awaitable<Outcome> call(ArgumentsBuilder arguments, Schedule schedule,
                                       const char* without_loop = kNoEventLoop) const;

  int traverse(visitproc visit, void* arg) const;
  void clear() const;

 private:
  ModuleRef module_;
  mutable GilSafeRef callable_;
  // Null when the object was made without a loop.
  mutable GilSafeRef loop_;
};

struct ScheduledCoroutine;

// Cancels a scheduled coroutine's task unless marked completed; dropping it needs no lock held.
class PythonFutureCancelGuard {
 public:
  PythonFutureCancelGuard() = default;
  explicit PythonFutureCancelGuard(std::shared_ptr<ScheduledCoroutine> scheduled);
  PythonFutureCancelGuard(PythonFutureCancelGuard&& other) noexcept
      : scheduled_(std::move(other.scheduled_)), completed_(other.completed_) {}
  PythonFutureCancelGuard& operator=(PythonFutureCancelGuard&&) = delete;
  ~PythonFutureCancelGuard();

  void mark_completed() { completed_ = true; }
  ScheduledCoroutine* scheduled() const { return scheduled_.get(); }

 private:
  std::shared_ptr<ScheduledCoroutine> scheduled_;
  bool completed_ = false;
};

inline constexpr const char* kLoopNotRunning = "the callback's event loop is not running";
inline constexpr const char* kInterpreterExiting = "the Python interpreter is exiting";

// The lock, or an exception that unwinds the native operation when Python is going away.
void require(const RuntimeGil& gil);

// The exception being raised as a callback error (the lock must be held).
CallbackError current_error();


}  // namespace quorvantis::python::callbacks
