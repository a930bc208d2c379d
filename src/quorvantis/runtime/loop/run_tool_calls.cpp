// The tool phase of a step as the loop runs it: the calls (tool_calls/tool_step.cpp) lent the
// run's conventions, then where the run goes: another model turn, the end with the held-back
// output, or the waiting exit.

#include "quorvantis/runtime/loop/run_frame.hpp"

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/runtime/loop/response_phases.hpp"
#include "quorvantis/runtime/tool_calls/tool_phases.hpp"
#include "quorvantis/runtime/tool_calls/tool_step.hpp"

namespace quorvantis::runtime::run_loop {

namespace {

constexpr std::string_view kDeferredRequested = "deferred_requested";
constexpr std::string_view kRunWaiting = "run_waiting";

}  // namespace

AgentTask<StepEnd> RunFrame::run_tool_calls(std::shared_ptr<const tools::ToolRegistry> registry,
                                            std::vector<model::ToolCallPart> calls,
                                            std::optional<FinalOutput> held_output) {
  ToolStep tools(run, tool_retry_counts);
  if (auto ran = co_await tools.run_tool_calls(std::move(registry), calls); !ran) {
    co_return base::forward_error(std::move(ran));
  }
  auto outcome = co_await tool_phase_outcome(std::move(held_output));
  co_return outcome;
}

AgentTask<StepEnd> RunFrame::tool_phase_outcome(std::optional<FinalOutput> held_output) {
  auto outcome = execute_tools_phase(run.state, context, std::move(held_output), run.run_id, conversation_id);
  if (auto* go_on = std::get_if<ExecuteToolsOutcome::Continue>(&outcome.value)) {
    if (!go_on->guard_message.empty()) {
      run.emit(stream::SteeringGuardEvent{run.state.run_step, go_on->guard_message});
      if (auto pushed = co_await run.observe(); !pushed) {
        co_return base::forward_error(std::move(pushed));
      }
    }
    step_prompt = std::move(go_on->guard_message);
    run.step_span->close(SpanStatus::ok());
    co_return StepEnd{StepEnd::Kind::next_step, {}};
  }
  if (auto* finish = std::get_if<ExecuteToolsOutcome::Finish>(&outcome.value)) {
    auto completed = co_await complete(std::move(finish->output.text), std::move(finish->output.structured));
    co_return completed;
  }

  // The waiting exit.
  const auto point = await_external_phase(run.state, context);
  for (const auto& deferred : run.state.deferred_tool_returns) {
    auto request = deferred.metadata.find("deferred");
    context.publish_event(core::AgentEvent(
        std::string(kDeferredRequested),
        {{"run_id", run.run_id.str()},
         {"tool_call_id", deferred.tool_call_id},
         {"tool_name", deferred.name},
         {"deferred_id", fmt::format("deferred_{}_{}", run.run_id.str(), deferred.tool_call_id)},
         {"request", request != deferred.metadata.end() ? request->second : base::Json()}}));
  }
  context.publish_event(core::AgentEvent(std::string(kRunWaiting),
                                         {{"run_id", run.run_id.str()},
                                          {"pending_approvals", run.state.pending_approval_tool_returns.size()},
                                          {"deferred_tools", run.state.deferred_tool_returns.size()}}));
  if (auto forwarded = co_await run.forward_events(); !forwarded) co_return base::forward_error(std::move(forwarded));
  run.emit(stream::SuspendedEvent{point.node, point.reason});
  if (auto pushed = co_await run.observe(); !pushed) {
    co_return base::forward_error(std::move(pushed));
  }
  if (auto checkpointed = co_await run.node(point.node); !checkpointed) {
    co_return base::forward_error(std::move(checkpointed));
  }
  co_await run.close_toolsets_once();
  if (auto forwarded = co_await run.forward_events(); !forwarded) co_return base::forward_error(std::move(forwarded));
  run.step_span->close(SpanStatus::ok());
  run.run_span->close(SpanStatus::ok());
  context.finish_run();
  co_return StepEnd{StepEnd::Kind::waiting, {}};
}

}  // namespace quorvantis::runtime::run_loop
