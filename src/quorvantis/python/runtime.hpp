#pragma once
// The bridge from native operations to asyncio: an awaitable method creates a future on the
// caller's running loop, runs the operation on the shared runtime and completes the future on the
// loop's thread, woken through an eventfd the loop reads (`loop.add_reader`), or through
// `loop.call_soon_threadsafe` on a loop that cannot read one. Cancelling the future aborts the
// operation: a done-callback on the future aborts the delivery task, so nothing polls and nothing
// is delivered afterwards; an operation that must not be cut short takes a `GiveUp` instead, which
// the cancel gives up, and runs on in the delivery task. The queued completion checks the future
// again on the loop's thread, as it may have been cancelled meanwhile.

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/unabandoned_task.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::runtime {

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
// null with an exception set (no running loop, no runtime). With `give_up`, a cancelled future
// gives it up, given the delivery task, rather than aborting that task.
PyObject* spawn_delivery(ModuleState& state, OperationFactory make_operation,
                         std::shared_ptr<async::GiveUp> give_up = nullptr);

namespace detail {

template <typename T, typename Convert>
boost::asio::awaitable<Delivery> deliver_converted(boost::asio::awaitable<std::expected<T, PyFutureError>> operation,
                                                  Convert convert) {
  auto outcome = co_await std::move(operation);
  co_return Delivery([outcome = std::move(outcome),
                      convert = std::move(convert)]() mutable -> std::expected<Ref, PyFutureError> {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    Ref object = convert(std::move(*outcome));
    if (!object) return std::unexpected(PyFutureError::from_current_exception());
    return object;
  });
}

}  // namespace detail

// Starts the operation `make_operation()` builds on the worker that runs it (called there once,
// without the lock, so it must not touch Python objects) and returns the asyncio future that
// receives its value turned into a Python object by `convert` (called under the lock; null with an
// exception set fails the future with QuorvantisError) or its error. The lock must be held.
template <typename MakeOperation, typename Convert,
          typename Operation = std::invoke_result_t<MakeOperation&>,
          typename T = typename Operation::value_type::value_type>
  requires std::same_as<Operation, boost::asio::awaitable<std::expected<T, PyFutureError>>> &&
           std::invocable<Convert&, T&&>
PyObject* spawn_py_future(ModuleState& state, MakeOperation make_operation, Convert convert,
                          std::shared_ptr<async::GiveUp> give_up = nullptr) {
  return spawn_delivery(
      state,
      [make_operation = std::move(make_operation), convert = std::move(convert)]() mutable {
        return detail::deliver_converted<T, Convert>(make_operation(), std::move(convert));
      },
      std::move(give_up));
}

// The same for an operation already made on the calling thread.
template <typename T, typename Convert>
  requires std::invocable<Convert&, T&&>
PyObject* spawn_py_future(ModuleState& state, boost::asio::awaitable<std::expected<T, PyFutureError>> operation,
                          Convert convert, std::shared_ptr<async::GiveUp> give_up = nullptr) {
  return spawn_py_future(
      state, [operation = std::move(operation)]() mutable { return std::move(operation); }, std::move(convert),
      std::move(give_up));
}

// For an outcome known at the call: a future of the caller's running loop (null with the
// RuntimeError of asyncio set when none runs), completed at once by `complete_now` with the value
// (null with an exception set: that exception, as the generic error) or the error. False with an
// exception set when the future refuses it.
Ref new_future(ModuleState& state);
bool complete_now(ModuleState& state, PyObject* future, std::expected<Ref, PyFutureError> outcome);

// Completes `future` with `value` in `loop` unless the future is done or the loop closed.
// False with an exception set on failure; a loop closed meanwhile is not a failure.
bool schedule_future_result(ModuleState& state, PyObject* loop, PyObject* future, PyObject* value);
// Fails `future` with the exception `error` selects, under the same rules.
bool schedule_future_exception(ModuleState& state, PyObject* loop, PyObject* future, const PyFutureError& error);
// Removes the readers the bridge put on loops for `state` and closes their fds; the lock must be
// held. For the module state's teardown.
void forget_loops(ModuleState& state);
// Clears the exception being raised when it is the loop's "Event loop is closed" RuntimeError and
// returns true; leaves any other exception set and returns false.
bool ignore_event_loop_closed();

}  // namespace quorvantis::python::runtime
