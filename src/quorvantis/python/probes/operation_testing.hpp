#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// How the probes that run one operation of an adapter over a Python object drive it: to its end,
// abandoned when a timer fires first, or dropped before it ever runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/python/future_error.hpp"

namespace quorvantis::python::testing {

using ProbeResult = std::expected<base::Json, PyFutureError>;

// {"ok": result} or {"error": describe_error(error)}; "abandoned" when the timer won the race. The
// holder of the adapter is let go before the answer.
template <class Error, class Describe>
boost::asio::awaitable<ProbeResult> run_probe_operation(std::shared_ptr<void> holder,
                                                        boost::asio::awaitable<std::expected<base::Json, Error>> operation,
                                                        std::optional<std::uint64_t> abandon_after_ms,
                                                        Describe describe_error) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<std::expected<base::Json, Error>> result;
  if (!abandon_after_ms) {
    result = co_await std::move(operation);
  } else {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::milliseconds(*abandon_after_ms));
    auto first = co_await (std::move(operation) || timer.async_wait(boost::asio::use_awaitable));
    if (first.index() == 1) co_return base::Json("abandoned");
    result = std::move(std::get<0>(first));
  }
  holder.reset();
  if (*result) co_return base::Json{{"ok", std::move(**result)}};
  co_return base::Json{{"error", describe_error(result->error())}};
}

// Dropped before it first runs: the operation's frame is destroyed unstarted.
template <class Error>
boost::asio::awaitable<ProbeResult> drop_probe_operation(std::shared_ptr<void> holder,
                                                         boost::asio::awaitable<std::expected<base::Json, Error>> operation) {
  { auto dropped = std::move(operation); }
  holder.reset();
  co_return base::Json("dropped");
}

}  // namespace quorvantis::python::testing
