#include "quorvantis/context/subagent_context.hpp"

#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quorvantis/base/json.hpp"

namespace quorvantis::context {

namespace {

constexpr std::string_view kInterruptedError = "tool_call_interrupted";
constexpr std::string_view kRepairedCallKey = "quorvantis.repaired_dangling_tool_call";
constexpr std::string_view kRepairedMessageKey = "quorvantis.repaired_dangling_tool_calls";

struct OpenCall {
  std::string id;
  std::string name;
};

const model::ToolCallPart* call_in(const model::ModelResponsePart& part) {
  if (const auto* call = std::get_if<model::ToolCallPart>(&part)) return call;
  if (const auto* call = std::get_if<model::ProviderToolCallPart>(&part)) return &call->call;
  return nullptr;
}

std::vector<OpenCall> open_tool_calls(std::span<const model::ModelMessage> history) {
  std::vector<OpenCall> open;
  for (const auto& message : history) {
    if (const auto* response = std::get_if<model::ModelResponse>(&message)) {
      for (const auto& part : response->parts) {
        if (const auto* call = call_in(part)) open.push_back({call->id, call->name});
      }
      continue;
    }
    for (const auto& part : std::get<model::ModelRequest>(message).parts) {
      const auto* answer = std::get_if<model::ToolReturnPart>(&part);
      if (!answer) continue;
      std::erase_if(open, [&](const OpenCall& call) { return call.id == answer->tool_call_id; });
    }
  }
  return open;
}

}  // namespace

SubagentContext subagent_context_with_agent_id(const AgentContext& parent, std::string_view agent_name,
                                               std::string_view agent_id) {
  SubagentContext derived{parent, ContextBaseline::capture(parent)};
  AgentContext& child = derived.context;
  const std::string& parent_agent_id = parent.agent_id.str();
  std::string id(agent_id);

  child.agent_id = core::AgentId(id);
  child.run_id.reset();
  child.parent_run_id = parent.run_id;
  child.parent_task_id.reset();
  auto earlier = parent.subagent_history.find(id);
  child.message_history = earlier == parent.subagent_history.end() ? decltype(child.message_history){}
                                                                    : earlier->second;
  child.user_prompts.reset();
  child.previous_assistant_response_reference.reset();
  child.steering_messages.clear();
  child.handoff_message.reset();
  child.runtime.tool_id_wrapper = ToolIdWrapper{};
  child.runtime.agent_scoped_names.clear();
  child.started_at = parent.clock()->now();
  child.finished_at.reset();
  child.security = parent.security;

  child.metadata.insert_or_assign(std::string(kParentAgentIdKey), base::Json(parent_agent_id));
  child.metadata.insert_or_assign(std::string(kAgentNameKey), base::Json(std::string(agent_name)));
  if (parent.run_id) child.metadata.insert_or_assign(std::string(kParentRunIdKey), base::Json(parent.run_id->str()));

  child.agent_registry.insert_or_assign(
      id, AgentInfo(id, std::string(agent_name)).with_parent_agent_id(parent_agent_id));
  child.message_bus.subscribe(id);
  return derived;
}

void absorb_subagent_context(AgentContext& parent, const AgentContext& child, const ContextBaseline& baseline) {
  merge_context_changes(parent, baseline, child);
  parent.subagent_history.insert_or_assign(child.agent_id.str(), child.message_history);
  for (const auto& [id, history] : child.subagent_history) {
    if (!parent.subagent_history.contains(id)) parent.subagent_history.emplace(id, history);
  }
}

std::size_t repair_dangling_tool_calls(AgentContext& context, std::string_view reason) {
  std::vector<OpenCall> open = open_tool_calls(context.message_history);
  if (open.empty()) return 0;

  model::ModelRequest request;
  request.parts.reserve(open.size());
  for (OpenCall& call : open) {
    model::ToolReturnPart answer;
    answer.tool_call_id = std::move(call.id);
    answer.name = std::move(call.name);
    answer.content = base::Json{{"error", kInterruptedError}, {"message", reason}};
    answer.is_error = true;
    answer.metadata = base::Json{{kRepairedCallKey, true}, {"reason", reason}};
    request.parts.emplace_back(std::move(answer));
  }
  request.timestamp = context.clock()->now();
  request.run_id = context.run_id;
  request.conversation_id = context.conversation_id;
  request.metadata = base::JsonObject{{std::string(kRepairedMessageKey), true}};
  context.message_history.emplace_back(std::move(request));
  return open.size();
}

}  // namespace quorvantis::context
