#pragma once
// Runs an awaitable on the shared runtime and blocks the calling thread until it ends: for tests and
// for synchronous entry points. Never call it from a runtime thread.

#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "quorvantis/async/runtime.hpp"

namespace quorvantis::async {

// The body runs on a strand of its own, like a spawned task: the branches of a race inside it then
// complete and cancel one another in turn, never from two threads at once.
template <typename T>
T block_on(boost::asio::awaitable<T> body) {
  return boost::asio::co_spawn(boost::asio::make_strand(shared_runtime().executor()), std::move(body),
                               boost::asio::use_future)
      .get();
}

// Runs an awaitable on a private single-threaded context until it ends: for tests whose steps must
// not interleave with other threads.
template <typename T>
T run_local(boost::asio::awaitable<T> body) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, std::move(body), boost::asio::use_future);
  context.run();
  return future.get();
}

}  // namespace quorvantis::async
