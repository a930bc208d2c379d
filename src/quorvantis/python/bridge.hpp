#pragma once
// The bridge from native operations to asyncio: an awaitable method creates a future on the
// caller's running loop, runs the operation on the shared runtime and completes the future on the
// loop's thread, woken through an eventfd the loop reads (`loop.add_reader`), or through
// `loop.call_soon_threadsafe` on a loop that cannot read one. Cancelling the future aborts the
// operation: a done-callback on the future aborts the delivery task, so nothing polls and nothing
// is delivered afterwards (an operation that must not be cut short is written to survive that
// abort). The queued completion checks the future again on the loop's thread, as it may have been
// cancelled meanwhile.

#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/runtime.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::bridge {

// The shared runtime, or null with RuntimeError ("failed to start runtime: …" or "failed to
// initialize runtime") set.
async::Runtime* shared_runtime();

// What the delivery task calls under the interpreter lock once the operation ended: the value to
// set, or the error to raise in the awaiting code.
using Delivery = std::move_only_function<std::expected<Ref, PyFutureError>()>;

// Builds the operation on a runtime worker, without the lock, so its frames come from and return to
// that worker's frame pool rather than the heap of the thread that asked for it.
using OperationFactory = std::move_only_function<boost::asio::awaitable<Delivery>()>;

// The type-erased bridge behind `spawn_py_future`. The lock must be held; returns the future, or
// null with an exception set (no running loop, no runtime).
PyObject* spawn_delivery(ModuleState& state, OperationFactory make_operation);

// How the error of an engine operation becomes its future's error: `FutureErrorMapping`
// (future_error.hpp), through the overload set `to_future_error(const E&)`. An operation whose
// error already is a `PyFutureError` needs none.

// The worker-side step of an operation that has none: its value as it came.
struct AsIs {
  template <typename T>
  T operator()(T&& value) const {
    return std::move(value);
  }
};

namespace detail {

template <typename T>
struct IsExpected : std::false_type {};
template <typename T, typename E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

// The value of an expected, or the type itself.
template <typename Result>
struct ValueOf {
  using type = Result;
};
template <typename U, typename E>
struct ValueOf<std::expected<U, E>> {
  using type = U;
};
template <typename Write, typename T>
using WrittenValue = typename ValueOf<std::remove_cvref_t<std::invoke_result_t<Write&, T&&>>>::type;

template <typename Map, typename E>
PyFutureError future_error_of(E&& error) {
  if constexpr (std::same_as<std::remove_cvref_t<E>, PyFutureError>) {
    return std::forward<E>(error);
  } else {
    return Map{}(std::as_const(error));
  }
}

// What the worker-side step makes of the value: a plain value, or an expected whose error is
// mapped as the operation's is.
template <typename Map, typename Write, typename T>
auto write_value(Write& write, T&& value) {
  using U = WrittenValue<Write, T>;
  if constexpr (IsExpected<std::remove_cvref_t<std::invoke_result_t<Write&, T&&>>>::value) {
    auto written = write(std::forward<T>(value));
    if (!written) return std::expected<U, PyFutureError>(std::unexpect, future_error_of<Map>(std::move(written.error())));
    return std::expected<U, PyFutureError>(std::move(*written));
  } else {
    return std::expected<U, PyFutureError>(write(std::forward<T>(value)));
  }
}

// An operation that cannot fail gives its value as it came.
template <typename Map, typename Result, typename Write, typename Wrap>
boost::asio::awaitable<Delivery> deliver(boost::asio::awaitable<Result> operation, Write write, Wrap wrap) {
  auto outcome = co_await std::move(operation);
  auto written = [&] {
    if constexpr (IsExpected<Result>::value) {
      using Written = decltype(write_value<Map>(write, std::move(*outcome)));
      return outcome ? write_value<Map>(write, std::move(*outcome))
                     : Written(std::unexpect, future_error_of<Map>(std::move(outcome.error())));
    } else {
      return write_value<Map>(write, std::move(outcome));
    }
  }();
  co_return Delivery([written = std::move(written),
                      wrap = std::move(wrap)]() mutable -> std::expected<Ref, PyFutureError> {
    if (!written) return base::forward_error(std::move(written));
    Ref object = wrap(std::move(*written));
    if (!object) return std::unexpected(PyFutureError::from_current_exception());
    return object;
  });
}

template <typename Operation>
concept EngineOperation = std::same_as<Operation, boost::asio::awaitable<typename Operation::value_type>>;

template <typename Operation>
using OperationValue = typename ValueOf<typename Operation::value_type>::type;

}  // namespace detail

// The one road from an engine operation to an asyncio future. `make_operation()` builds the
// operation on the worker that runs it (called there once, without the lock, so it must not touch
// Python objects); the operation gives an expected or, when it cannot fail, a plain value. Its
// value goes through `write` on that worker, still without the lock (a plain value, or an
// expected whose error counts as the operation's), and then through `wrap` under the
// lock, which turns it into the Python object to set (null with an exception set fails the future
// with QuorvantisError). The operation's error, or the write's, is mapped through
// `to_future_error`. The lock must be held; null with an exception set.
template <typename MakeOperation, typename Write, typename Wrap, typename Map = FutureErrorMapping,
          typename Operation = std::invoke_result_t<MakeOperation&>>
  requires detail::EngineOperation<Operation> && std::invocable<Write&, detail::OperationValue<Operation>&&> &&
           std::invocable<Wrap&, detail::WrittenValue<Write, detail::OperationValue<Operation>>&&>
PyObject* spawn_py_future(ModuleState& state, MakeOperation make_operation, Write write, Wrap wrap) {
  return spawn_delivery(
      state, [make_operation = std::move(make_operation), write = std::move(write), wrap = std::move(wrap)]() mutable {
        return detail::deliver<Map>(make_operation(), std::move(write), std::move(wrap));
      });
}

// The same with no worker-side step.
template <typename MakeOperation, typename Wrap, typename Operation = std::invoke_result_t<MakeOperation&>>
  requires detail::EngineOperation<Operation> && std::invocable<Wrap&, detail::OperationValue<Operation>&&>
PyObject* spawn_py_future(ModuleState& state, MakeOperation make_operation, Wrap wrap) {
  return spawn_py_future(state, std::move(make_operation), AsIs{}, std::move(wrap));
}

// The same for an operation already made on the calling thread.
template <typename Result, typename... Steps>
PyObject* spawn_py_future(ModuleState& state, boost::asio::awaitable<Result> operation, Steps&&... steps) {
  return spawn_py_future(
      state, [operation = std::move(operation)]() mutable { return std::move(operation); },
      std::forward<Steps>(steps)...);
}

// For an outcome known at the call: a future of the caller's running loop (null with the
// RuntimeError of asyncio set when none runs), completed at once by `complete_now` with the value
// (null with an exception set: that exception, as the generic error) or the error. False with an
// exception set when the future refuses it.
Ref new_future(ModuleState& state);
bool complete_now(ModuleState& state, PyObject* future, std::expected<Ref, PyFutureError> outcome);

// Work for a loop's thread, run there under the lock. What it holds is released there too, or never
// when its loop closes first (it may hold Python objects).
using LoopJob = std::move_only_function<void()>;

// How many jobs wait for `loop`'s next turn, the deliveries of finished operations among them (what
// tests wait on). The lock must be held.
std::size_t queued_loop_jobs(PyObject* loop);

// Runs `job` on `loop`'s thread soon, in the order queued, with the rest of the work queued for the
// loop meanwhile (the deliveries of finished operations among it), so a burst costs the loop one
// wake-up. The lock must be held. A loop closed meanwhile never runs it.
void post_to_loop(ModuleState& state, PyObject* loop, LoopJob job);

struct LoopWake;

// The loops owed a wake-up for work posted to them (see `HeldWakes`).
using PendingWakes = std::vector<std::shared_ptr<LoopWake>>;

// While it lives, the loops that `post_to_loop` on this thread would wake through their eventfd
// are not woken yet: made before the interpreter lock is taken and gone after it is let go, it
// keeps a loop from waking only to wait for the lock its waker still holds. The wake-ups it still
// holds when it goes are written then; `take` hands them to the caller instead.
class HeldWakes {
 public:
  HeldWakes();
  ~HeldWakes();
  HeldWakes(const HeldWakes&) = delete;
  HeldWakes& operator=(const HeldWakes&) = delete;

  PendingWakes take() { return std::exchange(wakes_, {}); }

 private:
  PendingWakes wakes_;
  PendingWakes* outer_;
};

// Wakes the loops from a job queued on `executor`, after the jobs queued there before it: the
// work those post to the same loops meanwhile (the other calls of a parallel step, each started
// as a task of the worker) goes with the same wake-up.
void wake_soon(const boost::asio::any_io_executor& executor, PendingWakes wakes);

// Removes the readers the bridge put on loops for `state` and closes their fds; the lock must be
// held. For the module state's teardown.
void forget_loops(ModuleState& state);
// Clears the exception being raised when it is the loop's "Event loop is closed" RuntimeError and
// returns true; leaves any other exception set and returns false.
bool ignore_event_loop_closed();

}  // namespace quorvantis::python::bridge
