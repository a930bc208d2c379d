#include "quorvantis/runtime/model_call/model_call_phase.hpp"

#include <set>

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/context/history_id_wrapping.hpp"
#include "quorvantis/model/instructions.hpp"
#include "quorvantis/runtime/history/history_sanitize.hpp"
#include "quorvantis/runtime/offered_tools/codeact_catalog.hpp"
#include "quorvantis/runtime/offered_tools/prepared_tools.hpp"
#include "quorvantis/runtime/request/request_phase.hpp"
#include "quorvantis/runtime/request/session_binding.hpp"
#include "quorvantis/runtime/request/steering.hpp"

namespace quorvantis::runtime {

namespace {

constexpr std::string_view kCapabilityNameAttribute = "quorvantis.capability.name";
constexpr std::string_view kMessagesBeforeAttribute = "quorvantis.history.messages.before";
constexpr std::string_view kMessagesAfterAttribute = "quorvantis.history.messages.after";
constexpr std::string_view kToolsetOrigin = "toolset";
constexpr std::string_view kToolsetGroupKey = "quorvantis_toolset_group";

void record_history_span(const Agent& agent, const context::AgentContext& context, std::string_view name,
                         std::optional<std::string> capability, std::size_t before, std::size_t after) {
  auto spec = SpanSpec(std::string(name));
  if (capability) spec = std::move(spec).with_attribute(std::string(kCapabilityNameAttribute), *capability);
  spec = std::move(spec)
             .with_attribute(std::string(kMessagesBeforeAttribute), before)
             .with_attribute(std::string(kMessagesAfterAttribute), after);
  ActiveSpan::start(agent.trace_recorder, std::move(spec), context.trace_snapshot, "").close(SpanStatus::ok());
}

// The history without incomplete tool calls; a change is traced.
model::MessageHistory sanitized_history(const Agent& agent, const context::AgentContext& context,
                                        model::MessageHistory messages) {
  const auto before = messages.size();
  messages = sanitize_incomplete_tool_call_history(std::move(messages));
  if (messages.size() != before) record_history_span(agent, context, kSanitizeSpan, std::nullopt, before, messages.size());
  return messages;
}

// Shares the run's history with each hook: a hook that changes nothing copies nothing.
AgentTask<model::MessageHistory> prepare_model_messages(const Agent& agent, const CapabilityOrder& order,
                                                        context::AgentRunState& state,
                                                        context::AgentContext& context) {
  model::MessageHistory messages = state.message_history;
  if (!order.capabilities) co_return std::unexpected(order.capabilities.error());
  for (const auto& capability : *order.capabilities) {
    const auto before = messages.size();
    auto result = co_await capability->prepare_model_messages_with_context(state, context, std::move(messages));
    if (!result) co_return std::unexpected(Agent::capability_error(std::move(result.error())));
    messages = std::move(*result);
    const bool traced = context.metadata.erase(std::string(kCompactionTraceRecordedKey)) > 0;
    if (!traced && messages.size() != before) {
      record_history_span(agent, context, kCompactionSpan, capability->spec().id, before, messages.size());
    }
  }
  co_return sanitized_history(agent, context, std::move(messages));
}

// "{before}{name:?}{after}" as a capability error.
AgentError name_clash(std::string_view before, std::string_view name, std::string_view after = {}) {
  return AgentError::capability(std::string(before) + base::debug_quote(name) + std::string(after));
}

// `unique_names`: no name is offered twice. A hook that hands the list back as it came, still
// shared, changed nothing, and the check of such a list is known: it passes unless a name repeats.
AgentTask<ToolDefinitionList> prepare_tools(const CapabilityOrder& order, context::AgentRunState& state,
                                            context::AgentContext& context, ToolDefinitionList tools,
                                            bool unique_names) {
  if (!order.capabilities) co_return std::unexpected(order.capabilities.error());
  for (const auto& capability : *order.capabilities) {
    const ToolDefinitionList given = tools;
    auto result = co_await capability->prepare_tools_with_context(state, context, std::move(tools));
    if (!result) co_return std::unexpected(Agent::capability_error(std::move(result.error())));
    if (unique_names && result->shares(given)) {
      tools = std::move(*result);
      continue;
    }
    auto checked = validate_prepared_tools(given, std::move(*result));
    if (!checked) co_return base::forward_error(std::move(checked));
    tools = std::move(*checked);
    unique_names = true;  // the check refuses a repeated name
  }
  co_return tools;
}

AgentTask<model::ModelRequestParameters> effective_request_params(const Agent& agent, const CapabilityOrder& order,
                                                                  context::AgentRunState& state,
                                                                  context::AgentContext& context,
                                                                  const tools::ToolRegistry& registry) {
  auto params = agent.request_params;
  if (!params.output_schema && agent.output_schema) params.output_schema = agent.output_schema->request_schema();

  // The catalog is shared with the agent: edited as a copy, shared again once prepared.
  std::vector<model::ToolDefinition> request_tools(params.tools.begin(), params.tools.end());
  std::set<std::string> tool_names;
  for (const auto& tool : request_tools) tool_names.insert(tool.name);
  std::vector<OutputFunctionDefinition> output_definitions;
  std::set<std::string> output_names;
  for (const auto& function : agent.output_functions) {
    auto definition = function->definition();
    if (!output_names.insert(definition.name).second) {
      co_return std::unexpected(name_clash("duplicate output function name ", definition.name));
    }
    output_definitions.push_back(std::move(definition));
  }
  for (auto& tool : request_tools) {
    if (output_names.contains(tool.name)) {
      co_return std::unexpected(name_clash("output function name ", tool.name, " collides with request tool"));
    }
    tools::set_tool_metadata_kind(tool.metadata, tools::ToolKind::function);
  }
  for (const auto& definition : output_definitions) {
    auto tool = definition.tool_definition();
    tools::set_tool_metadata_kind(tool.metadata, tools::ToolKind::output);
    tool_names.insert(tool.name);
    request_tools.push_back(std::move(tool));
  }

  const tools::OfferedTools offered = registry.offered_for_context(context);
  const auto& availability = *offered.availability;
  if (!availability.unavailable.empty()) {
    context.publish_event(core::AgentEvent(std::string(kToolsUnavailableEvent),
                                           {{"available", availability.available},
                                            {"unavailable", availability.unavailable}}));
    if (context.tool_config.unavailable_tool_policy == context::ToolAvailabilityPolicy::fail_run) {
      std::string names;
      for (const auto& name : availability.unavailable) names += (names.empty() ? "" : ", ") + name;
      co_return std::unexpected(AgentError::capability("unavailable tools rejected by policy: " + names));
    }
  }
  // With nothing before them, the registry's tools are the list as they were offered, still shared.
  ToolDefinitionList offered_tools;
  bool unique_names = offered.unique_names;
  if (request_tools.empty() && offered.unique_names) {
    offered_tools = offered.definitions;
  } else {
    for (const auto& definition : offered.definitions) {
      if (output_names.contains(definition.name)) {
        co_return std::unexpected(name_clash("output function name ", definition.name, " collides with runtime tool"));
      }
      if (tool_names.insert(definition.name).second) request_tools.push_back(definition);
    }
    // Every name past the request tools went in only when it was new.
    unique_names = tool_names.size() == request_tools.size();
    offered_tools = std::move(request_tools);
  }

  // Without a capability there is no hook to await: the tools stay as listed.
  if (order.without_hooks()) {
    params.tools = std::move(offered_tools);
  } else {
    auto prepared = co_await prepare_tools(order, state, context, std::move(offered_tools), unique_names);
    if (!prepared) co_return base::forward_error(std::move(prepared));
    params.tools = std::move(*prepared);
  }

  freeze_prepared_tool_snapshot(context, registry, params.tools, &offered);
  if (auto catalog = codeact_catalog_instruction(context)) params.instructions.push_back(std::move(*catalog));
  for (const auto& instruction : registry.instructions()) {
    model::PreparedInstruction prepared_instruction;
    prepared_instruction.text = instruction.render_xml();
    prepared_instruction.dynamic = instruction.dynamic;
    prepared_instruction.metadata.emplace(std::string(model::kInstructionOriginKey), std::string(kToolsetOrigin));
    prepared_instruction.metadata.emplace(std::string(model::kInstructionDynamicKey), instruction.dynamic);
    prepared_instruction.metadata.emplace(std::string(kToolsetGroupKey), instruction.group);
    params.instructions.push_back(std::move(prepared_instruction));
  }
  normalize_session_bound_request_params(agent, context, params);
  co_return params;
}

}  // namespace

AgentTask<PreparedModelCall> prepare_model_call_phase(const Agent& agent, const CapabilityOrder& order,
                                                      context::AgentRunState& state,
                                                      context::AgentContext& context,
                                                      const tools::ToolRegistry& registry, const core::RunId& run_id,
                                                      const core::ConversationId& conversation_id) {
  if (agent.usage_limits) {
    if (auto within = agent.usage_limits->check_before_request(state.usage.requests); !within) {
      co_return std::unexpected(AgentError::usage_limit_exceeded(std::move(within.error())));
    }
  }
  // Without a capability there is no hook to await: the history is only sanitized.
  AgentResult<model::MessageHistory> messages;
  if (order.without_hooks()) {
    messages = sanitized_history(agent, context, state.message_history);
  } else {
    messages = co_await prepare_model_messages(agent, order, state, context);
  }
  if (!messages) co_return base::forward_error(std::move(messages));
  // Each edit below copies the shared history only when it changes something.
  context::wrap_tool_ids(context.runtime.tool_id_wrapper, *messages);
  if (auto valid = validate_model_request_messages(messages->get()); !valid) {
    co_return base::forward_error(std::move(valid));
  }
  const auto& clock = *context.clock();
  inject_missing_static_instructions(agent, run_id, conversation_id, *messages, clock);

  auto params = co_await effective_request_params(agent, order, state, context, registry);
  if (!params) co_return base::forward_error(std::move(params));

  PreparedModelCall call;
  call.params = std::move(*params);
  call.messages = std::move(*messages);
  if (model::prepare::attachment_needed(call.messages.get(), call.params.instructions)) {
    model::prepare::attach_prepared_instructions_in_place(call.messages.mutate(), call.params.instructions);
  }
  for (std::size_t i = 0; i < call.messages.size(); ++i) {
    if (message_metadata_missing(call.messages[i])) {
      fill_message_metadata(call.messages.mutate()[i], run_id, conversation_id, clock);
    }
  }
  if (has_pending_steering_messages(context)) {
    for (std::size_t i = call.messages.size(); i-- > 0;) {
      if (std::holds_alternative<model::ModelRequest>(call.messages[i])) {
        call.steering_target = i;
        break;
      }
    }
  }
  co_return call;
}

AgentTask<PreparedProviderRequest> prepare_provider_request_phase(const CapabilityOrder& order,
                                                                  context::AgentRunState& state,
                                                                  context::AgentContext& context,
                                                                  model::MessageHistory messages,
                                                                  model::ModelRequestParameters params,
                                                                  std::optional<model::ModelSettings> settings) {
  if (!order.capabilities) co_return std::unexpected(order.capabilities.error());
  for (const auto& capability : *order.capabilities) {
    // Shared with the hook, which copies it only to change it.
    auto result = co_await capability->prepare_provider_messages_with_context(state, context, std::move(messages));
    if (!result) co_return std::unexpected(Agent::capability_error(std::move(result.error())));
    messages = std::move(*result);
  }
  if (auto valid = validate_model_request_messages(messages); !valid) co_return base::forward_error(std::move(valid));
  co_return PreparedProviderRequest{std::move(params), std::move(settings), std::move(messages)};
}

void apply_runtime_steering_messages(context::AgentContext& context, std::vector<model::ModelRequestPart>& parts) {
  context.subscribe_messages();
  auto consumed = context.message_bus.consume_matching(context.agent_id.str(), is_steering_message);
  for (const auto& message : consumed) {
    auto steering = steering_message(message);
    if (!steering) continue;
    context.publish_event(
        core::AgentEvent(std::string(kSteeringReceivedEvent), {{"id", steering->id}, {"text", steering->text}}));
    context.steering_messages.push_back(steering->text);
    parts.emplace_back(steering_prompt_part(*steering));
  }
}

AgentResult<void> check_usage(const Agent& agent, const context::AgentRunState& state) {
  if (!agent.usage_limits) return {};
  auto within = agent.usage_limits->check_usage(state.usage);
  if (!within) return std::unexpected(AgentError::usage_limit_exceeded(std::move(within.error())));
  return {};
}

std::string usage_model_id(const Agent& agent, const model::ModelResponse& response) {
  if (response.model_name) return *response.model_name;
  auto provider = agent.model->provider_name();
  if (provider) return *provider + ":" + agent.model->model_name();
  return agent.model->model_name();
}

}  // namespace quorvantis::runtime
