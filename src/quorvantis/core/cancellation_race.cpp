#include "quorvantis/core/cancellation_race.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/async/completion_hop.hpp"
#include "quorvantis/async/event.hpp"

namespace quorvantis::core {

void unwind_cancelled_wait() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

namespace {

namespace asio = boost::asio;

// What one race shares with the callbacks it leaves behind; all of them run on the race's executor.
struct Race {
  asio::cancellation_signal operation;
  // Once set, the operation's slot may hold a handler of an operation that has ended.
  bool operation_done = false;

  void cancel_operation(asio::cancellation_type type) {
    if (!operation_done) operation.emit(type);
  }
};

}  // namespace

// The operation runs as one spawned coroutine; the token is watched by a plain callback, let go
// when the race ends. Cancellation reaching the race, and the token firing, both go to the
// operation's own signal.
boost::asio::awaitable<bool> race_cancellation(CancellationToken token, boost::asio::awaitable<void> operation) {
  if (token.is_cancelled()) co_return false;
  const auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  auto& event = static_cast<async::Event&>(token.branch());
  async::Event::Watch watch;
  // The race resumes through an awaiting coroutine, so the operation may hand its completion over on
  // this stack (completion_hop.hpp). The spawn comes last: the operation may then complete, and this
  // frame go on, before it returns.
  auto initiate = [&](auto handler) {
    watch = event.watch(asio::bind_executor(
        executor, [race](boost::system::error_code) { race->cancel_operation(asio::cancellation_type::terminal); }));
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) {
      outer.assign([race](asio::cancellation_type type) { race->cancel_operation(type); });
    }
    auto slot = race->operation.slot();
    asio::co_spawn(executor, async::run_then_hop(std::move(operation)),
                   asio::bind_cancellation_slot(slot, [race = std::move(race), handler = std::move(handler)](
                                                          std::exception_ptr error) mutable {
                     race->operation_done = true;
                     const async::NestedCompletion nested;
                     std::move(handler)(std::move(error));
                   }));
  };
  auto completion = asio::as_tuple(asio::use_awaitable);
  auto completed = co_await asio::async_initiate<decltype(completion), void(std::exception_ptr)>(initiate, completion);
  std::exception_ptr error = std::get<0>(std::move(completed));
  // A wake-up already on its way finds the operation done.
  event.unwatch(watch);
  if (token.is_cancelled()) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace quorvantis::core
