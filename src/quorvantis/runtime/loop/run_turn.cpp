// The model turn of a step: the request and its checkpoints, the model call with its stream, stream
// resumes and model-error retries, the response's landing and usage booking, its classification,
// the final-output path, output validation and the run's completion.

#include <algorithm>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/runtime/loop/run_frame.hpp"

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/runtime/history/retry_recovery.hpp"
#include "quorvantis/runtime/loop/response_phases.hpp"
#include "quorvantis/runtime/model_call/model_call_phase.hpp"
#include "quorvantis/runtime/model_call/provider_invocation.hpp"
#include "quorvantis/runtime/request/request_phase.hpp"
#include "quorvantis/runtime/request/steering.hpp"
#include "quorvantis/runtime/tool_calls/tool_phases.hpp"
#include "quorvantis/runtime/tracing/trace_summaries.hpp"
#include "quorvantis/usage/pricing.hpp"

namespace quorvantis::runtime::run_loop {

namespace {

constexpr std::string_view kModelSpanName = "gen_ai.inference";
constexpr std::string_view kModelSpanDropStatus = "model_request_dropped";
constexpr std::string_view kModelStreamResumeEvent = "model_stream_resume";
constexpr std::string_view kModelErrorRetryEvent = "model_error_retry";
constexpr std::string_view kRunCompleteEvent = "run_complete";
constexpr std::string_view kTerminalObserverFailedEvent = "terminal_stream_observer_failed";
constexpr std::string_view kIncompleteStreamText = "model stream ended before final result";
constexpr std::string_view kMissingFinalResultText = "model stream did not produce a final result";
constexpr std::string_view kContinuationPrompt =
    "The previous streaming model request failed before the agent finished.\n"
    "Continue the task from the available conversation history. Avoid repeating completed work.";
constexpr std::uint64_t kMaxModelErrorRetries = 2;

constexpr std::string_view kModelErrorStatus = "model_error";
constexpr std::string_view kModelCancelledStatus = "model_cancelled";
constexpr std::string_view kMissingFinalResultStatus = "missing_final_result";
constexpr std::string_view kUsageLimitStatus = "usage_limit";
constexpr std::string_view kOutputRetryLimitStatus = "output_retry_limit_exceeded";
constexpr std::string_view kToolCallsRequireToolsStatus = "tool_calls_require_tools";

using Step = ProviderInvocationStep;

// How a failed tool decision closes the spans.
std::string_view tool_decision_status(const AgentError& error) {
  switch (error.kind()) {
    case AgentError::Kind::output_retry_limit_exceeded:
      return kOutputRetryLimitStatus;
    case AgentError::Kind::usage_limit_exceeded:
      return kUsageLimitStatus;
    case AgentError::Kind::tool_calls_require_tools:
      return kToolCallsRequireToolsStatus;
    default:
      return kCapabilityErrorStatus;
  }
}

StepEnd next_step() { return StepEnd{StepEnd::Kind::next_step, {}}; }

}  // namespace

AgentTask<StepEnd> RunFrame::model_turn() {
  step_skipped = false;
  if (!run.checkpoint_node_at_once()) {
    if (auto checkpointed = co_await run.checkpoint_node(); !checkpointed) {
      co_return base::forward_error(std::move(checkpointed));
    }
  }

  TurnInput turn{step_prompt, run_content_parts.get(), first_request, run.run_id, conversation_id};
  auto prepared = co_await prepare_request_phase(agent, run.order, run.state, context, turn);
  if (!prepared) co_return base::forward_error(std::move(prepared));
  first_request = false;
  std::optional<model::ModelSettings> settings = std::move(prepared->settings);
  std::optional<model::ModelResponse> skipped = std::move(prepared->skipped_response);

  // Compaction bookkeeping: the first step remembers the user's prompt; a skipped turn forwards
  // its events with the request.
  if (run.state.run_step == 0) {
    capture_effective_user_prompt_for_compact_restore(context, prepared->request);
    sync_compact_context_metadata(context, run.state, &compact_prompt);
    if (!skipped) {
      if (!run.forward_events_at_once()) {
        if (auto forwarded = co_await run.forward_events(); !forwarded) {
          co_return base::forward_error(std::move(forwarded));
        }
      }
    }
  } else if (!skipped) {
    sync_compact_context_metadata(context, run.state, &compact_prompt);
    if (!run.forward_events_at_once()) {
      if (auto forwarded = co_await run.forward_events(); !forwarded) {
        co_return base::forward_error(std::move(forwarded));
      }
    }
  }

  append_to_history(std::move(prepared->request));
  run.emit(stream::ModelRequestEvent{run.state.run_step});
  if (!run.observe_at_once()) {
    if (auto pushed = co_await run.observe(); !pushed) {
      co_return base::forward_error(std::move(pushed));
    }
  }
  // The request carries them now.
  run.state.pending_tool_returns.clear();
  if (!run.forward_events_at_once()) {
    if (auto forwarded = co_await run.forward_events(); !forwarded) co_return base::forward_error(std::move(forwarded));
  }
  if (!run.node_at_once(core::AgentExecutionNode::before_model_request)) {
    if (auto checkpointed = co_await run.node(core::AgentExecutionNode::before_model_request); !checkpointed) {
      co_return base::forward_error(std::move(checkpointed));
    }
  }

  if (skipped) {
    step_skipped = true;
    auto landed = co_await land_response(std::move(*skipped));
    co_return landed;
  }
  auto called = co_await call_model(std::move(settings));
  if (!called) co_return base::forward_error(std::move(called));
  if (!*called) co_return next_step();
  auto landed = co_await land_response(std::move(**called));
  co_return landed;
}

AgentTask<std::optional<model::ModelResponse>> RunFrame::call_model(std::optional<model::ModelSettings> settings) {
  auto call =
      co_await prepare_model_call_phase(agent, run.order, run.state, context, *run_tools, run.run_id, conversation_id);
  if (!call) co_return base::forward_error(std::move(call));
  if (call->steering_target) {
    auto& request = std::get<model::ModelRequest>(call->messages.mutate()[*call->steering_target]);
    apply_runtime_steering_messages(context, request.parts.mutate());
    sync_compact_context_metadata(context, run.state, &compact_prompt);
    if (!run.forward_events_at_once()) {
      if (auto forwarded = co_await run.forward_events(); !forwarded) {
        co_return base::forward_error(std::move(forwarded));
      }
    }
  }
  if (auto valid = validate_model_request_messages(call->messages.get()); !valid) {
    co_return base::forward_error(std::move(valid));
  }
  // From here the run's history is what the model receives; the provider request shares it.
  run.state.message_history = std::move(call->messages);
  context.message_history = run.state.message_history;

  auto provider = co_await prepare_provider_request_phase(run.order, run.state, context, run.state.message_history,
                                                          std::move(call->params), std::move(settings));
  if (!provider) co_return base::forward_error(std::move(provider));

  SpanSpec spec;
  if (agent.trace_recorder->records_spans()) {
    spec = SpanSpec(std::string(kModelSpanName))
               .with_attribute("gen_ai.operation.name", "chat")
               .with_attribute("gen_ai.agent.id", context.agent_id.str())
               .with_attribute("gen_ai.conversation.id", conversation_id.str())
               .with_attribute("quorvantis.run.id", run.run_id.str())
               .with_attribute("gen_ai.request.model", agent.model->model_name());
    if (auto provider_name = agent.model->provider_name()) {
      spec = std::move(spec).with_attribute("gen_ai.provider.name", *provider_name);
    }
  }
  ActiveSpan model_span = ActiveSpan::start_with_constant_drop_status(agent.trace_recorder, std::move(spec),
                                                                      run.step_span->context(), kModelSpanDropStatus);
  record_model_request_event(model_span, provider->messages.size(), provider->settings, provider->params);

  // Filled in place: each builder step would move the whole context once more.
  model::ModelRequestContext request_context(run.run_id, conversation_id);
  request_context.trace_context = model_span.context();
  request_context.llm_trace_metadata = context.metadata;
  if (agent.cancellation_token) request_context.cancellation = *agent.cancellation_token;
  // A plain run asks for whole responses; a streamed one follows the stream.
  ProviderInvocation invocation(std::move(*provider), std::move(request_context), kMaxProviderStreamResumes,
                                records == nullptr);
  std::optional<model::ModelResponse> last_final;

  for (;;) {
    Step step = co_await invocation.next(*session);
    if (step.is<Step::StreamEnded>()) step = invocation.finish_stream_attempt(std::exchange(last_final, std::nullopt));

    if (auto* item = step.get_if<Step::StreamItem>()) {
      if (auto* diagnostic = std::get_if<model::StreamDiagnostic>(&item->event)) {
        context.publish_event(
            core::AgentEvent(diagnostic->kind, diagnostic->payload).with_metadata(diagnostic->metadata));
        if (!run.forward_events_at_once()) {
          if (auto forwarded = co_await run.forward_events(); !forwarded) {
            co_return base::forward_error(std::move(forwarded));
          }
        }
        continue;
      }
      if (auto* final_result = std::get_if<model::ModelResponse>(&item->event)) {
        context.runtime.tool_id_wrapper.wrap_response_parts(final_result->parts);
      }
      run.emit(stream::ModelStreamEvent{run.state.run_step, item->event});
      if (!run.observe_at_once()) {
        if (auto pushed = co_await run.observe(); !pushed) {
          co_return base::forward_error(std::move(pushed));
        }
      }
      record_model_stream_event(model_span, item->event);
      if (auto* final_result = std::get_if<model::ModelResponse>(&item->event)) last_final = std::move(*final_result);
      continue;
    }

    if (const auto* resume = step.get_if<Step::Resume>()) {
      last_final.reset();
      context.publish_event(core::AgentEvent(
          std::string(kModelStreamResumeEvent),
          {{"run_id", run.run_id.str()},
           {"retry", resume->attempt},
           {"max_retries", resume->maximum},
           {"error", resume->reason.value_or(std::string(kIncompleteStreamText))}}));
      if (!run.forward_events_at_once()) {
        if (auto forwarded = co_await run.forward_events(); !forwarded) {
          co_return base::forward_error(std::move(forwarded));
        }
      }
      continue;
    }

    if (auto* response = step.get_if<Step::Response>()) {
      record_model_response_event(model_span, response->response);
      model_span.close(SpanStatus::ok());
      co_return std::optional<model::ModelResponse>(std::move(response->response));
    }

    if (step.is<Step::MissingFinalResult>()) {
      model_span.close(SpanStatus::failed(std::string(kMissingFinalResultStatus)));
      run.close_spans(kMissingFinalResultStatus);
      AgentError error = AgentError::capability(std::string(kMissingFinalResultText));
      auto reported = co_await run.fail_or_cancel(std::move(error));
      co_return std::unexpected(std::move(reported));
    }

    auto& failure = step.get_if<Step::Error>()->error;
    if (failure.kind() == model::ModelError::Kind::cancelled) {
      model_span.close(SpanStatus::failed(std::string(kModelCancelledStatus)));
      run.close_spans(kModelCancelledStatus);
      AgentError error = AgentError::cancelled(failure.reason());
      auto reported = co_await run.fail_or_cancel(std::move(error));
      co_return std::unexpected(std::move(reported));
    }
    model_span.close(SpanStatus::failed(std::string(kModelErrorStatus)));

    auto recovery = retry_recovery::recover_retry_message_history(failure, run.state.message_history);
    if (recovery.reasons.empty() || model_error_retries >= kMaxModelErrorRetries) {
      run.close_spans(kModelErrorStatus);
      AgentError error = AgentError::model(std::move(failure));
      auto reported = co_await run.fail_or_cancel(std::move(error));
      co_return std::unexpected(std::move(reported));
    }
    ++model_error_retries;
    if (recovery.changed) {
      run.state.message_history = std::move(recovery.messages);
      context.message_history = run.state.message_history;
    }
    context.publish_event(core::AgentEvent(std::string(kModelErrorRetryEvent),
                                           {{"run_id", run.run_id.str()},
                                            {"retry", model_error_retries},
                                            {"max_retries", kMaxModelErrorRetries},
                                            {"error", failure.public_message()},
                                            {"recovery_changed", recovery.changed},
                                            {"recovery_reasons", recovery.reasons}}));
    if (!run.forward_events_at_once()) {
      if (auto forwarded = co_await run.forward_events(); !forwarded) {
        co_return base::forward_error(std::move(forwarded));
      }
    }
    step_prompt = std::string(kContinuationPrompt);
    run.step_span->close(SpanStatus::ok());
    // A retry is a new step with the same run step: no response was accepted.
    co_return std::optional<model::ModelResponse>();
  }
}

void RunFrame::book_usage(std::string model_id, const usage::Usage& booking) {
  const std::string agent_id = context.agent_id.str();
  usage::Usage combined = run.state.usage;
  std::optional<std::uint64_t> previous_estimate;
  if (auto entry = context.usage_snapshot_entries.find(agent_id); entry != context.usage_snapshot_entries.end()) {
    combined = entry->second.usage;
    usage::add_saturating(combined, booking);
    if (entry->second.estimate_pricing) previous_estimate = entry->second.estimate_pricing->amount_micros_usd;
  }
  std::optional<std::uint64_t> estimate;
  if (agent.usage_limits) estimate = agent.usage_limits->estimate_pricing(combined);
  if (!estimate) {
    if (const auto* profile = usage::known_model_pricing_profile(model_id)) {
      if (profile->is_tiered()) {
        // Tiers are chosen by each request's own prompt size, so each response is priced alone.
        const std::uint64_t own = profile->estimate(booking);
        estimate = previous_estimate ? base::saturating_add(own, *previous_estimate) : own;
      } else {
        estimate = profile->estimate(combined);
      }
    }
  }
  std::optional<usage::PricingEstimate> pricing;
  if (estimate) pricing = usage::PricingEstimate{*estimate};

  auto snapshot = context.update_usage_snapshot_entry(agent_id, agent_id, std::move(model_id), combined, pricing,
                                                      run.run_id.str() + ":" + agent_id,
                                                      std::string(usage::kDefaultUsageSource), agent_id);
  snapshot.latest_usage = booking;
  auto payload = base::try_to_json(snapshot);
  context.publish_event(
      core::AgentEvent(std::string(kUsageSnapshotEvent), payload ? std::move(*payload) : base::Json::object()));
}

AgentTask<StepEnd> RunFrame::land_response(model::ModelResponse response) {
  if (!response.run_id) response.run_id = run.run_id;
  if (!response.conversation_id) response.conversation_id = conversation_id;
  if (!response.timestamp) response.timestamp = context.clock()->now();
  context.runtime.tool_id_wrapper.wrap_response_parts(response.parts);
  ++run.state.run_step;
  context.runtime.agent_run_parameter = run.state.run_step;
  const usage::Usage booking = response.usage;

  // One response, shared by its record and the run state's latest response; the history keeps
  // its own copy.
  base::Box<model::ModelResponse> landed(std::move(response));
  if (records) run.emit(stream::ModelResponseEvent{run.state.run_step, landed});
  if (!run.observe_at_once()) {
    if (auto pushed = co_await run.observe(); !pushed) {
      co_return base::forward_error(std::move(pushed));
    }
  }
  const bool booked = booking != usage::Usage{};
  // Named only for a booking: a response without usage books nothing.
  std::string model_id = booked ? usage_model_id(agent, *std::as_const(landed)) : std::string();
  // Until the usage check is done, the context keeps the history without this response for whoever
  // looks meanwhile. When no observer or checkpoint can look, it lets go of the list it shares with
  // the state, so the state extends that list in place instead of copying the whole history; every
  // way on gives the context the state's history.
  if (!run.observed() && !agent.checkpoint_observed(run.order) &&
      context.message_history.shares(run.state.message_history)) {
    context.message_history.clear();
  }
  run.state.apply_model_response(std::move(landed), *context.clock());
  context.add_usage(booking);
  if (booked) book_usage(std::move(model_id), booking);
  if (!run.forward_events_at_once()) {
    if (auto forwarded = co_await run.forward_events(); !forwarded) co_return base::forward_error(std::move(forwarded));
  }
  if (!run.node_at_once(core::AgentExecutionNode::model_response)) {
    if (auto checkpointed = co_await run.node(core::AgentExecutionNode::model_response); !checkpointed) {
      co_return base::forward_error(std::move(checkpointed));
    }
  }
  if (auto within = check_usage(agent, run.state); !within) {
    run.close_spans(kUsageLimitStatus);
    auto reported = co_await run.fail_or_cancel(std::move(within.error()));
    co_return std::unexpected(std::move(reported));
  }
  context.message_history = run.state.message_history;
  auto classified = co_await classify();
  co_return classified;
}

std::shared_ptr<const tools::ToolRegistry> RunFrame::step_tools() const {
  // A step that offers every tool of a registry without hooks or instructions selects all of it:
  // the run's registry serves as it is.
  const auto& offered = *context.runtime.prepared_tool_names;
  const bool everything = run_tools->execution_hooks().empty() && run_tools->instructions().empty() &&
                          run_tools->named_exactly(offered);
  if (everything) return run_tools;
  return std::make_shared<const tools::ToolRegistry>(run_tools->select(offered));
}

AgentTask<StepEnd> RunFrame::classify() {
  auto classified = co_await after_model_response_phase(run.order, run.state, context);
  if (!classified) co_return base::forward_error(std::move(classified));
  if (!*classified) {
    std::string candidate = std::as_const(run.state.latest_response)->text_output();
    // node_start, with its push observed only when someone can see it.
    run.start_node(core::AgentExecutionNode::validate_output);
    if (!run.observe_at_once()) {
      if (auto started = co_await run.observe(); !started) co_return base::forward_error(std::move(started));
    }
    auto validated = co_await validate_output(std::move(candidate));
    co_return validated;
  }

  auto step_registry = step_tools();
  std::vector<model::ToolCallPart> tool_calls = std::move(**classified);
  auto decision = co_await prepare_tools_phase(agent, run.order, run.state, context, std::move(tool_calls),
                                               *step_registry, output_retries);
  if (!decision) {
    run.close_spans(tool_decision_status(decision.error()));
    auto reported = co_await run.fail_or_cancel(std::move(decision.error()));
    co_return std::unexpected(std::move(reported));
  }
  if (auto* calls = std::get_if<ToolPhaseDecision::ToolCalls>(&decision->value)) {
    auto ran = co_await run_tool_calls(std::move(step_registry), std::move(calls->calls), std::move(calls->held_output));
    co_return ran;
  }
  if (auto* retry = std::get_if<ToolPhaseDecision::OutputRetry>(&decision->value)) {
    output_retries = retry->retries;
    auto retried = co_await output_retry(std::move(retry->message));
    co_return retried;
  }
  if (auto* guard = std::get_if<ToolPhaseDecision::SteeringGuard>(&decision->value)) {
    auto guarded = co_await steering_guard(std::move(guard->message));
    co_return guarded;
  }
  auto& final_output = std::get<ToolPhaseDecision::Final>(decision->value).output;
  auto completed = co_await complete(std::move(final_output.text), std::move(final_output.structured));
  co_return completed;
}

AgentTask<StepEnd> RunFrame::output_retry(std::string prompt) {
  if (auto hooked = co_await agent.call_retry(run.order, run.state, context, RetryKind::output, output_retries, prompt);
      !hooked) {
    co_return base::forward_error(std::move(hooked));
  }
  run.emit(stream::OutputRetryEvent{output_retries, prompt});
  if (!run.observe_at_once()) {
    if (auto pushed = co_await run.observe(); !pushed) {
      co_return base::forward_error(std::move(pushed));
    }
  }
  step_prompt = std::move(prompt);
  run.step_span->close(SpanStatus::ok());
  co_return next_step();
}

AgentTask<StepEnd> RunFrame::steering_guard(std::string prompt) {
  run.emit(stream::SteeringGuardEvent{run.state.run_step, prompt});
  if (!run.observe_at_once()) {
    if (auto pushed = co_await run.observe(); !pushed) {
      co_return base::forward_error(std::move(pushed));
    }
  }
  step_prompt = std::move(prompt);
  run.step_span->close(SpanStatus::ok());
  co_return next_step();
}

AgentTask<StepEnd> RunFrame::validate_output(std::string candidate) {
  if (!run.checkpoint_node_at_once()) {
    if (auto checkpointed = co_await run.checkpoint_node(); !checkpointed) {
      co_return base::forward_error(std::move(checkpointed));
    }
  }
  auto verdict = co_await validate_final_output(agent, run.order, run.state, context, candidate);
  if (verdict) {
    if (step_skipped || !has_pending_steering_messages(context)) {
      std::optional<base::Json> structured = run.state.structured_output;
      auto completed = co_await complete(std::move(candidate), std::move(structured));
      co_return completed;
    }
    std::string reminder(kSteeringGuardMessage);
    auto guarded = co_await steering_guard(std::move(reminder));
    co_return guarded;
  }
  auto& failure = verdict.error();
  if (failure.kind() == CapabilityError::Kind::retry) {
    if (output_retries >= agent.max_output_retries) {
      run.close_spans(kOutputRetryLimitStatus);
      AgentError error = AgentError::output_retry_limit_exceeded(output_retries);
      auto reported = co_await run.fail_or_cancel(std::move(error));
      co_return std::unexpected(std::move(reported));
    }
    ++output_retries;
    auto retried = co_await output_retry(failure.message());
    co_return retried;
  }
  run.close_spans(kCapabilityErrorStatus);
  AgentError error = Agent::capability_error(std::move(failure));
  auto reported = co_await run.fail_or_cancel(std::move(error));
  co_return std::unexpected(std::move(reported));
}

AgentTask<StepEnd> RunFrame::complete(std::string text, std::optional<base::Json> structured) {
  std::string output = finalize_phase(run.state, std::move(text), std::move(structured));
  if (auto hooked = co_await agent.call_run_complete(run.order, run.state, context); !hooked) {
    co_return base::forward_error(std::move(hooked));
  }
  if (!run.node_at_once(core::AgentExecutionNode::run_complete)) {
    if (auto checkpointed = co_await run.node(core::AgentExecutionNode::run_complete); !checkpointed) {
      co_return base::forward_error(std::move(checkpointed));
    }
  }
  context.message_history = run.state.message_history;
  if (!run.close_toolsets_at_once()) co_await run.close_toolsets_once();
  if (!run.forward_events_at_once()) {
    if (auto forwarded = co_await run.forward_events(); !forwarded) co_return base::forward_error(std::move(forwarded));
  }
  publish_run_event(kRunCompleteEvent);
  if (!run.forward_events_at_once()) {
    if (auto forwarded = co_await run.forward_events(); !forwarded) co_return base::forward_error(std::move(forwarded));
  }

  // The terminal record: an observer failing on it is noted, and the run still completes.
  if (records) {
    stream::AgentStreamRecord terminal;
    terminal.event = stream::RunCompleteEvent{run.run_id.str(), output};
    push_stream_record(records, std::move(terminal));
  }
  if (run.pushes_observed()) {
    const stream::AgentStreamRecord copy = records->back();
    auto observed = co_await agent.call_stream_observers(run.order, run.state, context, copy);
    if (!observed) {
      context.publish_event(core::AgentEvent(std::string(kTerminalObserverFailedEvent),
                                             {{"run_id", run.run_id.str()},
                                              {"terminal_kind", std::string(kRunCompleteEvent)},
                                              {"error_kind", std::string(agent_error_kind(observed.error()))},
                                              {"message", agent_error_public_message(observed.error())}}));
    }
  }
  run.step_span->close(SpanStatus::ok());
  run.run_span->close(SpanStatus::ok());
  context.finish_run();
  co_return StepEnd{StepEnd::Kind::completed, std::move(output)};
}

}  // namespace quorvantis::runtime::run_loop
