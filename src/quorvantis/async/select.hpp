#pragma once
// "First of several": wait until one of several branches is ready, without consuming or cancelling
// any of them. Each wake-up looks at the branches from a randomly chosen one onwards, wrapping
// around, so no branch starves another; the caller then takes the ready branch's value itself.

#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

namespace quorvantis::async {

// Something `first_ready` can look at and wait on. Waiting must not consume anything and must be
// cancellable: the waits of the branches that did not fire are cancelled, and that loses nothing.
class Branch {
 public:
  virtual ~Branch() = default;
  virtual bool is_ready() = 0;
  // A cancelled wait throws, as any cancelled operation does.
  virtual boost::asio::awaitable<void> ready() = 0;
  // What `first_ready` waits on: a cancelled wait returns instead. Every wait but the first is
  // cancelled, and an exception each would cost more than the wait.
  virtual boost::asio::awaitable<void> ready_or_cancelled() = 0;
};

// Where the start branch of each look comes from; tests inject a fixed sequence.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A value in [0, bound); bound > 0.
  virtual std::size_t below(std::size_t bound) = 0;
};

// A per-thread pseudo-random source.
RandomSource& thread_random();

// The index of a ready branch. Null entries are switched-off branches; with none switched on the
// result is empty at once.
boost::asio::awaitable<std::optional<std::size_t>> first_ready(std::span<Branch* const> branches,
                                                              RandomSource& random = thread_random());

}  // namespace quorvantis::async
