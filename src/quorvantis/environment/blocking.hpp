#pragma once
// Environment work on the blocking pool. A body returns its EnvironmentResult; a body that throws
// becomes ProviderFailed "blocking environment task failed: {what}", so nothing throws past the
// interface.
//
// `run` offers no cancellation of its own: a dropped caller leaves the body running to its end and
// its result is discarded, so a body owns everything it uses. `run_cancellable` hands the body a
// flag that is set as soon as the awaiting coroutine is dropped, so a command can end its process
// group; the body still runs to its end.

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/oneshot.hpp"
#include "quorvantis/environment/error.hpp"

namespace quorvantis::environment::blocking {

inline constexpr std::string_view kBlockingTaskFailed = "blocking environment task failed: {}";

namespace detail {
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<EnvironmentResult<T>> {
  using type = T;
};

template <class F, class... Args>
auto guarded(F& fn, Args&&... args) -> std::invoke_result_t<F&, Args...> {
  using R = std::invoke_result_t<F&, Args...>;
  try {
    return fn(std::forward<Args>(args)...);
  } catch (const std::exception& error) {
    return R(std::unexpect, EnvironmentError::provider_failed(fmt::format(kBlockingTaskFailed, error.what())));
  } catch (...) {
    return R(std::unexpect, EnvironmentError::provider_failed(fmt::format(kBlockingTaskFailed, "unknown error")));
  }
}
}  // namespace detail

namespace detail {

// The coroutines behind `run` and `run_cancellable`, one per result type: the callers' bodies come
// type-erased, so each body is not compiled into a coroutine of its own.
template <class R>
boost::asio::awaitable<R> run_body(std::move_only_function<R()> body) {
  // No structured binding here: g++ 12 mishandles them in coroutine frames.
  auto channel = async::oneshot<R>();
  auto receiver = std::move(channel.second);
  std::optional<R> refused;
  try {
    async::shared_runtime().blocking().submit(
        [body = std::move(body), sender = std::move(channel.first)]() mutable { (void)sender.send(body()); });
  } catch (const std::exception& error) {
    refused.emplace(std::unexpect, EnvironmentError::provider_failed(fmt::format(kBlockingTaskFailed, error.what())));
  }
  if (refused) co_return std::move(*refused);
  auto received = co_await receiver.recv();
  if (!received) {
    co_return R(std::unexpect, EnvironmentError::provider_failed(fmt::format(kBlockingTaskFailed, "task lost")));
  }
  co_return std::move(*received);
}

template <class R>
boost::asio::awaitable<R> run_cancellable_body(std::shared_ptr<std::atomic<bool>> cancelled,
                                               std::move_only_function<R()> body) {
  // Destroyed with the awaiting frame: when the caller is dropped, the body learns it at once.
  struct Guard {
    std::shared_ptr<std::atomic<bool>> flag;
    bool finished = false;
    ~Guard() {
      if (!finished) flag->store(true);
    }
  } guard{std::move(cancelled)};
  auto result = co_await run_body<R>(std::move(body));
  guard.finished = true;
  co_return result;
}

}  // namespace detail

// `fn`: () -> EnvironmentResult<T>.
template <class F>
auto run(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  return detail::run_body<R>([fn = std::move(fn)]() mutable { return detail::guarded(fn); });
}

// `fn`: (const std::atomic<bool>& cancelled) -> EnvironmentResult<T>.
template <class F>
auto run_cancellable(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&, const std::atomic<bool>&>> {
  using R = std::invoke_result_t<F&, const std::atomic<bool>&>;
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  auto body = [cancelled, fn = std::move(fn)]() mutable { return detail::guarded(fn, std::as_const(*cancelled)); };
  return detail::run_cancellable_body<R>(std::move(cancelled), std::move(body));
}

}  // namespace quorvantis::environment::blocking
