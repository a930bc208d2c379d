#include "quorvantis/agent/subagent/supervisor/finalizer.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "quorvantis/async/task.hpp"

namespace quorvantis::agent::subagent::supervisor {

namespace asio = boost::asio;

FinalizerCompletionGuard::~FinalizerCompletionGuard() {
  const auto supervisor = supervisor_.lock();
  if (!supervisor) return;
  std::optional<async::AbortHandle> released;
  supervisor->with_state([&](BackgroundSubagentState& state) {
    if (auto node = state.finalizers.extract(attempt_id_)) released = std::move(node.mapped());
  });
  released.reset();
  supervisor->changed().raise();
}

std::expected<void, BackgroundSubagentError> spawn_finalizer(std::shared_ptr<BackgroundSubagentSupervisor> supervisor,
                                                             core::SubagentAttemptId attempt_id,
                                                             asio::awaitable<void> run) {
  using Kind = BackgroundSubagentError::Kind;
  // The registration is reserved in one locked step, so a second finalizer is refused at once; a
  // refused run is dropped unstarted, after the lock.
  auto reserved = supervisor->with_state([&](BackgroundSubagentState& state) -> std::expected<void, BackgroundSubagentError> {
    if (state.shutting_down) return std::unexpected(BackgroundSubagentError(Kind::shutting_down));
    if (!state.active.contains(attempt_id)) return std::unexpected(BackgroundSubagentError(Kind::attempt_not_found));
    if (state.finalizers.contains(attempt_id)) return std::unexpected(BackgroundSubagentError(Kind::conversation_active));
    state.finalizers.emplace(attempt_id, async::AbortHandle());
    return {};
  });
  if (!reserved) return reserved;

  auto [start, started] = async::oneshot<FinalizerStart>();
  FinalizerCompletionGuard guard(attempt_id, supervisor);
  // Spawned outside the state lock: a task the runtime dropped at once would run its guard's end
  // step, which takes that lock, right here.
  auto task = async::spawn(run_finalizer(std::move(guard), std::move(started), supervisor, attempt_id, std::move(run)));
  supervisor->with_state([&](BackgroundSubagentState& state) {
    if (auto found = state.finalizers.find(attempt_id); found != state.finalizers.end()) {
      found->second = task.abort_handle();
    }
  });
  // Only now may the task get to its body, whose end always finds its registration.
  (void)start.send(FinalizerStart{});
  return {};
}

asio::awaitable<void> run_finalizer(FinalizerCompletionGuard guard, async::OneshotReceiver<FinalizerStart> start,
                                    std::weak_ptr<BackgroundSubagentSupervisor> supervisor,
                                    core::SubagentAttemptId attempt_id, asio::awaitable<void> run) {
  auto signal = co_await start.recv();
  if (!signal) co_return;
  std::exception_ptr escaped;
  try {
    co_await std::move(run);
  } catch (...) {
    escaped = std::current_exception();
  }
  if (!escaped) co_return;
  // An aborted task unwinds through here: that is no failure of the run.
  const auto cancellation = (co_await asio::this_coro::cancellation_state).cancelled();
  if (cancellation != asio::cancellation_type::none) std::rethrow_exception(escaped);

  const auto owner = supervisor.lock();
  if (!owner) co_return;
  std::optional<std::string> no_result;
  std::optional<std::string> error{std::string(kFinalizerPanicError)};
  auto recorded = co_await owner->record_terminal_with_retry(attempt_id, BackgroundSubagentExecutionStatus::failed,
                                                              no_result, error);
  if (recorded) owner->queue_result_message(attempt_id, *recorded);
  (void)guard;
}

}  // namespace quorvantis::agent::subagent::supervisor
