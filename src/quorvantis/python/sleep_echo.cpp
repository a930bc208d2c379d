#include "quorvantis/async/sleep.hpp"
#include "quorvantis/python/sleep_echo.hpp"

#include <chrono>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

// Far-off delays saturate at the clock's end instead of overflowing it.
Clock::time_point deadline_after(std::uint64_t delay_ms) {
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (delay_ms >= static_cast<std::uint64_t>(room.count())) return Clock::time_point::max();
  return now + std::chrono::milliseconds(delay_ms);
}

asio::awaitable<std::expected<base::Json, PyFutureError>> echo_after(base::Json value, std::uint64_t delay_ms) {
  if (delay_ms > 0) {
    co_await async::sleep_until(deadline_after(delay_ms));
  }
  co_return value;
}

// Conversion failures keep their own class and message and name the argument in a note.
constexpr auto kSleepEcho = signature("sleep_echo", arg<Ref>("value"), arg<std::uint64_t>("delay_ms", 0)).noting_failures();

Ref sleep_echo(Call call, Ref value, std::uint64_t delay_ms) {
  auto json = conversion::py_to_json(call.state, value.get());
  if (!json) return nullptr;
  return Ref::steal(bridge::spawn_py_future(
      call.state, [json = std::move(*json), delay_ms]() mutable { return echo_after(std::move(json), delay_ms); },
      [](base::Json&& echoed) { return conversion::json_to_py(echoed); }));
}

}  // namespace

Ref create_sleep_echo(PyObject* module) {
  return make_function(function<kSleepEcho, sleep_echo>("Sleep on the shared runtime, then return the value as JSON."),
                       module);
}

}  // namespace quorvantis::python
