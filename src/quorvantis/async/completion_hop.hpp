#pragma once
// A spawned coroutine that ends without ever leaving its thread has Asio queue its completion, so
// that a caller is never resumed on the stack of the call that started it: a round through the
// executor's queue, and on a shared runtime the wake-up of another worker. Where the completion
// handler can run on that stack (it resumes an awaiting coroutine, or does nothing), the spawned
// body goes through `run_then_hop`: one hop through the executor, which completes at once on the
// thread that runs it, counts as having left the thread, and the completion goes straight to the
// handler.

#include <boost/asio/awaitable.hpp>

namespace quorvantis::async {

// Runs `body`, then hops, except when the coroutine was cancelled (the hop would throw) or when too
// many completions handed over this way are nested on this thread's stack: then the completion is
// queued and the stack unwinds.
boost::asio::awaitable<void> run_then_hop(boost::asio::awaitable<void> body);

// Held by a completion handler while it resumes its caller: it counts toward that nesting bound.
class NestedCompletion {
 public:
  NestedCompletion();
  ~NestedCompletion();
  NestedCompletion(const NestedCompletion&) = delete;
  NestedCompletion& operator=(const NestedCompletion&) = delete;
};

}  // namespace quorvantis::async
