#include "quorvantis/runtime/loop/response_phases.hpp"

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/runtime/request/steering.hpp"
#include "quorvantis/runtime/tool_calls/tool_phases.hpp"
#include "quorvantis/runtime/vocabulary/tool_returns.hpp"

namespace quorvantis::runtime {

namespace {

constexpr std::string_view kMissingLatestResponse = "missing latest response";

using Decision = ToolPhaseDecision;

const OutputFunctionPtr* find_output_function(const Agent& agent, std::string_view name) {
  for (const auto& function : agent.output_functions) {
    if (function->definition().name == name) return &function;
  }
  return nullptr;
}

bool names_output_function(const Agent& agent, const model::ToolCallPart& call) {
  return find_output_function(agent, call.name) != nullptr;
}

// The output call's value, validated as a final output.
CapabilityTask<FinalOutput> run_output_function(const Agent& agent, const CapabilityOrder& order,
                                                AgentRunState& state, AgentContext& context,
                                                const model::ToolCallPart& call) {
  const auto* function = find_output_function(agent, call.name);
  if (!function) co_return std::unexpected(CapabilityError::failed(fmt::format("missing output function {}", call.name)));
  OutputFunctionContext function_context{state};
  base::Json arguments = call.arguments.execution_value();
  auto value = co_await (*function)->call(std::move(function_context), std::move(arguments));
  if (!value) {
    const auto& error = value.error();
    co_return std::unexpected(error.kind == OutputValidationError::Kind::failed ? CapabilityError::failed(error.message)
                                                                                : CapabilityError::retry(error.message));
  }
  const std::string text = value->as_text();
  if (auto before = co_await call_before_output_validation(order, state, context, text); !before) {
    co_return base::forward_error(std::move(before));
  }
  OutputValue output = std::move(*value);
  co_return co_await validate_output_value(agent, order, state, context, std::move(output));
}

AgentResult<Decision> tool_calls_decision(const Agent& agent, AgentRunState& state,
                                          std::vector<model::ToolCallPart> calls,
                                          const tools::ToolRegistry& step_registry,
                                          std::optional<FinalOutput> held_output) {
  if (step_registry.size() == 0) return std::unexpected(AgentError::tool_calls_require_tools());
  state.pending_tool_calls = calls;
  if (auto fits = check_tool_calls_limit(agent.usage_limits, step_registry, calls, state.usage.tool_calls); !fits) {
    return std::unexpected(AgentError::usage_limit_exceeded(std::move(fits.error())));
  }
  return Decision{Decision::ToolCalls{std::move(calls), std::move(held_output)}};
}

}  // namespace

AgentTask<std::optional<std::vector<model::ToolCallPart>>> after_model_response_phase(const CapabilityOrder& order,
                                                                                      AgentRunState& state,
                                                                                      AgentContext& context) {
  // Read through a const view: the latest response is shared with its stream record, and a write
  // through it would copy it.
  const auto& latest = std::as_const(state.latest_response);
  if (!latest) co_return std::unexpected(AgentError::capability(std::string(kMissingLatestResponse)));
  if (!order.capabilities) co_return std::unexpected(order.capabilities.error());
  // The hooks rewrite a copy, made only when there is a hook to hand it to.
  std::optional<model::ModelResponse> rewritten;
  for (const auto& capability : *order.capabilities) {
    if (!rewritten) rewritten = *latest;
    auto hooked = co_await capability->after_model_response_with_context(state, context, *rewritten);
    if (!hooked) co_return std::unexpected(Agent::capability_error(std::move(hooked.error())));
  }
  const model::ModelResponse& response = rewritten ? *rewritten : *latest;
  // Written back only when it differs: replacing an equal response would copy the shared history.
  const auto* landed = state.message_history.empty() ? nullptr
                                                     : std::get_if<model::ModelResponse>(&state.message_history.back());
  if ((rewritten && response != *latest) || (landed && *landed != response)) {
    state.replace_latest_response(response);
  }
  context.message_history = state.message_history;
  auto calls = latest->tool_calls();
  if (calls.empty()) co_return std::nullopt;
  co_return std::optional<std::vector<model::ToolCallPart>>(std::move(calls));
}

AgentTask<ToolPhaseDecision> prepare_tools_phase(const Agent& agent, const CapabilityOrder& order,
                                                 AgentRunState& state, AgentContext& context,
                                                 std::vector<model::ToolCallPart> calls,
                                                 const tools::ToolRegistry& step_registry,
                                                 std::uint64_t output_retries_used) {
  const model::ToolCallPart* output_call = nullptr;
  if (!agent.output_functions.empty()) {
    for (const auto& call : calls) {
      if (names_output_function(agent, call)) {
        output_call = &call;
        break;
      }
    }
  }
  if (!output_call) co_return tool_calls_decision(agent, state, std::move(calls), step_registry, std::nullopt);

  auto output = co_await run_output_function(agent, order, state, context, *output_call);
  if (!output) {
    auto& error = output.error();
    if (error.kind() != CapabilityError::Kind::retry) co_return std::unexpected(Agent::capability_error(std::move(error)));
    if (output_retries_used >= agent.max_output_retries) {
      co_return std::unexpected(AgentError::output_retry_limit_exceeded(output_retries_used));
    }
    co_return Decision{Decision::OutputRetry{error.message(), output_retries_used + 1}};
  }
  if (agent.tool_calls_after_final_output) {
    std::vector<model::ToolCallPart> others;
    for (const auto& call : calls) {
      if (!names_output_function(agent, call)) others.push_back(call);
    }
    if (!others.empty()) co_return tool_calls_decision(agent, state, std::move(others), step_registry, std::move(*output));
  }
  if (auto guard = pending_steering_guard_message(context)) co_return Decision{Decision::SteeringGuard{std::move(*guard)}};
  co_return Decision{Decision::Final{std::move(*output)}};
}

void append_pending_tool_returns_request(AgentRunState& state, const core::RunId& run_id,
                                         const core::ConversationId& conversation_id, bool include_control_flow,
                                         std::string_view reason_key) {
  model::ModelRequest request;
  for (auto& part : state.pending_tool_returns) {
    if (!include_control_flow && tool_return_control_flow(part)) continue;
    auto media = tool_return_media_prompt(part);
    request.parts.emplace_back(std::move(part));
    if (media) request.parts.emplace_back(std::move(*media));
  }
  state.pending_tool_returns.clear();
  if (request.parts.empty()) return;
  request.run_id = run_id;
  request.conversation_id = conversation_id;
  request.timestamp = base::system_clock()->now();
  request.metadata.insert_or_assign(std::string(reason_key), true);
  state.message_history.emplace_back(std::move(request));
}

ExecuteToolsOutcome execute_tools_phase(AgentRunState& state, const AgentContext& context,
                                        std::optional<FinalOutput> held_output, const core::RunId& run_id,
                                        const core::ConversationId& conversation_id) {
  using Outcome = ExecuteToolsOutcome;
  if (!state.pending_approval_tool_returns.empty() || !state.deferred_tool_returns.empty()) {
    append_pending_tool_returns_request(state, run_id, conversation_id, false, kWaitingToolReturnsKey);
    return Outcome{Outcome::Wait{}};
  }
  if (!held_output) return Outcome{Outcome::Continue{}};
  append_pending_tool_returns_request(state, run_id, conversation_id, true, kFinalOutputToolReturnsKey);
  if (auto guard = pending_steering_guard_message(context)) return Outcome{Outcome::Continue{std::move(*guard)}};
  return Outcome{Outcome::Finish{std::move(*held_output)}};
}

}  // namespace quorvantis::runtime

