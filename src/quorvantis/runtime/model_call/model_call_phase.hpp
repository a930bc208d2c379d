#pragma once
// What is sent to the model in a turn: the history as the model sees it (message hooks, sanitized,
// ids wrapped, instructions attached), the request parameters (output schema and tools, the
// registry's available tools, the tool hooks checked, the code-action catalog, toolset
// instructions, session binding), then the provider-bound rewrite. Also steering and the usage
// helpers the loop uses around each call.

#include <optional>
#include <string>
#include <vector>

#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/model_call/prepared_provider_request.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::runtime {

inline constexpr std::string_view kToolsUnavailableEvent = "tools_unavailable";
inline constexpr std::string_view kSteeringReceivedEvent = "steering_received";
inline constexpr std::string_view kCompactionTraceRecordedKey = "quorvantis.history.compaction.trace_recorded";
inline constexpr std::string_view kCompactionSpan = "quorvantis.history.compaction";
inline constexpr std::string_view kSanitizeSpan = "quorvantis.history.sanitize_incomplete_tool_calls";

struct PreparedModelCall {
  model::ModelRequestParameters params;
  // Shares the run's history unless preparing it changed something.
  model::MessageHistory messages;
  // The newest request's index, present only while steering messages wait.
  std::optional<std::size_t> steering_target;
};

AgentTask<PreparedModelCall> prepare_model_call_phase(const Agent& agent, const CapabilityOrder& order,
                                                      context::AgentRunState& state,
                                                      context::AgentContext& context,
                                                      const tools::ToolRegistry& registry, const core::RunId& run_id,
                                                      const core::ConversationId& conversation_id);

AgentTask<PreparedProviderRequest> prepare_provider_request_phase(const CapabilityOrder& order,
                                                                  context::AgentRunState& state,
                                                                  context::AgentContext& context,
                                                                  model::MessageHistory messages,
                                                                  model::ModelRequestParameters params,
                                                                  std::optional<model::ModelSettings> settings);

// Consumes the agent's steering messages, reports each ("steering_received") and appends its user
// prompt to the parts.
void apply_runtime_steering_messages(context::AgentContext& context, std::vector<model::ModelRequestPart>& parts);

AgentResult<void> check_usage(const Agent& agent, const context::AgentRunState& state);
// The response's model name, else "provider:model" of the agent's model, else its model name.
std::string usage_model_id(const Agent& agent, const model::ModelResponse& response);

}  // namespace quorvantis::runtime
