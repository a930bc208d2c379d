#include "quorvantis/agent/session/stream_finish.hpp"

#include <string>
#include <utility>

#include "quorvantis/context/state_export.hpp"

namespace quorvantis::agent {

using LiveJoinResult = std::expected<AgentLiveStreamResult, AgentStreamError>;

asio::awaitable<LiveJoinResult> finish_into_session(AgentStreamHandle handle, AgentSession& session) {
  co_return finish_completion_into_session(co_await std::move(handle).complete(), session);
}

LiveJoinResult finish_completion_into_session(AgentStreamCompletion completion, AgentSession& session) {
  if (completion.live_result) {
    session.take_run(completion.live_result->context, completion.live_result->stream_result.result);
    return std::move(*completion.live_result);
  }
  session.replace_context(context::from_state(std::move(completion.final_state)));
  if (completion.error) return std::unexpected(std::move(*completion.error));
  return std::unexpected(AgentStreamError::task_failed(std::string(kStreamCompletedWithoutOutcome)));
}

}  // namespace quorvantis::agent
