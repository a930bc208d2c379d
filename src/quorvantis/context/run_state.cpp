#include "quorvantis/context/run_state.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/saturating.hpp"
#include "quorvantis/context/durable_projection.hpp"
#include "quorvantis/base/record_codec.hpp"


namespace quorvantis::context {

void AgentRunState::apply_model_response(base::Box<model::ModelResponse> response, const base::Clock& clock) {
  // Written through only when something is missing: a stamped response stays shared.
  const auto& given = std::as_const(response);
  if (!given->run_id) response->run_id = run_id;
  if (!given->conversation_id) response->conversation_id = conversation_id;
  if (!given->timestamp) response->timestamp = clock.now();
  const model::ModelResponse& landed = *std::as_const(response);
  usage::add_saturating(usage, landed.usage);
  message_history.emplace_back(landed);
  latest_response = base::OptionalBox<model::ModelResponse>(response);
}

void AgentRunState::replace_latest_response(model::ModelResponse response) {
  if (!message_history.empty() && std::holds_alternative<model::ModelResponse>(message_history.back())) {
    message_history.mutate().back() = response;
  }
  latest_response = std::move(response);
}

namespace {

// The member as it stands when it is a JSON string (also when empty); absent otherwise.
std::optional<std::string> string_member(const base::JsonObject& metadata, std::string_view key) {
  const auto found = metadata.find(key);
  if (found == metadata.end() || !found->second.is_string()) return std::nullopt;
  return found->second.get<std::string>();
}

}  // namespace

AgentResumeEvidence AgentResumeEvidence::create(core::AgentExecutionNode node, const AgentRunState& state) {
  AgentResumeEvidence evidence;
  evidence.node = node;
  evidence.status = state.status;
  evidence.run_step = state.run_step;
  evidence.usage = state.usage;
  evidence.cursor.model_request_attempt = state.run_step;
  if (!state.pending_tool_calls.empty()) {
    evidence.cursor.tool_call_batch_id = fmt::format("{}{}", kToolBatchPrefix, state.run_step);
  }
  evidence.cursor.output_validation_attempt = 0;
  evidence.cursor.message_cursor = state.message_history.size();
  evidence.context_revision = string_member(state.metadata, kContextRevisionKey);
  evidence.environment_ref = string_member(state.metadata, kEnvironmentRefKey);
  evidence.pending_approval_count = state.pending_approval_tool_returns.size();
  evidence.deferred_tool_count = state.deferred_tool_returns.size();
  return evidence;
}

AgentCheckpoint AgentCheckpoint::create(core::AgentExecutionNode node, const AgentRunState& state) {
  AgentCheckpoint checkpoint;
  checkpoint.state = project_run_state(state);
  checkpoint.checkpoint_id = core::CheckpointId::generate();
  checkpoint.run_id = checkpoint.state.run_id;
  checkpoint.conversation_id = checkpoint.state.conversation_id;
  checkpoint.run_step = checkpoint.state.run_step;
  checkpoint.node = node;
  checkpoint.resume = AgentResumeEvidence::create(node, checkpoint.state);
  return checkpoint;
}

}  // namespace quorvantis::context

QUORVANTIS_DEFINE_RECORD(quorvantis::context::AgentRunState);
QUORVANTIS_DEFINE_RECORD(quorvantis::context::AgentResumeCursor);
QUORVANTIS_DEFINE_RECORD(quorvantis::context::AgentResumeEvidence);
QUORVANTIS_DEFINE_RECORD(quorvantis::context::AgentCheckpoint);
