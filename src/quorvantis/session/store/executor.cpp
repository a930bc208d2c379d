#include "quorvantis/session/store/executor.hpp"

namespace quorvantis::session {

boost::asio::awaitable<context::CheckpointResult> SessionStoreExecutor::checkpoint(
    context::AgentCheckpoint checkpoint) {
  if (watch_) watch_(checkpoint.run_id);
  StoreResult<void> stored;
  if (lease_) {
    stored = co_await store_->commit_checkpoint_fenced(*lease_, std::move(checkpoint));
  } else {
    stored = co_await store_->commit_checkpoint(session_id_, std::move(checkpoint));
  }
  if (!stored) co_return std::unexpected(context::AgentExecutorError::from_error(stored.error()));
  co_return context::CheckpointOutcome::proceed();
}

}  // namespace quorvantis::session
