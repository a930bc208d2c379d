#include "quorvantis/runtime/vocabulary/tool_returns.hpp"

#include <set>
#include <string>
#include <vector>

#include "quorvantis/base/record.hpp"
#include "quorvantis/context/durable_projection.hpp"
#include "quorvantis/model/instructions.hpp"

namespace quorvantis::runtime {

namespace {

constexpr std::string_view kRepairedKey = "quorvantis.repaired_dangling_tool_call";
constexpr std::string_view kReasonKey = "reason";
constexpr std::string_view kRepairReason = "run_failed_before_tool_return";
constexpr std::string_view kFailedPendingKey = "quorvantis.failed.pending_tool_returns";
constexpr std::string_view kToolCallIdKey = "tool_call_id";
constexpr std::string_view kToolNameKey = "tool_name";

const base::Json* find(const base::JsonObject& map, std::string_view key) {
  auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

std::optional<bool> boolean_at(const base::JsonObject& map, std::string_view key) {
  const auto* value = find(map, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// The boolean under `key` in the metadata, else in an object content.
std::optional<bool> flag(const model::ToolReturnPart& part, std::string_view key) {
  if (auto value = boolean_at(part.metadata, key)) return value;
  if (!part.content.is_object()) return std::nullopt;
  return boolean_at(part.content->get_ref<const base::JsonObject&>(), key);
}

model::ToolReturnPart interrupted_return(const model::ToolCallPart& call) {
  model::ToolReturnPart part;
  part.tool_call_id = call.id;
  part.name = call.name;
  part.content = base::Json{{"error", "tool_call_interrupted"}, {"message", "run failed before tool return was recorded"}};
  part.is_error = true;
  part.metadata.emplace(std::string(kRepairedKey), true);
  part.metadata.emplace(std::string(kReasonKey), std::string(kRepairReason));
  return part;
}

bool is_true(const base::JsonObject& map, std::string_view key) { return boolean_at(map, key) == true; }

}  // namespace

bool is_tool_retry_return(const model::ToolReturnPart& part) {
  return flag(part, kRuntimeRetryableKey).value_or(false);
}

bool is_successful_tool_return(const model::ToolReturnPart& part) {
  if (part.is_error) return false;
  return flag(part, kSuccessKey).value_or(true);
}

std::optional<std::string_view> tool_return_control_flow(const model::ToolReturnPart& part) {
  const auto* value = find(part.metadata, kControlFlowKey);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

void record_tool_control_flow(context::AgentRunState& state, const model::ToolReturnPart& part) {
  const auto control_flow = tool_return_control_flow(part);
  if (control_flow == kApprovalRequired) {
    state.pending_approval_tool_returns.push_back(part);
  } else if (control_flow == kCallDeferred) {
    state.deferred_tool_returns.push_back(part);
  }
}

void mark_tool_retry_return(model::ToolReturnPart& part, std::uint64_t retry, std::uint64_t max_retries) {
  part.metadata.insert_or_assign(std::string(kRetryKey), retry);
  part.metadata.insert_or_assign(std::string(kMaxRetriesKey), max_retries);
}

void preserve_pending_tool_returns_for_resume(context::AgentRunState& state) {
  if (state.pending_tool_returns.empty() && state.pending_tool_calls.empty()) return;
  // The calls left unanswered are found first: the results move into the request, ids and all.
  std::set<std::string_view> answered;
  for (const auto& result : state.pending_tool_returns) answered.insert(result.tool_call_id);
  std::vector<model::ToolReturnPart> interrupted;
  for (const auto& call : state.pending_tool_calls) {
    if (!answered.contains(call.id)) interrupted.push_back(interrupted_return(call));
  }

  model::ModelRequest request;
  for (auto& result : state.pending_tool_returns) {
    auto media = tool_return_media_prompt(result);
    request.parts.emplace_back(std::move(result));
    if (media) request.parts.emplace_back(std::move(*media));
  }
  for (auto& result : interrupted) request.parts.emplace_back(std::move(result));
  request.run_id = state.run_id;
  request.conversation_id = state.conversation_id;
  request.metadata.emplace(std::string(kFailedPendingKey), true);
  state.message_history.emplace_back(std::move(request));
  state.pending_tool_returns.clear();
  state.pending_tool_calls.clear();
}

std::optional<model::UserPromptPart> tool_return_media_prompt(const model::ToolReturnPart& part) {
  const auto* raw_parts = find(part.private_metadata, context::kToolReturnContentPartsKey);
  if (!raw_parts || !raw_parts->is_array()) return std::nullopt;
  auto media = base::from_json<std::vector<model::ContentPart>>(*raw_parts);
  if (!media || media->empty()) return std::nullopt;

  std::string introduction;
  const auto* prompt = find(part.private_metadata, kToolReturnPromptKey);
  if (prompt && prompt->is_string() && !model::instructions::is_blank(prompt->get_ref<const std::string&>())) {
    introduction = prompt->get<std::string>();
  } else {
    introduction = "Tool " + part.name + " returned provider-native media content.";
  }

  model::UserPromptPart out;
  out.content.reserve(media->size() + 1);
  out.content.emplace_back(model::TextContent{std::move(introduction)});
  for (auto& item : *media) out.content.push_back(std::move(item));
  out.metadata.emplace(std::string(model::kContextOriginKey), std::string(model::kContextToolReturnMedia));
  out.metadata.emplace(std::string(kToolCallIdKey), part.tool_call_id);
  out.metadata.emplace(std::string(kToolNameKey), part.name);
  if (is_true(part.private_metadata, context::kGeometryBoundImmutableMediaKey)) {
    out.metadata.emplace(std::string(context::kGeometryBoundImmutableMediaKey), true);
  }
  return out;
}

std::optional<base::JsonObject> geometry_bound_child_media(const base::JsonObject& private_metadata) {
  if (!is_true(private_metadata, context::kGeometryBoundImmutableMediaKey)) return std::nullopt;
  const auto* parts = find(private_metadata, context::kToolReturnContentPartsKey);
  const auto* prompt = find(private_metadata, kToolReturnPromptKey);
  if (!parts || !prompt) return std::nullopt;
  base::JsonObject out;
  out.emplace(std::string(context::kToolReturnContentPartsKey), *parts);
  out.emplace(std::string(kToolReturnPromptKey), *prompt);
  out.emplace(std::string(context::kGeometryBoundImmutableMediaKey), true);
  return out;
}

}  // namespace quorvantis::runtime
