#pragma once
// Cancellable waits on the current executor's timer.

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace quorvantis::async {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);
boost::asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);

}  // namespace quorvantis::async
