#include "quorvantis/agent/durable/evidence.hpp"

#include <algorithm>
#include <ranges>

#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/context/executor.hpp"

namespace quorvantis::agent::durable {

std::optional<stream::StreamTerminalMarker> terminal_marker(core::RunLifecycle lifecycle) {
  switch (lifecycle) {
    case core::RunLifecycle::completed:
      return stream::RunCompletedMarker{};
    case core::RunLifecycle::failed:
      return stream::RunFailedMarker{.code = std::string(kAgentFailedCode), .message = std::string(kAgentFailedMessage)};
    case core::RunLifecycle::cancelled:
      return stream::RunCancelledMarker{.reason = std::string(kAgentRunCancelledReason)};
    case core::RunLifecycle::starting:
    case core::RunLifecycle::running:
    case core::RunLifecycle::waiting:
      return std::nullopt;
  }
  return std::nullopt;
}

session::RunTerminalError terminal_error_from_stream(const AgentStreamError& error) {
  const auto code = [&]() -> std::string_view {
    switch (error.kind()) {
      case AgentStreamError::Kind::runtime_unavailable:
        return kStreamRuntimeUnavailableCode;
      case AgentStreamError::Kind::interrupted:
        return kAgentCancelledCode;
      case AgentStreamError::Kind::task_failed:
        return kStreamWorkerFailedCode;
      case AgentStreamError::Kind::agent:
        break;
    }
    const auto& agent_error = *error.agent_error();
    if (agent_error.kind() == runtime::AgentError::Kind::cancelled) return kAgentCancelledCode;
    return runtime::agent_error_kind(agent_error);
  }();
  return session::RunTerminalError{.code = std::string(code), .message = error.public_message()};
}

runtime::AgentError agent_error_from_stream(const AgentStreamError& error) {
  if (const auto* agent_error = error.agent_error()) return *agent_error;
  return runtime::AgentError::executor(context::AgentExecutorError::from_error(error));
}

runtime::AgentError agent_error_from_session_store(const session::SessionStoreError& error) {
  return runtime::AgentError::executor(context::AgentExecutorError::from_error(error));
}

runtime::AgentError agent_error_from_durability(const AgentDurabilityError& error) {
  if (const auto* agent_error = error.agent_error()) return *agent_error;
  if (const auto* stream_error = error.stream_error()) return agent_error_from_stream(*stream_error);
  return runtime::AgentError::executor(context::AgentExecutorError::from_error(error));
}

AgentStreamError stream_error_of(const AgentStreamCompletion& completion) {
  return completion.error.value_or(AgentStreamError::task_failed(std::string(kStreamCompletedWithoutResult)));
}

bool is_cancellation(const AgentStreamError& error) {
  return error.kind() == AgentStreamError::Kind::interrupted ||
         (error.agent_error() && error.agent_error()->kind() == runtime::AgentError::Kind::cancelled);
}

std::string live_stream_cancellation_reason(const AgentStreamError& error) {
  return is_cancellation(error) ? std::string(kAgentRunCancelledReason) : error.public_message();
}

std::expected<session::RunTerminalProjection, AgentDurabilityError> terminal_projection_from_record(
    const session::RunRecord& record) {
  if (auto projection = record.terminal_projection()) return *std::move(projection);
  return std::unexpected(AgentDurabilityError::invalid_continuation_evidence(
      "run " + record.run_id.str() + " has no terminal projection"));
}

namespace {

// The cursor at the highest sequence of `items`; none for an empty list.
template <class Item>
void add_evidence_cursor(std::vector<session::StreamCursorRef>& cursors, stream::ReplayCursorFamily family,
                         const stream::ReplayScope& scope, std::span<const Item> items, const base::Clock& clock) {
  if (items.empty()) return;
  const auto highest = std::ranges::max(items | std::views::transform(&Item::sequence));
  cursors.push_back(session::StreamCursorRef::create(
      stream::ReplayCursor{.family = family, .scope = scope, .sequence = highest, .backend_cursor = std::nullopt},
      clock));
}

}  // namespace

std::vector<session::StreamCursorRef> stream_cursors_for_evidence(std::string_view run_id,
                                                                  std::span<const stream::AgentStreamRecord> records,
                                                                  std::span<const stream::DisplayMessage> messages,
                                                                  std::span<const stream::ReplayEvent> events,
                                                                  const base::Clock& clock) {
  const auto scope = stream::run_scope(run_id);
  std::vector<session::StreamCursorRef> cursors;
  add_evidence_cursor(cursors, stream::ReplayCursorFamily::raw_runtime, scope, records, clock);
  add_evidence_cursor(cursors, stream::ReplayCursorFamily::display, scope, messages, clock);
  add_evidence_cursor(cursors, stream::ReplayCursorFamily::replay_event, scope, events, clock);
  return cursors;
}

void resequence_display_messages(std::vector<stream::DisplayMessage>& messages) {
  for (std::uint64_t position = 0; auto& message : messages) message.sequence = position++;
}

std::vector<session::InputPart> input_parts_from_agent_input(const runtime::AgentInput& input) {
  std::vector<session::InputPart> parts;
  parts.reserve(input.parts.size());
  for (const auto& part : input.parts) parts.push_back(session::input_part_from_content(part));
  return parts;
}

}  // namespace quorvantis::agent::durable
