// The run body and its step loop: what a run prepares, the loop over its steps, and the top of
// each step.

#include "quorvantis/runtime/loop/run_frame.hpp"

#include "quorvantis/base/expected.hpp"
#include "quorvantis/runtime/loop/response_phases.hpp"
#include "quorvantis/runtime/offered_tools/run_toolsets.hpp"
#include "quorvantis/runtime/request/request_parts.hpp"
#include "quorvantis/runtime/request/request_phase.hpp"
#include "quorvantis/runtime/tool_calls/nested_results.hpp"

namespace quorvantis::runtime::run_loop {

namespace {

constexpr std::string_view kStepLimitStatus = "step_limit_exceeded";
constexpr std::size_t kRecordsPerRun = 32;

std::string agent_name_of(const AgentContext& context) {
  const auto entry = context.agent_registry.find(context.agent_id.str());
  return entry == context.agent_registry.end() ? context.agent_id.str() : entry->second.agent_name;
}

}  // namespace

AgentTask<std::optional<std::string>> RunFrame::run_body() {
  // Read before anything changes the context.
  const auto durable_run_id = durable_run_id_from_context(context);
  context.prepare_new_run();
  run.run_id = durable_run_id ? core::RunId(*durable_run_id) : *context.run_id;
  context.run_id = run.run_id;
  conversation_id = context.conversation_id;

  // A recorder that keeps no spans is handed neither a name nor attributes: building them is most
  // of a span's cost.
  SpanSpec spec;
  if (agent.trace_recorder->records_spans()) {
    spec = SpanSpec(std::string(kRunSpanName))
               .with_attribute("gen_ai.operation.name", "invoke_agent")
               .with_attribute("gen_ai.agent.id", context.agent_id.str())
               .with_attribute("gen_ai.agent.name", agent_name_of(context))
               .with_attribute("gen_ai.conversation.id", conversation_id.str())
               .with_attribute("quorvantis.run.id", run.run_id.str());
  }
  run.run_span.emplace(ActiveSpan::start_with_constant_drop_status(agent.trace_recorder, std::move(spec),
                                                                   context.trace_snapshot, kRunSpanDropStatus));
  // Every span and tool call of the run is a child of the run span.
  context.trace_snapshot = run.run_span->context();

  if (agent.model_config) context.merge_model_config(*agent.model_config);
  if (agent.tool_config) context.merge_tool_config(*agent.tool_config);
  history_start = context.message_history.size();

  run.state.run_id = run.run_id;
  run.state.conversation_id = conversation_id;
  run.state.message_history = context.message_history;
  run.state.usage = context.usage;
  run.state.run_step = 0;
  run.state.status = core::RunLifecycle::running;
  run.state.pending_tool_returns = std::move(context.pending_tool_returns);
  context.pending_tool_returns.clear();
  run.state.parent_run_id = context.parent_run_id;
  run.state.parent_task_id = context.parent_task_id;
  sync_compact_context_metadata(context, run.state, &compact_prompt);

  run.emitted_event_count = context.events.events.size();
  // A short run pushes about twenty records: room for them at once spares the list's regrowths,
  // each a move of every record into a larger block.
  if (records) records->reserve(records->size() + kRecordsPerRun);
  // Resolved once: every hook caller and phase of the run takes this order.
  run.order = agent.resolve_order();
  session = agent.model->start_run_session();

  auto loop = co_await step_loop();
  co_await session->close();
  session.reset();
  if (loop || !context.runtime.run_active) co_return loop;

  // The loop ended at once and left the run open: the step span goes with its drop status, the run
  // span closes with the error's kind, and the run is reported here.
  run.step_span.reset();
  run.run_span->close(SpanStatus::failed(std::string(agent_error_kind(loop.error()))));
  auto reported = co_await run.fail_or_cancel(std::move(loop.error()));
  co_return std::unexpected(std::move(reported));
}

asio::awaitable<void> RunFrame::guard_open_run(const AgentError& error) {
  auto reported = co_await run.fail_or_cancel(error, ExitReporting::unobserved);
  (void)reported;
}

AgentTask<std::optional<std::string>> RunFrame::step_loop() {
  if (auto started = co_await run_start(); !started) co_return base::forward_error(std::move(started));

  // The input's text is read only here from now on.
  step_prompt = std::move(run_input_text);
  first_request = true;
  output_retries = 0;
  model_error_retries = 0;
  tool_retry_counts.clear();
  for (;;) {
    auto end = co_await step();
    if (!end) co_return base::forward_error(std::move(end));
    if (end->kind == StepEnd::Kind::completed) co_return std::optional<std::string>(std::move(end->output));
    if (end->kind == StepEnd::Kind::waiting) co_return std::optional<std::string>();
  }
}

AgentTask<void> RunFrame::run_start() {
  // Published now, streamed at the first forwarding (after the toolsets are ready).
  publish_run_event(kRunStartEvent);
  run.emit(stream::RunStartEvent{run.run_id.str(), conversation_id.str()});
  if (!run.observe_at_once()) {
    if (auto observed = co_await run.observe(); !observed) co_return observed;
  }

  auto prepared = co_await agent.prepare_run_input(run.order, run.state, context, std::move(input));
  if (!prepared) {
    auto reported = co_await run.fail_or_cancel(std::move(prepared.error()));
    co_return std::unexpected(std::move(reported));
  }
  input = std::move(*prepared);
  run_input_text = input.text_projection();
  // The input is not read again: its parts move.
  run_content_parts = std::move(input.parts);
  if (run_content_parts.empty()) run_content_parts.emplace_back(model::TextContent{run_input_text});
  // A resumed run first answers its pending tool calls; it has no user prompt of its own.
  if (run.state.pending_tool_returns.empty()) {
    context.user_prompts = run_content_parts;
  } else {
    context.user_prompts.reset();
  }
  context.previous_assistant_response_reference = previous_assistant_response_reference(context.message_history.get());
  sync_compact_context_metadata(context, run.state, &compact_prompt);

  if (auto started = co_await agent.call_run_start(run.order, run.state, context); !started) co_return started;
  context.runtime.agent_run_parameter = run.state.run_step;

  auto tools = co_await prepare_run_tools(agent, context, true);
  if (!tools) {
    auto reported = co_await run.fail_or_cancel(std::move(tools.error()));
    co_return std::unexpected(std::move(reported));
  }
  run_tools = std::make_shared<const tools::ToolRegistry>(std::move(*tools));
  context_management_tools = context.runtime.context_management_tools;
  if (!run.forward_events_at_once()) {
    if (auto forwarded = co_await run.forward_events(); !forwarded) co_return forwarded;
  }
  if (run.node_at_once(core::AgentExecutionNode::run_start)) co_return AgentResult<void>{};
  auto checkpointed = co_await run.node(core::AgentExecutionNode::run_start);
  co_return checkpointed;
}

AgentTask<StepEnd> RunFrame::step() {
  run.step_span.reset();
  SpanSpec spec;
  if (agent.trace_recorder->records_spans()) {
    spec = SpanSpec(std::string(kStepSpanName)).with_attribute(std::string(kRunStepAttribute), run.state.run_step);
  }
  run.step_span.emplace(ActiveSpan::start_with_constant_drop_status(agent.trace_recorder, std::move(spec),
                                                                    run.run_span->context(), kStepSpanDropStatus));
  // Counted in accepted responses: retried model errors do not use up steps.
  if (run.state.run_step >= agent.max_steps) {
    run.close_spans(kStepLimitStatus);
    AgentError error = AgentError::step_limit_exceeded(run.state.run_step);
    auto reported = co_await run.fail_or_cancel(std::move(error));
    co_return std::unexpected(std::move(reported));
  }
  context.runtime.agent_run_parameter = run.state.run_step;

  // The first step uses the tools prepared at run start; later ones see what changed since. Without
  // toolsets nothing did: the registry is the agent's own, and only the list of context-managing
  // tools, which a tool may have changed, is put back.
  if (run.state.run_step > 0) {
    if (agent.toolsets.empty()) {
      context.runtime.context_management_tools = context_management_tools;
    } else {
      auto tools = co_await prepare_run_tools(agent, context, false);
      if (!tools) {
        run.close_spans(kCapabilityErrorStatus);
        auto reported = co_await run.fail_or_cancel(std::move(tools.error()));
        co_return std::unexpected(std::move(reported));
      }
      run_tools = std::make_shared<const tools::ToolRegistry>(std::move(*tools));
    }
    if (!run.forward_events_at_once()) {
      if (auto forwarded = co_await run.forward_events(); !forwarded) {
        co_return base::forward_error(std::move(forwarded));
      }
    }
  }
  // node_start, with its push observed only when someone can see it.
  run.start_node(core::AgentExecutionNode::prepare_model_request);
  if (!run.observe_at_once()) {
    if (auto started = co_await run.observe(); !started) co_return base::forward_error(std::move(started));
  }
  auto end = co_await model_turn();
  co_return end;
}

}  // namespace quorvantis::runtime::run_loop
