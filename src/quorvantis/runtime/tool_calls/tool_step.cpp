// The tool phase of a step: its calls one after the other (each driven while its stream records are
// forwarded on a 50 ms tick and its nested tool calls are served) or all at once as tasks of one
// join set; then each result in call order through the after-result hooks, tool retries and the
// tool_return node. The step then goes on, finishes or waits for external input: the loop's
// (loop/run_tool_calls.cpp).
//
// A tool's retries are decided in two places, both from `ToolRegistry::max_retries_for`: within one
// call by `tools/registry_execution.cpp`, which runs the call again after an execution error, and
// across the run here (`handle_result`), which counts the returns that ask the model for a retry and
// fails the run once the budget is spent.

#include "quorvantis/runtime/tool_calls/tool_step.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "quorvantis/async/interval.hpp"
#include "quorvantis/async/join_set.hpp"
#include "quorvantis/async/select.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/runtime/model_call/model_call_phase.hpp"
#include "quorvantis/runtime/offered_tools/codeact_catalog.hpp"
#include "quorvantis/runtime/tool_calls/nested_results.hpp"
#include "quorvantis/runtime/tool_calls/tool_phases.hpp"
#include "quorvantis/runtime/vocabulary/tool_returns.hpp"
#include "quorvantis/tools/tool_dependency.hpp"

namespace quorvantis::runtime::run_loop {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTickPeriod = 50ms;
constexpr std::size_t kMinNestedBudget = 128;

constexpr std::string_view kToolReturnEventName = "quorvantis.tool.return";
constexpr std::string_view kErrorKindKey = "error_kind";
constexpr std::string_view kMessageKey = "message";
constexpr std::string_view kNestedParentKey = "nested_parent_tool_call_id";
constexpr std::string_view kNonResumableEffectKey = "quorvantis_nested_non_resumable_effect";
constexpr std::string_view kToolReturnContentPartsKey = "quorvantis_tool_return_content_parts";
constexpr std::string_view kGeometryBoundKey = "quorvantis_geometry_bound_immutable_media";

constexpr std::string_view kNestedExecutionAbandoned = "nested_tool_execution_abandoned";
constexpr std::string_view kNestedResultAbandoned = "nested_tool_result_abandoned";

constexpr std::string_view kToolRetryLimitStatus = "tool_retry_limit_exceeded";
constexpr std::string_view kTaskFailedStatus = "tool_execution_task_failed";
constexpr std::string_view kMissingReturnStatus = "tool_execution_missing_return";

// Cancels a spawned call when the loop lets go of it (an error, a dropped run).
struct AbortOnExit {
  async::AbortHandle handle;
  ~AbortOnExit() { handle.abort(); }
};

// A result's span status: ok unless it is an error without a control flow; then its "error_kind"
// text, else the fallback.
SpanStatus result_status(const model::ToolReturnPart& result, std::string_view fallback) {
  if (!result.is_error || tool_return_control_flow(result)) return SpanStatus::ok();
  auto kind = result.metadata.find(kErrorKindKey);
  if (kind != result.metadata.end() && kind->second.is_string()) return SpanStatus::failed(kind->second.get<std::string>());
  return SpanStatus::failed(std::string(fallback));
}

SpanEvent tool_return_event(const model::ToolReturnPart& result, const CallDuration& duration) {
  return SpanEvent(std::string(kToolReturnEventName))
      .with_attribute("gen_ai.tool.call.result", base::Json{{"is_error", result.is_error}, {"redacted", true}})
      .with_attribute("quorvantis.tool.duration_ms", duration.ms)
      .with_attribute("quorvantis.tool.is_error", result.is_error);
}

void add_saturating(std::uint64_t& counter, std::uint64_t added) { counter = base::saturating_add(counter, added); }

tools::NestedToolError nested_error(tools::NestedToolError::Kind kind, std::string message = {}) {
  return tools::NestedToolError{kind, std::move(message)};
}

void reply(tools::NestedToolRequest& request, tools::NestedToolReply answer) {
  (void)request.reply.send(std::move(answer));
}

}  // namespace

// What a parallel call's task hands back: its index, its result, when it finished, and the call
// itself, which the task held while it ran.
struct ParallelOutcome {
  std::size_t index = 0;
  model::ToolReturnPart result;
  Clock::time_point finished;
  model::ToolCallPart call;
};

namespace {

// The task owns the call while it runs and gives it back for the result pass: no copy of its
// arguments is made for the task.
asio::awaitable<ParallelOutcome> run_parallel_call(std::shared_ptr<const tools::ToolRegistry> registry,
                                                   model::ToolCallPart call, tools::ToolContext tool_context,
                                                   std::size_t index,
                                                   std::shared_ptr<const std::set<std::string>> offered,
                                                   std::shared_ptr<async::CallCancellation> bound) {
  auto result = co_await run_offered_call(*registry, call, tool_context, offered.get(), bound.get());
  // Measured here: a call's duration ends when it finished, not when the batch did.
  co_return ParallelOutcome{index, std::move(result), Clock::now(), std::move(call)};
}

}  // namespace

AgentTask<void> ToolStep::run_tool_calls(std::shared_ptr<const tools::ToolRegistry> registry,
                                         const std::vector<model::ToolCallPart>& calls) {
  // Calls the tool decision admitted against the tool-call limit and not yet counted.
  admitted_outer_calls = 0;
  for (const auto& call : calls) {
    if (registry->get(call.name)) ++admitted_outer_calls;
  }
  offered_names = context.runtime.prepared_tool_names;
  AgentResult<void> ran;
  if (tool_calls_run_sequentially(agent.sequential_tool_calls, *registry, calls)) {
    for (const auto& call : calls) {
      ran = co_await sequential_call(registry, call);
      if (!ran) co_return base::forward_error(std::move(ran));
    }
  } else {
    ran = co_await parallel_calls(registry, calls);
    if (!ran) co_return base::forward_error(std::move(ran));
  }
  co_return AgentResult<void>{};
}

AgentTask<void> ToolStep::forward_sink(stream::AgentStreamSink& sink) {
  // The whole drained batch goes out: records taken from the sink are never dropped.
  auto drained = sink.drain();
  auto forwarded = co_await run.forward_records(drained);
  co_return forwarded;
}

AgentTask<void> ToolStep::forward_sinks(PreparedCalls& calls) {
  // Call by call, so one call's records stay together whenever they were written. Drained here: most
  // looks find nothing, and then no forwarding call is made.
  for (auto& call : calls) {
    if (!call.stream_sink) continue;
    auto drained = call.stream_sink->drain();
    if (drained.empty()) continue;
    if (auto forwarded = co_await run.forward_records(drained); !forwarded) co_return forwarded;
  }
  co_return AgentResult<void>{};
}

AgentTask<void> ToolStep::sequential_call(std::shared_ptr<const tools::ToolRegistry> registry,
                                          const model::ToolCallPart& call) {
  if (auto checkpointed = co_await run.node(core::AgentExecutionNode::tool_call); !checkpointed) co_return checkpointed;
  run.emit(stream::ToolCallEvent{state.run_step, call});
  if (auto pushed = co_await run.observe(); !pushed) co_return pushed;
  auto prepared = co_await prepare_tool_execution(agent, order, state, context, *registry, call, step_span->context(),
                                                  tool_retry_counts, records, 0);
  if (!prepared) co_return base::forward_error(std::move(prepared));

  // The nested-call limits matter only to a tool that can make nested calls.
  NestedCalls nested;
  std::optional<async::Receiver<tools::NestedToolRequest>> receiver;
  if (registry->requires_nested_invoker(prepared->call.name)) {
    nested.limit = registry->nested_call_limit_for(prepared->call.name);
    nested.budget = registry->nested_result_max_bytes_for(prepared->call.name);
    auto channel = tools::NestedToolInvoker::channel(codeact_target_names(*registry, context), 1);
    nested.targets = channel.first.allowed_tool_names();
    prepared->tool_context.dependencies.insert(std::move(channel.first));
    receiver.emplace(std::move(channel.second));
  }

  // The call's task carries the race against the run's cancellation (async/call_cancellation.hpp).
  auto bound = tools::ToolRegistry::call_cancellation(prepared->tool_context);
  auto execution = async::spawn(
      execute_prepared_tool_call(registry, prepared->call, std::move(prepared->tool_context), 0, offered_names, bound),
      bound);
  AbortOnExit abort_on_exit{execution.abort_handle()};
  const auto executor = co_await asio::this_coro::executor;
  std::optional<async::Interval> tick;
  if (prepared->stream_sink) tick.emplace(executor, kTickPeriod, async::MissedTicks::skip);

  for (;;) {
    std::array<async::Branch*, 3> branches{&execution, receiver ? &*receiver : nullptr, tick ? &*tick : nullptr};
    auto ready = co_await async::first_ready(branches);
    if (!ready || *ready == 0) break;
    if (*ready == 1) {
      auto request = co_await receiver->recv();
      // Every invoker handle is gone: nothing more can arrive, so stop listening.
      if (!request) {
        receiver.reset();
        continue;
      }
      auto served = co_await serve_nested(registry, *prepared, nested, *request, execution);
      if (!served) co_return base::forward_error(std::move(served));
      if (*served) break;
      continue;
    }
    co_await tick->tick();
    if (auto forwarded = co_await forward_sink(*prepared->stream_sink); !forwarded) co_return forwarded;
  }

  auto joined = co_await execution.join();
  if (!joined) co_return std::unexpected(AgentError::capability("tool execution task failed: " + joined.error().display()));
  model::ToolReturnPart result = std::move(joined->second);
  // Whatever the tool wrote up to its end reaches the stream before the result is stamped.
  if (prepared->stream_sink) {
    if (auto forwarded = co_await forward_sink(*prepared->stream_sink); !forwarded) co_return forwarded;
  }
  auto duration = stamp_result(*prepared, result, nested, Clock::now());
  if (auto within = check_usage(agent, state); !within) co_return base::forward_error(std::move(within));
  auto handled = co_await handle_result(*registry, prepared->call, std::move(result), duration);
  co_return handled;
}

CallDuration ToolStep::stamp_result(PreparedToolExecution& prepared, model::ToolReturnPart& result,
                                const NestedCalls& nested, Clock::time_point finished) {
  if (nested.child_media) {
    for (const auto key : {std::string_view(kToolReturnContentPartsKey), std::string_view(kToolReturnPromptKey),
                           std::string_view(kGeometryBoundKey)}) {
      result.private_metadata.erase(std::string(key));
    }
    if (nested.media) {
      for (const auto& [key, value] : *nested.media) result.private_metadata.insert_or_assign(key, value);
    }
  }
  if (nested.terminal) {
    result.is_error = true;
    if (nested.terminal_result) attach_bounded_nested_terminal_result(result.content.mutate(), *nested.terminal_result, nested.budget);
  }
  const CallDuration duration = call_duration_between(prepared.started, finished);
  result.metadata.emplace(std::string(kToolDurationMsKey), duration.ms);
  result.metadata.emplace(std::string(kToolDurationSecondsKey), duration.seconds);
  if (prepared.span.recording()) prepared.span.record_event(tool_return_event(result, duration));
  prepared.span.close(result_status(result, "tool_error"));
  prepared.assembly.apply_to(context);
  state.usage = context.usage;
  return duration;
}

AgentTask<void> ToolStep::handle_result(const tools::ToolRegistry& registry, const model::ToolCallPart& call,
                                        model::ToolReturnPart result, CallDuration duration) {
  if (auto hooked = co_await agent.call_after_tool_result(order, state, context, call, result); !hooked) co_return hooked;
  result.metadata.insert_or_assign(std::string(kToolDurationMsKey), duration.ms);
  result.metadata.insert_or_assign(std::string(kToolDurationSecondsKey), duration.seconds);

  if (result.is_error && is_tool_retry_return(result)) {
    const std::uint64_t used = tool_retry_counts.contains(call.name) ? tool_retry_counts.at(call.name) : 0;
    const std::uint64_t budget = registry.max_retries_for(call.name);
    if (used >= budget) {
      run.close_spans(kToolRetryLimitStatus);
      AgentError error = AgentError::tool_retry_limit_exceeded(call.name, budget);
      auto reported = co_await run.fail_or_cancel(std::move(error));
      co_return std::unexpected(std::move(reported));
    }
    tool_retry_counts[call.name] = used + 1;
    if (auto hooked = co_await agent.call_retry(order, state, context, RetryKind::tool, used + 1, call.name); !hooked) {
      co_return hooked;
    }
    mark_tool_retry_return(result, used + 1, budget);
  }

  // The record holds a copy of the result: a plain run keeps no records, so it makes none.
  if (records) run.emit(stream::ToolReturnEvent{state.run_step, result});
  if (auto pushed = co_await run.observe(); !pushed) co_return pushed;
  record_tool_control_flow(state, result);
  if (is_successful_tool_return(result)) {
    add_saturating(state.usage.tool_calls, 1);
    add_saturating(context.usage.tool_calls, 1);
  }
  if (admitted_outer_calls > 0) --admitted_outer_calls;
  state.pending_tool_returns.push_back(std::move(result));
  if (auto forwarded = co_await run.forward_events(); !forwarded) co_return forwarded;
  auto checkpointed = co_await run.node(core::AgentExecutionNode::tool_return);
  co_return checkpointed;
}

AgentTask<bool> ToolStep::serve_nested(std::shared_ptr<const tools::ToolRegistry> registry,
                                       PreparedToolExecution& outer, NestedCalls& nested,
                                       tools::NestedToolRequest& request, async::JoinHandle<ExecutedCall>& execution) {
  using Kind = tools::NestedToolError::Kind;
  if (nested.terminal) {
    reply(request, std::unexpected(nested_error(
                       Kind::not_allowed, "nested execution is terminal after a prior non-resumable child result")));
    co_return false;
  }
  if (nested.budget < kMinNestedBudget) {
    nested.terminal = true;
    reply(request, std::unexpected(nested_error(
                       Kind::not_allowed, "nested execution output budget cannot retain terminal effect evidence")));
    co_return false;
  }
  // The invoker names the tools it may reach; the loop holds it to them.
  if (!nested.targets.contains(request.tool_name)) {
    reply(request, std::unexpected(nested_error(
                       Kind::not_allowed, fmt::format("target {} is not a nested tool target",
                                                      base::debug_quote(request.tool_name)))));
    co_return false;
  }
  add_saturating(nested.counter, 1);
  if (nested.counter > nested.limit) {
    reply(request, std::unexpected(nested_error(Kind::limit_exceeded)));
    co_return false;
  }
  // The outer calls of this step were admitted against the limit before any of them ran; a nested
  // call must fit beside them.
  if (agent.usage_limits && agent.usage_limits->tool_calls_limit) {
    std::uint64_t count = state.usage.tool_calls;
    add_saturating(count, admitted_outer_calls);
    add_saturating(count, 1);
    if (count > *agent.usage_limits->tool_calls_limit) {
      co_return std::unexpected(AgentError::usage_limit_exceeded(
          usage::UsageLimitError::tool_calls_limit_exceeded(*agent.usage_limits->tool_calls_limit, count)));
    }
  }

  model::ToolCallPart call;
  call.id = fmt::format("{}:nested:{}", outer.call.id, nested.counter);
  call.name = request.tool_name;
  call.arguments = model::ToolArguments::parsed(request.arguments);

  const auto abandon = [&](std::string_view reason, bool effect) {
    reply(request, std::unexpected(nested_error(Kind::cancelled)));
    base::Json payload{{"parent_tool_call_id", outer.call.id}, {"child_tool_call_id", call.id}, {"reason", reason}};
    if (effect) payload["effect_may_have_completed"] = true;
    context.publish_event(core::AgentEvent(std::string(kNestedExecutionAbandoned), std::move(payload)));
  };

  run.emit(stream::ToolCallEvent{state.run_step, call});
  if (auto pushed = co_await run.observe(); !pushed) {
    co_return base::forward_error(std::move(pushed));
  }
  if (execution.is_finished()) {
    abandon("outer execution completed during child call emission", false);
    co_return true;
  }
  auto prepared = co_await prepare_tool_execution(agent, order, state, context, *registry, call, outer.span.context(),
                                                  tool_retry_counts, records, 0);
  if (!prepared) co_return base::forward_error(std::move(prepared));
  if (execution.is_finished()) {
    abandon("outer execution completed during child preparation", false);
    co_return true;
  }

  auto bound = tools::ToolRegistry::call_cancellation(prepared->tool_context);
  auto child = async::spawn(
      execute_prepared_tool_call(registry, prepared->call, std::move(prepared->tool_context), 0, nullptr, bound), bound);
  AbortOnExit abort_child{child.abort_handle()};
  std::array<async::Branch*, 2> branches{&child, &execution};
  auto first = co_await async::first_ready(branches);
  if (!child.is_finished() && first && *first == 1) {
    abandon("outer execution completed before child", false);
    co_return true;
  }
  auto joined = co_await child.join();
  if (!joined) co_return std::unexpected(AgentError::capability("tool execution task failed: " + joined.error().display()));
  model::ToolReturnPart result = std::move(joined->second);

  if (prepared->stream_sink) {
    if (auto forwarded = co_await forward_sink(*prepared->stream_sink); !forwarded) {
      co_return base::forward_error(std::move(forwarded));
    }
  }
  if (execution.is_finished()) {
    abandon("outer execution completed during child stream emission", true);
    co_return true;
  }

  const CallDuration duration = call_duration_between(prepared->started, Clock::now());
  result.metadata.insert_or_assign(std::string(kToolDurationMsKey), duration.ms);
  result.metadata.insert_or_assign(std::string(kToolDurationSecondsKey), duration.seconds);
  result.metadata.insert_or_assign(std::string(kNestedParentKey), outer.call.id);
  if (prepared->span.recording()) {
    prepared->span.record_event(
        tool_return_event(result, duration).with_attribute("quorvantis.nested.parent_tool_call_id", outer.call.id));
  }
  prepared->span.close(result_status(result, "nested_tool_error"));
  prepared->assembly.apply_to(context);
  state.usage = context.usage;

  if (auto hooked = co_await agent.call_after_tool_result(order, state, context, prepared->call, result); !hooked) {
    co_return base::forward_error(std::move(hooked));
  }
  if (execution.is_finished()) {
    abandon("outer execution completed during child result hooks", true);
    co_return true;
  }
  if (is_successful_tool_return(result)) {
    add_saturating(state.usage.tool_calls, 1);
    add_saturating(context.usage.tool_calls, 1);
  }
  if (auto within = check_usage(agent, state); !within) co_return base::forward_error(std::move(within));

  if (records) run.emit(stream::ToolReturnEvent{state.run_step, result});
  if (auto pushed = co_await run.observe(); !pushed) {
    co_return base::forward_error(std::move(pushed));
  }
  if (auto forwarded = co_await run.forward_events(); !forwarded) co_return base::forward_error(std::move(forwarded));
  if (execution.is_finished()) {
    abandon("outer execution completed during child result emission", true);
    co_return true;
  }

  auto media = geometry_bound_child_media(result.private_metadata);
  if (media) {
    nested.media = std::move(media);
    nested.child_media = true;
  }
  tools::NestedToolReply answer;
  if (base::json_flag(result.metadata, kNonResumableEffectKey)) {
    nested.terminal = true;
    if (!nested.media) nested.child_media = true;
    nested.terminal_result = bounded_nested_terminal_result(prepared->call.name, result.content, nested.budget);
    answer = std::unexpected(nested_error(
        Kind::not_allowed, fmt::format("target {} reported an effect-bearing failure", prepared->call.name)));
  } else if (auto flow = tool_return_control_flow(result)) {
    nested.terminal = true;
    answer = std::unexpected(
        nested_error(Kind::not_allowed, fmt::format("target {} requested {}", prepared->call.name, *flow)));
  } else if (result.is_error) {
    const auto message = result.metadata.find(kMessageKey);
    answer = std::unexpected(nested_error(Kind::failed, message != result.metadata.end() && message->second.is_string()
                                                            ? message->second.get<std::string>()
                                                            : std::string("target execution failed")));
  } else {
    answer = tools::NestedToolResult{result.content, {}};
  }
  if (!request.reply.send(std::move(answer))) {
    context.publish_event(core::AgentEvent(std::string(kNestedResultAbandoned),
                                           {{"parent_tool_call_id", outer.call.id}, {"child_tool_call_id", call.id}}));
  }
  co_return false;
}

AgentTask<void> ToolStep::parallel_calls(std::shared_ptr<const tools::ToolRegistry> registry,
                                         const std::vector<model::ToolCallPart>& calls) {
  PreparedCalls prepared;
  prepared.reserve(calls.size());
  for (std::size_t index = 0; index < calls.size(); ++index) {
    if (auto checkpointed = co_await run.node(core::AgentExecutionNode::tool_call); !checkpointed) {
      co_return checkpointed;
    }
    run.emit(stream::ToolCallEvent{state.run_step, calls[index]});
    if (auto pushed = co_await run.observe(); !pushed) co_return pushed;
    auto ready = co_await prepare_tool_execution(agent, order, state, context, *registry, calls[index],
                                                 step_span->context(), tool_retry_counts, records, index);
    if (!ready) co_return base::forward_error(std::move(ready));
    prepared.push_back(std::move(*ready));
  }

  async::JoinSet<ParallelOutcome> tasks;
  for (auto& call : prepared) {
    // Each call's task carries the race against the run's cancellation (async/call_cancellation.hpp).
    auto bound = tools::ToolRegistry::call_cancellation(call.tool_context);
    tasks.spawn(run_parallel_call(registry, std::move(call.call), std::move(call.tool_context), call.index,
                                  offered_names, bound),
                bound);
  }
  std::vector<std::optional<ParallelOutcome>> slots(prepared.size());
  std::size_t remaining = prepared.size();
  const auto executor = co_await asio::this_coro::executor;
  std::optional<async::Interval> tick;
  if (records) tick.emplace(executor, kTickPeriod, async::MissedTicks::skip);

  std::vector<std::size_t> finished;
  while (remaining > 0) {
    std::array<async::Branch*, 2> branches{&tasks, tick ? &*tick : nullptr};
    auto ready = co_await async::first_ready(branches);
    if (ready && *ready == 1) {
      co_await tick->tick();
      auto forwarded = co_await forward_sinks(prepared);
      if (!forwarded) co_return forwarded;
      continue;
    }
    // Every call that has ended by now is taken in one pass, and only their sinks are looked at:
    // the others' records go out on the tick, or with their own call.
    finished.clear();
    for (auto next = co_await tasks.join_next(); next; next = tasks.try_join_next()) {
      if (!*next) {
        run.close_spans(kTaskFailedStatus);
        AgentError error = AgentError::capability("tool execution task failed: " + next->error().display());
        auto reported = co_await run.fail_or_cancel(std::move(error));
        co_return std::unexpected(std::move(reported));
      }
      const std::size_t index = (*next)->index;
      if (index < slots.size()) {
        slots[index] = std::move(**next);
        finished.push_back(index);
      }
      if (remaining > 0) --remaining;
    }
    if (finished.empty() && tasks.empty()) break;
    // In call order, as the tick forwards them.
    std::sort(finished.begin(), finished.end());
    for (const std::size_t index : finished) {
      if (!prepared[index].stream_sink) continue;
      if (auto forwarded = co_await forward_sink(*prepared[index].stream_sink); !forwarded) co_return forwarded;
    }
  }
  auto forwarded = co_await forward_sinks(prepared);
  if (!forwarded) co_return forwarded;

  // The result pass: results in call order, whatever order they finished in.
  for (auto& call : prepared) {
    auto& slot = slots[call.index];
    if (!slot) {
      run.close_spans(kMissingReturnStatus);
      AgentError error = AgentError::capability("tool execution task ended without a return");
      auto reported = co_await run.fail_or_cancel(std::move(error));
      co_return std::unexpected(std::move(reported));
    }
    call.call = std::move(slot->call);
    model::ToolReturnPart result = std::move(slot->result);
    auto duration = stamp_result(call, result, NestedCalls{}, slot->finished);
    if (auto within = check_usage(agent, state); !within) co_return base::forward_error(std::move(within));
    auto handled = co_await handle_result(*registry, call.call, std::move(result), duration);
    if (!handled) co_return handled;
  }
  co_return AgentResult<void>{};
}


}  // namespace quorvantis::runtime::run_loop
