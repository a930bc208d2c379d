// Where the road of every durable live run of a runtime ends: the live stream is completed, the
// session brought up to date, and the outcome recorded as a result or as a failure.
#include <utility>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/session_binding.hpp"
#include "quorvantis/agent/live/run_outcome.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/context/executor.hpp"

namespace quorvantis::agent::durable {

namespace {

AgentStreamError stream_error_of(const AgentStreamCompletion& completion) {
  return completion.error.value_or(AgentStreamError::task_failed(std::string(kStreamCompletedWithoutResult)));
}

}  // namespace

void AgentRuntime::take_live_result(const AgentLiveStreamResult& live) {
  core_->session.replace_context(live.context);
  core_->session.record_result(live.stream_result.result);
}

boost::asio::awaitable<std::expected<AgentLiveStreamResult, AgentDurabilityError>> AgentRuntime::finish_stream(
    AgentStreamHandle handle, runtime::AgentInput input) {
  auto pending_before = core_->session.pending_hitl_tool_returns();
  // Only a failure's completion is read for its final state and records.
  auto completion = co_await std::move(handle).complete(CompletionCopies::dropped);
  co_return co_await finish_stream_completion(std::move(completion), std::move(pending_before), std::move(input));
}

boost::asio::awaitable<std::expected<AgentLiveStreamResult, AgentDurabilityError>>
AgentRuntime::finish_stream_completion(AgentStreamCompletion completion,
                                       std::vector<model::ToolReturnPart> pending_before, runtime::AgentInput input) {
  // The session takes what the run did before anything is recorded: a run that ran its tools is
  // not lost to the session when the store cannot be reached.
  if (completion.live_result) {
    take_live_result(*completion.live_result);
  } else if (core_->durability) {
    restore_context_after_failure(completion, pending_before);
  }
  if (auto ensured = co_await ensure_durable_session(*this); !ensured)
    co_return std::unexpected(AgentDurabilityError::agent(std::move(ensured.error())));

  if (completion.live_result) {
    auto stream_result = into_stream_result(std::move(*completion.live_result));
    if (auto persisted = co_await persist_stream_result(input, stream_result); !persisted)
      co_return std::unexpected(AgentDurabilityError::agent(std::move(persisted.error())));
    co_return AgentLiveStreamResult{core_->session.context(), std::move(stream_result)};
  }
  if (auto recorded = co_await record_stream_failure(input, completion); !recorded)
    co_return base::forward_error(std::move(recorded));
  co_return std::unexpected(AgentDurabilityError::stream(stream_error_of(completion)));
}

boost::asio::awaitable<std::expected<AgentStreamResult, runtime::AgentError>> AgentRuntime::complete_durable_stream(
    AgentStreamHandle handle, runtime::AgentInput input) {
  auto pending_before = core_->session.pending_hitl_tool_returns();
  // Only a failure's completion is read for its final state and records.
  auto completion = co_await std::move(handle).complete(CompletionCopies::dropped);
  co_return co_await complete_durable_completion(std::move(completion), std::move(pending_before), std::move(input));
}

boost::asio::awaitable<std::expected<AgentStreamResult, runtime::AgentError>>
AgentRuntime::complete_durable_completion(AgentStreamCompletion completion,
                                          std::vector<model::ToolReturnPart> pending_before,
                                          runtime::AgentInput input) {
  if (completion.live_result) {
    take_live_result(*completion.live_result);
    auto stream_result = into_stream_result(std::move(*completion.live_result));
    if (auto persisted = co_await persist_stream_result(input, stream_result); !persisted)
      co_return base::forward_error(std::move(persisted));
    co_return stream_result;
  }
  if (auto recorded = co_await persist_stream_failure(input, completion, pending_before); !recorded)
    co_return std::unexpected(runtime::AgentError::executor(context::AgentExecutorError::from_error(recorded.error())));
  co_return std::unexpected(agent_error_from_stream(stream_error_of(completion)));
}

}  // namespace quorvantis::agent::durable
