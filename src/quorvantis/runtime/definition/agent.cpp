#include "quorvantis/runtime/definition/agent.hpp"

#include <algorithm>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/model/settings_merge.hpp"
#include "quorvantis/runtime/capabilities/capability_ordering.hpp"
#include "quorvantis/runtime/vocabulary/request_params.hpp"

namespace quorvantis::runtime {

namespace {

constexpr std::string_view kUnexpectedRetry = "unexpected retry outside output validation: ";
constexpr std::string_view kUnexpectedSkip = "unexpected skip model request";

template <class T>
void append(std::vector<T>& to, std::vector<T> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Awaits `invoke(capability)` for each capability in order; the first failure stops the pass. The
// callers' lambdas hold references to what their callers lend for the whole await.
template <class Invoke>
AgentTask<void> call_each(const AgentResult<std::vector<CapabilityPtr>>& ordered, Invoke invoke) {
  if (!ordered) co_return base::forward_error(ordered);
  for (const auto& capability : *ordered) {
    auto result = co_await invoke(*capability);
    if (!result) co_return std::unexpected(Agent::capability_error(std::move(result.error())));
  }
  co_return AgentResult<void>{};
}

}  // namespace

Agent::Agent(std::shared_ptr<const model::ModelAdapter> model)
    : name(core::AgentId().str()),
      model(std::move(model)),
      executor(std::make_shared<context::DirectAgentExecutor>()),
      trace_recorder(std::make_shared<NoopTraceRecorder>()) {}

Agent Agent::with_tools(tools::ToolRegistry registry) && {
  tools = std::move(registry);
  return std::move(*this);
}

Agent Agent::with_appended_tools(const tools::ToolRegistry& registry) && {
  tools.insert_registry(registry);
  return std::move(*this);
}

Agent Agent::with_agent_id(core::AgentId id) && {
  agent_id = std::move(id);
  return std::move(*this);
}

Agent Agent::with_executor(std::shared_ptr<context::AgentExecutor> new_executor) && {
  executor = std::move(new_executor);
  return std::move(*this);
}

Agent Agent::with_capability(CapabilityPtr capability) && {
  capabilities.push_back(std::move(capability));
  return std::move(*this);
}

Agent Agent::with_stream_observer(CapabilityPtr observer) && {
  stream_observers.push_back(std::move(observer));
  return std::move(*this);
}

Agent Agent::with_tool_config(context::ToolConfig config) && {
  tool_config = std::move(config);
  return std::move(*this);
}

Agent Agent::with_model_config(context::ModelConfig config) && {
  model_config = std::move(config);
  return std::move(*this);
}

Agent Agent::with_output_schema(OutputSchema schema) && {
  output_schema = std::move(schema);
  return std::move(*this);
}

Agent Agent::with_model_settings(model::ModelSettings settings) && {
  model_settings = std::move(settings);
  return std::move(*this);
}

Agent Agent::with_request_params(model::ModelRequestParameters params) && {
  request_params = std::move(params);
  return std::move(*this);
}

Agent Agent::with_trace_recorder(TraceRecorderPtr recorder) && {
  trace_recorder = std::move(recorder);
  return std::move(*this);
}

Agent Agent::with_output_function(OutputFunctionPtr function) && {
  output_functions.push_back(std::move(function));
  return std::move(*this);
}

Agent Agent::with_output_validator(OutputValidatorPtr validator) && {
  output_validators.push_back(std::move(validator));
  return std::move(*this);
}

Agent Agent::with_dynamic_instruction(DynamicInstructionPtr instruction) && {
  dynamic_instructions.push_back(std::move(instruction));
  return std::move(*this);
}

Agent Agent::with_cancellation_token(core::CancellationToken token) && {
  cancellation_token = std::move(token);
  return std::move(*this);
}

Agent Agent::with_output_policy(OutputPolicy policy) && {
  auto schema_function = policy.schema_output_function();
  if (policy.schema) output_schema = std::move(policy.schema);
  append(output_validators, std::move(policy.validators));
  if (schema_function) output_functions.push_back(std::move(schema_function));
  append(output_functions, std::move(policy.functions));
  if (policy.retries) max_output_retries = *policy.retries;
  if (policy.mode) request_params.output_mode = policy.mode;
  if (policy.allow_text_output) request_params.allow_text_output = policy.allow_text_output;
  if (policy.allow_image_output) request_params.allow_image_output = policy.allow_image_output;
  return std::move(*this);
}

Agent Agent::with_capability_bundle(const CapabilityBundle& bundle) && {
  append(capabilities, bundle.hooks());
  append(stream_observers, bundle.stream_observers());
  append(instructions, bundle.get_instructions());
  append(dynamic_instructions, bundle.dynamic_instructions());
  if (auto registry = bundle.get_tools()) tools.insert_registry(*registry);
  if (auto settings = bundle.model_settings()) {
    model_settings = model_settings ? model_settings->merge(*settings) : std::move(*settings);
  }
  if (auto params = bundle.request_params()) request_params = merge_request_params(request_params, *params);
  append(output_functions, bundle.output_functions());
  append(output_validators, bundle.output_validators());
  if (auto limits = bundle.usage_limits()) usage_limits = std::move(*limits);
  return std::move(*this);
}

context::AgentContext Agent::new_context() const {
  context::AgentContext context(agent_id);
  context.agent_registry.insert_or_assign(agent_id.str(), context::AgentInfo(agent_id.str(), name));
  if (name != agent_id.str()) context.metadata.insert_or_assign(std::string(kAgentNameMetadataKey), name);
  return context;
}

AgentResult<std::vector<CapabilityPtr>> Agent::ordered_capabilities() const {
  auto ordered = resolve_capability_order(capabilities);
  if (!ordered) return std::unexpected(AgentError::capability_order(std::move(ordered.error())));
  return std::move(*ordered);
}

AgentResult<std::vector<CapabilityPtr>> Agent::ordered_stream_observers() const {
  auto ordered = resolve_capability_order(stream_observers);
  if (!ordered) return std::unexpected(AgentError::capability_order(std::move(ordered.error())));
  return std::move(*ordered);
}

CapabilityOrder Agent::resolve_order() const { return {ordered_capabilities(), ordered_stream_observers()}; }

CapabilityResult<const std::vector<CapabilityPtr>*> CapabilityOrder::for_validation() const {
  if (!capabilities) {
    const auto* fault = capabilities.error().order_error();
    return std::unexpected(CapabilityError::failed(fault ? fault->display() : capabilities.error().display()));
  }
  return &*capabilities;
}

AgentError Agent::capability_error(CapabilityError error) {
  switch (error.kind()) {
    case CapabilityError::Kind::retry:
      return AgentError::capability(std::string(kUnexpectedRetry) + error.message());
    case CapabilityError::Kind::skip_model_request:
      return AgentError::capability(std::string(kUnexpectedSkip));
    case CapabilityError::Kind::failed:
      return AgentError::capability(error.message());
    case CapabilityError::Kind::cancelled:
      return AgentError::cancelled(error.message());
  }
  return AgentError::capability(error.message());
}

AgentTask<AgentInput> Agent::prepare_run_input(const CapabilityOrder& order, AgentRunState& state,
                                               AgentContext& context, AgentInput input) const {
  if (!order.capabilities) co_return std::unexpected(order.capabilities.error());
  for (const auto& capability : *order.capabilities) {
    auto result = co_await capability->prepare_run_input_with_context(state, context, std::move(input));
    if (!result) co_return std::unexpected(capability_error(std::move(result.error())));
    input = std::move(*result);
  }
  co_return input;
}

AgentTask<void> Agent::call_run_start(const CapabilityOrder& order, AgentRunState& state, AgentContext& context) const {
  return call_each(order.capabilities, [&](const AgentCapability& capability) {
    return capability.on_run_start_with_context(state, context);
  });
}

AgentTask<void> Agent::call_stream_observers(const CapabilityOrder& order, AgentRunState& state,
                                             AgentContext& context, const stream::AgentStreamRecord& record) const {
  return call_each(order.stream_observers, [&](const AgentCapability& capability) {
    return capability.on_stream_event_with_context(state, context, record);
  });
}

AgentTask<void> Agent::call_after_tool_result(const CapabilityOrder& order, AgentRunState& state,
                                              AgentContext& context, const model::ToolCallPart& call,
                                              model::ToolReturnPart& result) const {
  return call_each(order.capabilities, [&](const AgentCapability& capability) {
    return capability.after_tool_result_with_context(state, context, call, result);
  });
}

AgentTask<void> Agent::call_retry(const CapabilityOrder& order, AgentRunState& state, AgentContext& context,
                                  RetryKind kind, std::uint64_t attempt, const std::string& text) const {
  return call_each(order.capabilities, [&state, &context, kind, attempt, &text](const AgentCapability& capability) {
    return capability.on_retry_with_context(state, context, kind, attempt, text);
  });
}

AgentTask<void> Agent::call_run_complete(const CapabilityOrder& order, AgentRunState& state,
                                         AgentContext& context) const {
  return call_each(order.capabilities, [&](const AgentCapability& capability) {
    return capability.on_run_complete_with_context(state, context);
  });
}

namespace {

ActiveSpan start_checkpoint_span(const TraceRecorderPtr& recorder, const AgentContext& context,
                                 core::AgentExecutionNode node) {
  auto spec = SpanSpec(std::string(kCheckpointSpanName));
  if (recorder->records_spans()) {
    spec = std::move(spec).with_attribute(std::string(kCheckpointNodeAttribute), base::to_json(node));
  }
  return ActiveSpan::start(recorder, std::move(spec), context.trace_snapshot, "checkpoint_dropped");
}

}  // namespace

bool Agent::checkpoint_observed(const CapabilityOrder& order) const {
  if (dynamic_cast<const context::DirectAgentExecutor*>(executor.get()) == nullptr) return true;
  // An ordering fault is reported by the checkpoint.
  if (!order.capabilities) return true;
  return std::ranges::any_of(*order.capabilities, [](const CapabilityPtr& capability) {
    return capability->hooks_checkpoints();
  });
}

void Agent::unobserved_checkpoint(const AgentContext& context, core::AgentExecutionNode node) const {
  // Only its span is left of such a checkpoint.
  if (!trace_recorder->records_spans()) return;
  auto span = start_checkpoint_span(trace_recorder, context, node);
  span.close(SpanStatus::ok());
}

AgentTask<context::CheckpointOutcome> Agent::checkpoint(const CapabilityOrder& order, AgentRunState& state,
                                                        AgentContext& context,
                                                        std::optional<std::uint64_t> stream_cursor,
                                                        core::AgentExecutionNode node) const {
  // A run passes several nodes per step: a checkpoint no one would see is not built.
  if (!checkpoint_observed(order)) {
    unobserved_checkpoint(context, node);
    co_return context::CheckpointOutcome::proceed();
  }
  auto span = start_checkpoint_span(trace_recorder, context, node);

  auto checkpoint = context::AgentCheckpoint::create(node, state);
  if (stream_cursor) checkpoint.resume.cursor.stream_cursor = *stream_cursor;
  checkpoint.resume.trace_context = span.context();
  const auto& trace = span.context();
  checkpoint.metadata.insert_or_assign("trace_id", trace.trace_id ? base::Json(*trace.trace_id) : base::Json());
  checkpoint.metadata.insert_or_assign("span_id", trace.span_id ? base::Json(*trace.span_id) : base::Json());

  // Every failure closes the span with its error kind, so no checkpoint span is left open.
  auto fail = [&span](AgentError error) -> AgentResult<context::CheckpointOutcome> {
    span.close(SpanStatus::failed(std::string(agent_error_kind(error))));
    return std::unexpected(std::move(error));
  };

  if (!order.capabilities) co_return fail(order.capabilities.error());
  for (const auto& capability : *order.capabilities) {
    auto result = co_await capability->on_checkpoint_with_context(state, context, checkpoint);
    if (!result) co_return fail(capability_error(std::move(result.error())));
  }

  auto answer = co_await executor->checkpoint(std::move(checkpoint));
  if (!answer) co_return fail(AgentError::executor(std::move(answer.error())));
  span.close(SpanStatus::ok());
  co_return std::move(*answer);
}

}  // namespace quorvantis::runtime
