#pragma once
// What joining a live run gives: the task's outcome mapped to a result with the final context or
// to an `AgentStreamError`, and the undoing of the run's per-run overrides on what it hands back.

#include <optional>
#include <string_view>

#include "quorvantis/agent/live/run_options.hpp"
#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/agent/live/stream_error.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/context/resumable_state.hpp"

namespace quorvantis::agent {

// The result metadata key under which a run's trace metadata is reported.
inline constexpr std::string_view kTraceMetadataResultKey = "quorvantis.trace_metadata";
inline constexpr std::string_view kStreamTaskCancelledReason = "agent stream task was cancelled";

// Cancellation becomes `interrupted` with its reason, another agent error `agent`, an escaping
// exception `task_failed` and an aborted task `interrupted`.
std::expected<AgentLiveStreamResult, AgentStreamError> map_stream_join_result(
    async::TaskResult<AgentLiveStreamOutcome> outcome);

// Reports the trace and context metadata on the result and puts the overridden parts of the final
// context back; nothing without a temporary run context.
void apply_temporary_run_context(AgentLiveStreamResult& result, const std::optional<TemporaryRunContext>& temporary);

// The same restore on a state exported from the run's final context.
void restore_temporary_state_context(context::ResumableState& state, const std::optional<RunContextRestore>& restore);

// The stream result alone.
AgentStreamResult into_stream_result(AgentLiveStreamResult&& result);

}  // namespace quorvantis::agent
