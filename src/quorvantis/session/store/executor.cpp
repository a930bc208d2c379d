#include "quorvantis/session/store/executor.hpp"

#include <algorithm>

namespace quorvantis::session {

void StoredCheckpoints::record(context::AgentCheckpoint checkpoint) {
  const std::lock_guard lock(mutex_);
  const auto same_id = [&](const context::AgentCheckpoint& kept) { return kept.checkpoint_id == checkpoint.checkpoint_id; };
  if (std::ranges::none_of(checkpoints_, same_id)) checkpoints_.push_back(std::move(checkpoint));
}

std::vector<context::AgentCheckpoint> StoredCheckpoints::take(const core::RunId& run_id) {
  std::vector<context::AgentCheckpoint> all;
  {
    const std::lock_guard lock(mutex_);
    all.swap(checkpoints_);
  }
  std::vector<context::AgentCheckpoint> run;
  for (auto& checkpoint : all) {
    if (checkpoint.run_id == run_id) run.push_back(std::move(checkpoint));
  }
  std::ranges::stable_sort(run, {}, &context::AgentCheckpoint::run_step);
  return run;
}

void StoredCheckpoints::clear() {
  const std::lock_guard lock(mutex_);
  checkpoints_.clear();
}

boost::asio::awaitable<context::CheckpointResult> SessionStoreExecutor::checkpoint(
    context::AgentCheckpoint checkpoint) {
  std::optional<context::AgentCheckpoint> kept;
  if (stored_) kept = checkpoint;
  StoreResult<void> stored;
  if (lease_) {
    stored = co_await store_->commit_checkpoint_fenced(*lease_, std::move(checkpoint));
  } else {
    stored = co_await store_->commit_checkpoint(session_id_, std::move(checkpoint));
  }
  if (!stored) co_return std::unexpected(context::AgentExecutorError::from_error(stored.error()));
  if (kept) stored_->record(std::move(*kept));
  co_return context::CheckpointOutcome::proceed();
}

}  // namespace quorvantis::session
