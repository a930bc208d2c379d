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
#include <optional>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/gil_safe_ref.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::callbacks {

// The exception a callback raised, unchanged; never null.
struct CallbackError {
  GilSafeRef exception;
  // The callable returned, where a coroutine was required, something else: its body ran, and every
  // call of it ends so.
  bool not_a_coroutine = false;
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

// Reads a call's outcome under the lock, where the outcome appears: on the worker when the callable
// returned it at once, on the loop's thread when a scheduled coroutine ended there, so the waiting
// task needs no take of the lock of its own. Called once, and not at all for a call abandoned
// before its coroutine ended; it must own what it uses.
using OutcomeReader = std::move_only_function<void(Outcome)>;

// `call` whose outcome goes to `read`; ends once it was read.
boost::asio::awaitable<void> call_reading(ModuleRef module, GilSafeRef callable, ArgumentsBuilder arguments,
                                          GilSafeRef loop, Schedule schedule, OutcomeReader read,
                                          const char* without_loop = kNoEventLoop);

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
  // `call` over the held callable and loop.
  boost::asio::awaitable<Outcome> call(ArgumentsBuilder arguments, Schedule schedule,
                                       const char* without_loop = kNoEventLoop) const;
  // `call_reading` over them.
  boost::asio::awaitable<void> call_reading(ArgumentsBuilder arguments, Schedule schedule, OutcomeReader read,
                                            const char* without_loop = kNoEventLoop) const;
  // The value `read(outcome)` gives, read where the outcome appears (see `OutcomeReader`).
  template <typename Read, typename T = std::invoke_result_t<Read&, Outcome>>
  boost::asio::awaitable<T> call_read(ArgumentsBuilder arguments, Schedule schedule, Read read,
                                      const char* without_loop = kNoEventLoop) const {
    auto slot = std::make_shared<std::optional<T>>();
    auto reading = call_reading(
        std::move(arguments), schedule,
        [slot, read = std::move(read)](Outcome outcome) mutable { slot->emplace(read(std::move(outcome))); },
        without_loop);
    co_await std::move(reading);
    co_return std::move(**slot);
  }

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

// The exception being raised as a callback error (the lock must be held); a SystemError when none is.
CallbackError current_error();


}  // namespace quorvantis::python::callbacks
