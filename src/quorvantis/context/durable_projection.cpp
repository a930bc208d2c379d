#include "quorvantis/context/durable_projection.hpp"

#include <algorithm>
#include <variant>

namespace quorvantis::context {

namespace {

bool shows_geometry_bound_tool_media(const model::UserPromptPart& part) {
  if (!base::json_flag(part.metadata, kGeometryBoundImmutableMediaKey)) return false;
  const auto origin = part.metadata.find(kContextOriginKey);
  if (origin == part.metadata.end() || !origin->second.is_string() ||
      origin->second.get_ref<const std::string&>() != kToolReturnMediaOrigin) {
    return false;
  }
  return std::ranges::any_of(part.content,
                             [](const model::ContentPart& c) { return std::holds_alternative<model::DataUrl>(c); });
}

void project_tool_returns(std::vector<model::ToolReturnPart>& returns) {
  for (auto& tool_return : returns) project_tool_return_for_durable_evidence(tool_return);
}

// Whether projecting the message would change it.
bool needs_projection(const model::ModelMessage& message) {
  const auto* request = std::get_if<model::ModelRequest>(&message);
  if (request == nullptr) return false;
  return std::ranges::any_of(request->parts, [](const model::ModelRequestPart& part) {
    if (const auto* tool_return = std::get_if<model::ToolReturnPart>(&part)) {
      return keeps_geometry_bound_parts(*tool_return);
    }
    const auto* user_prompt = std::get_if<model::UserPromptPart>(&part);
    return user_prompt != nullptr && shows_geometry_bound_tool_media(*user_prompt);
  });
}

// A shared history is copied only when a message in it has something to drop.
void project_history(model::MessageHistory& history) {
  if (std::ranges::any_of(history, needs_projection)) project_messages(history.mutate());
}

}  // namespace

bool keeps_geometry_bound_parts(const model::ToolReturnPart& tool_return) {
  return base::json_flag(tool_return.private_metadata, kGeometryBoundImmutableMediaKey) &&
         tool_return.private_metadata.contains(kToolReturnContentPartsKey);
}

void project_tool_return_for_durable_evidence(model::ToolReturnPart& tool_return) {
  if (keeps_geometry_bound_parts(tool_return)) {
    tool_return.private_metadata.erase(tool_return.private_metadata.find(kToolReturnContentPartsKey));
  }
}

void project_messages(std::vector<model::ModelMessage>& messages) {
  for (auto& message : messages) {
    auto* request = std::get_if<model::ModelRequest>(&message);
    if (request == nullptr) continue;
    for (auto& part : request->parts.mutate()) {
      if (auto* tool_return = std::get_if<model::ToolReturnPart>(&part)) {
        project_tool_return_for_durable_evidence(*tool_return);
      }
    }
    erase_if(request->parts, [](const model::ModelRequestPart& part) {
      const auto* user_prompt = std::get_if<model::UserPromptPart>(&part);
      return user_prompt != nullptr && shows_geometry_bound_tool_media(*user_prompt);
    });
  }
}

AgentRunState project_run_state(const AgentRunState& state) {
  AgentRunState projected = state;
  project_history(projected.message_history);
  project_tool_returns(projected.pending_tool_returns);
  project_tool_returns(projected.pending_approval_tool_returns);
  project_tool_returns(projected.deferred_tool_returns);
  return projected;
}

void project_resumable_state(ResumableState& state) {
  project_history(state.message_history);
  for (auto& [agent, history] : state.subagent_history) project_history(history);
  project_tool_returns(state.pending_tool_returns);
}

}  // namespace quorvantis::context
