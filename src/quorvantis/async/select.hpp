#pragma once
// "First of several": wait until one of several branches is ready, without consuming or cancelling
// any of them. Each wake-up looks at the branches from a randomly chosen one onwards, wrapping
// around, so no branch starves another; the caller then takes the ready branch's value itself.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/system/error_code.hpp>

namespace quorvantis::async {

namespace detail {
class Race;
}  // namespace detail

// The completion handler of one branch's wait inside `first_ready`: it runs on the waiting coroutine's
// executor and is cancelled once another branch has woken first. The error code is not looked at:
// `first_ready` looks at every branch again.
class ReadyHandler {
 public:
  using executor_type = boost::asio::any_io_executor;
  using cancellation_slot_type = boost::asio::cancellation_slot;

  ReadyHandler(std::shared_ptr<detail::Race> race, std::size_t index) : race_(std::move(race)), index_(index) {}

  executor_type get_executor() const noexcept;
  cancellation_slot_type get_cancellation_slot() const noexcept;
  void operator()(boost::system::error_code);

 private:
  std::shared_ptr<detail::Race> race_;
  std::size_t index_;
};

// Something `first_ready` can look at and wait on. Waiting must not consume anything and must be
// cancellable: the waits of the branches that did not fire are cancelled, and that loses nothing.
class Branch {
 public:
  virtual ~Branch() = default;
  virtual bool is_ready() = 0;
  // A cancelled wait throws, as any cancelled operation does.
  virtual boost::asio::awaitable<void> ready() = 0;

  // What `first_ready` races when it waits on several branches: the handler is called once the branch
  // may be ready, or with operation_aborted once the wait is cancelled, but never from within this call.
  // Every wait but the first is cancelled, so this is a plain handler: neither a coroutine nor an
  // exception each.
  virtual void async_wait_ready(ReadyHandler handler) = 0;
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
