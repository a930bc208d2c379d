// Where the road of every live run of a runtime's session ends: the session is brought up to date,
// and, when durable, the outcome recorded as a result or as a failure.
#include <utility>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/session_binding.hpp"
#include "quorvantis/agent/live/run_outcome.hpp"
#include "quorvantis/base/expected.hpp"

namespace quorvantis::agent::durable {

namespace {

AgentStreamError stream_error_of(const AgentStreamCompletion& completion) {
  return completion.error.value_or(AgentStreamError::task_failed(std::string(kStreamCompletedWithoutResult)));
}

}  // namespace

std::vector<model::ToolReturnPart> AgentRuntime::pending_before_run() const {
  if (!core_->durability) return {};
  return core_->session.pending_hitl_tool_returns();
}

boost::asio::awaitable<std::expected<AgentRuntime::RecordedRun, AgentDurabilityError>> AgentRuntime::record_run(
    AgentStreamCompletion completion, std::vector<model::ToolReturnPart> pending_before, runtime::AgentInput input,
    SessionRecord record, std::optional<WaitingRunClose> closes) {
  // The session takes what the run did before anything is recorded: a run that ran its tools is
  // not lost to the session when the store cannot be reached.
  if (auto& live = completion.live_result) {
    core_->session.take_run(std::move(live->context), live->stream_result.result);
  } else if (core_->durability) {
    restore_context_after_failure(completion, pending_before);
  }
  if (record == SessionRecord::to_ensure) {
    if (auto ensured = co_await ensure_durable_session(*this); !ensured)
      co_return std::unexpected(AgentDurabilityError::agent(std::move(ensured.error())));
  }
  std::optional<core::RunId> restore_from;
  std::optional<session::RelatedRunUpdate> related;
  if (closes) {
    restore_from = closes->run_id;
    related = closes->update(completion);
  }
  if (completion.live_result) {
    auto stream_result = into_stream_result(std::move(*completion.live_result));
    auto persisting = persist_stream_result(input, stream_result, std::move(restore_from), std::move(related));
    if (auto persisted = co_await std::move(persisting); !persisted)
      co_return std::unexpected(AgentDurabilityError::agent(std::move(persisted.error())));
    co_return RecordedRun(std::move(stream_result));
  }
  auto recording = record_stream_failure(input, completion, std::move(restore_from), std::move(related));
  if (auto recorded = co_await std::move(recording); !recorded) co_return base::forward_error(std::move(recorded));
  co_return RecordedRun(std::unexpected(stream_error_of(completion)));
}

boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> AgentRuntime::finish_run(
    AgentStreamCompletion completion, std::vector<model::ToolReturnPart> pending_before, runtime::AgentInput input,
    SessionRecord record) {
  auto recording = record_run(std::move(completion), std::move(pending_before), std::move(input), record);
  auto recorded = co_await std::move(recording);
  if (!recorded) co_return base::forward_error(std::move(recorded));
  if (!*recorded) co_return std::unexpected(AgentDurabilityError::stream(std::move(recorded->error())));
  co_return std::move(**recorded);
}

boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> AgentRuntime::finish_handle(
    AgentStreamHandle handle, runtime::AgentInput input, SessionRecord record) {
  auto pending_before = pending_before_run();
  auto completion = co_await std::move(handle).complete();
  co_return co_await finish_run(std::move(completion), std::move(pending_before), std::move(input), record);
}

boost::asio::awaitable<std::expected<AgentLiveStreamResult, AgentDurabilityError>> AgentRuntime::finish_stream(
    AgentStreamHandle handle, runtime::AgentInput input) {
  auto finished = co_await finish_handle(std::move(handle), std::move(input), SessionRecord::to_ensure);
  if (!finished) co_return base::forward_error(std::move(finished));
  co_return AgentLiveStreamResult{core_->session.context(), std::move(*finished)};
}

boost::asio::awaitable<std::expected<AgentStreamResult, runtime::AgentError>> AgentRuntime::complete_durable_stream(
    AgentStreamHandle handle, runtime::AgentInput input) {
  auto finished = co_await finish_handle(std::move(handle), std::move(input), SessionRecord::ensured);
  if (!finished) co_return std::unexpected(agent_error_from_durability(finished.error()));
  co_return std::move(*finished);
}

}  // namespace quorvantis::agent::durable
