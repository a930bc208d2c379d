// Ending a live run: joining its task (with a grace period for a run asked to stop) and packing what
// recording needs into a completion. Writing it back into a session is session/stream_finish.cpp's.

#include <array>

#include <boost/asio/this_coro.hpp>

#include "quorvantis/agent/live/run_outcome.hpp"
#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/context/state_export.hpp"

namespace quorvantis::agent {

namespace {

using LiveJoinResult = std::expected<AgentLiveStreamResult, AgentStreamError>;

// Whether the task ended within the grace period; the timer's wait is dropped either way.
asio::awaitable<bool> stream_task_ends_within(async::JoinHandle<AgentLiveStreamOutcome>& task,
                                             async::TimerSource& timers, async::Clock::duration grace) {
  auto timer = timers.timer_after(co_await asio::this_coro::executor, grace);
  std::array<async::Branch*, 2> branches{&task, timer.get()};
  co_await async::first_ready(branches);
  co_return task.is_finished();
}

// Takes the handle by value: the coroutine owns it however the caller's object is moved.
asio::awaitable<LiveJoinResult> join_live_stream(AgentStreamHandle handle) {
  const AgentControlHandle control = handle.control;
  const auto temporary = handle.temporary_run_context;
  if (control.cancel_requested() &&
      !co_await stream_task_ends_within(handle.task, *handle.timers, kStreamCancelGrace)) {
    handle.task.abort();
    // The run's destructors have run once its task reports the end; only then is it finished.
    co_await handle.task.ready();
    (void)handle.task.try_join();
    control.mark_finished();
    co_return std::unexpected(AgentStreamError::interrupted(control.interrupt_reason()));
  }
  auto outcome = co_await handle.task.join();
  auto mapped = map_stream_join_result(std::move(outcome));
  if (mapped) apply_temporary_run_context(*mapped, temporary);
  control.mark_finished();
  co_return mapped;
}

asio::awaitable<AgentStreamCompletion> complete_live_stream(AgentStreamHandle handle) {
  auto state = handle.state();
  auto temporary = handle.temporary_run_context;
  auto joined = co_await join_live_stream(std::move(handle));
  co_return co_await completion_of_joined_run(std::move(joined), std::move(state), std::move(temporary));
}

}  // namespace

asio::awaitable<AgentStreamCompletion> completion_of_joined_run(LiveJoinResult joined,
                                                                std::shared_ptr<LiveRunState> state,
                                                                std::optional<TemporaryRunContext> temporary) {
  if (joined) co_return AgentStreamCompletion{{}, std::move(*joined), {}, std::nullopt};
  // The task has ended, so nothing competes for the context or the record buffer any more.
  context::ResumableState final_state;
  {
    auto shared = co_await state->context.lock();
    final_state = context::export_full_state(*shared);
  }
  restore_temporary_state_context(final_state,
                                  temporary ? std::optional<RunContextRestore>(temporary->restore) : std::nullopt);
  co_return AgentStreamCompletion{std::move(final_state), std::nullopt, state->emitted_records(),
                                  std::move(joined.error())};
}

asio::awaitable<LiveJoinResult> AgentStreamHandle::join() && { return join_live_stream(std::move(*this)); }

asio::awaitable<AgentStreamCompletion> AgentStreamHandle::complete() && {
  return complete_live_stream(std::move(*this));
}

}  // namespace quorvantis::agent
