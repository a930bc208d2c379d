#include "quorvantis/async/completion_hop.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvantis::async {

namespace {

namespace asio = boost::asio;

// A chain of spawns that end at once nests one completion per spawn on the stack.
constexpr int kMaxNestedCompletions = 16;
thread_local int nested_completions = 0;

}  // namespace

NestedCompletion::NestedCompletion() { ++nested_completions; }
NestedCompletion::~NestedCompletion() { --nested_completions; }

asio::awaitable<void> run_then_hop(asio::awaitable<void> body) {
  co_await std::move(body);
  if (nested_completions >= kMaxNestedCompletions) co_return;
  // Named locals: GCC 12 can destroy a temporary of a co_await expression twice.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  auto hop = asio::dispatch(asio::use_awaitable);
  co_await std::move(hop);
}

}  // namespace quorvantis::async
