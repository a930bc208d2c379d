#pragma once
// What a finished durable live run leaves as evidence, derived without touching storage: the
// terminal code and marker of its outcome, the agent error a stream or store failure becomes, the
// stream cursors of its records, and the input parts it was started with.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/live/stream_error.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/lifecycle.hpp"
#include "quorvantis/runtime/definition/agent_error.hpp"
#include "quorvantis/runtime/vocabulary/agent_input.hpp"
#include "quorvantis/session/input.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/stream/display_message.hpp"
#include "quorvantis/stream/replay.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::agent::durable {

inline constexpr std::string_view kStreamRuntimeUnavailableCode = "stream_runtime_unavailable";
inline constexpr std::string_view kAgentCancelledCode = "agent_cancelled";
inline constexpr std::string_view kStreamWorkerFailedCode = "stream_worker_failed";
inline constexpr std::string_view kAgentFailedCode = "agent_failed";
inline constexpr std::string_view kAgentFailedMessage = "agent run failed";
inline constexpr std::string_view kAgentRunCancelledReason = "agent run cancelled";
// The failure of a live run that ended with neither a result nor an error.
inline constexpr std::string_view kStreamCompletedWithoutResult = "stream completed without result";

// The error a live run ended with; the one above when it left neither a result nor an error.
AgentStreamError stream_error_of(const AgentStreamCompletion& completion);

// The marker that closes a run's stream; none while the run has not ended (waiting included).
std::optional<stream::StreamTerminalMarker> terminal_marker(core::RunLifecycle lifecycle);

// The code of the failure (the agent error's kind string, or the stream's own) and its public message.
session::RunTerminalError terminal_error_from_stream(const AgentStreamError& error);
// An agent failure unchanged; any other stream failure as an executor error carrying its text.
runtime::AgentError agent_error_from_stream(const AgentStreamError& error);
runtime::AgentError agent_error_from_session_store(const session::SessionStoreError& error);
// A durable runtime's error as a run's: the run's own (an agent error, or a stream failure as
// above), else the failure to record the run as an executor error carrying its text.
runtime::AgentError agent_error_from_durability(const AgentDurabilityError& error);
// An interrupt, or an agent error of the cancelled kind: the run ends cancelled, not failed.
bool is_cancellation(const AgentStreamError& error);
// Why a failed live run counts as cancelled, as its terminal records say.
std::string live_stream_cancellation_reason(const AgentStreamError& error);

std::expected<session::RunTerminalProjection, AgentDurabilityError> terminal_projection_from_record(
    const session::RunRecord& record);

// One cursor per non-empty family, at the highest sequence of its list, in the order raw runtime,
// display, replay event; scoped to the run.
std::vector<session::StreamCursorRef> stream_cursors_for_evidence(std::string_view run_id,
                                                                  std::span<const stream::AgentStreamRecord> records,
                                                                  std::span<const stream::DisplayMessage> messages,
                                                                  std::span<const stream::ReplayEvent> events,
                                                                  const base::Clock& clock = *base::system_clock());

// Numbers the messages by their position, from 0.
void resequence_display_messages(std::vector<stream::DisplayMessage>& messages);

std::vector<session::InputPart> input_parts_from_agent_input(const runtime::AgentInput& input);

}  // namespace quorvantis::agent::durable
