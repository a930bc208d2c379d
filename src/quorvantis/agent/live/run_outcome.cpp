#include "quorvantis/agent/live/run_outcome.hpp"

namespace quorvantis::agent {

AgentStreamHandle AgentStreamHandle::with_optional_temporary_run_context(std::optional<RunContextRestore> restore,
                                                                         base::JsonObject context_metadata,
                                                                         base::JsonObject trace_metadata) && {
  if (restore) {
    temporary_run_context =
        TemporaryRunContext{std::move(*restore), std::move(context_metadata), std::move(trace_metadata)};
  }
  return std::move(*this);
}

std::expected<AgentLiveStreamResult, AgentStreamError> map_stream_join_result(
    async::TaskResult<AgentLiveStreamOutcome> outcome) {
  if (!outcome) {
    if (outcome.error().is_cancelled()) {
      return std::unexpected(AgentStreamError::interrupted(std::string(kStreamTaskCancelledReason)));
    }
    return std::unexpected(AgentStreamError::task_failed(outcome.error().display()));
  }
  auto& run = *outcome;
  if (run) return std::move(*run);
  if (run.error().kind() == runtime::AgentError::Kind::cancelled) {
    return std::unexpected(AgentStreamError::interrupted(run.error().text()));
  }
  return std::unexpected(AgentStreamError::agent(std::move(run.error())));
}

void apply_temporary_run_context(AgentLiveStreamResult& result, const std::optional<TemporaryRunContext>& temporary) {
  if (!temporary) return;
  auto& metadata = result.stream_result.result.state.metadata;
  if (!temporary->trace_metadata.empty()) {
    metadata.insert_or_assign(std::string(kTraceMetadataResultKey), base::Json(temporary->trace_metadata));
  }
  for (const auto& [key, value] : temporary->context_metadata) metadata.insert_or_assign(key, value);
  restore_context_overrides(result.context, temporary->restore);
}

void restore_temporary_state_context(context::ResumableState& state, const std::optional<RunContextRestore>& restore) {
  if (!restore) return;
  if (restore->metadata) restore_overridden_metadata(state.metadata, *restore->metadata);
  if (restore->tool_config) state.tool_config = *restore->tool_config;
  if (restore->security) state.security = restore->security->value_or(context::SecurityConfig{});
}

AgentStreamResult into_stream_result(AgentLiveStreamResult&& result) { return std::move(result.stream_result); }

}  // namespace quorvantis::agent
