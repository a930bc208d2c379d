// Answering a waiting run in memory: the host's answers resolved into one tool return per pending
// call (approved calls executed on the spot), put into the session's context for the next run, and
// the run resumed.

#include "quorvantis/agent/session/hitl_resolution.hpp"

#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/runtime/offered_tools/run_toolsets.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/runtime/vocabulary/tool_call_duration.hpp"
#include "quorvantis/tools/error.hpp"

namespace quorvantis::agent {

namespace {

constexpr std::string_view kHitlApprovedState = "approved";

// The lasting markers of an approved call's return; a tool's own values stay.
void mark_approved_hitl_return(model::ToolReturnPart& part) {
  part.metadata.emplace(std::string(kHitlStateKey), kHitlResolvedState);
  part.metadata.emplace(std::string(kHitlApprovalStateKey), kHitlApprovedState);
}

// The list a deferred return's id goes to by its "deferred_status"; none for another value.
std::vector<std::string>* deferred_status_list(ResolvedHitlToolReturns& resolved, const model::ToolReturnPart& part) {
  const auto status = part.metadata.find(kHitlDeferredStatusKey);
  if (status == part.metadata.end() || !status->second.is_string()) return nullptr;
  const auto& text = status->second.get_ref<const std::string&>();
  if (text == "completed") return &resolved.deferred_completed;
  if (text == "failed") return &resolved.deferred_failed;
  if (text == "cancelled") return &resolved.deferred_cancelled;
  return nullptr;
}

bool hitl_results_empty(const AgentHitlResults& results) {
  return results.approvals.empty() && results.deferred_results.empty();
}

}  // namespace

base::Json ResolvedHitlToolReturns::resolved_event_payload(std::string_view run_id) const {
  return base::Json{{"run_id", run_id},
                    {"tool_returns", tool_returns.size()},
                    {"approved", approved.size()},
                    {"denied", denied.size()},
                    {"deferred_completed", deferred_completed.size()},
                    {"deferred_failed", deferred_failed.size()},
                    {"deferred_cancelled", deferred_cancelled.size()}};
}

asio::awaitable<model::ToolReturnPart> AgentSession::execute_approved_hitl_call(const context::AgentRunState& state,
                                                                                const model::ToolCallPart& call,
                                                                                session::ApproveTool decision) {
  auto registry = co_await runtime::prepare_run_tools(agent_, context_, true);
  if (!registry) {
    co_await runtime::close_run_toolsets(agent_, context_);
    auto failed = tools::error_return(call, tools::ToolError::execution(call.name, registry.error().display()));
    mark_approved_hitl_return(failed);
    co_return failed;
  }

  auto assembly = tool_dependency_assembly(*registry, call.name);
  auto tool_context = tools::ToolContext(state.run_id.str(), state.conversation_id.str(), state.run_step)
                          .with_dependencies(assembly.store)
                          .with_trace_context(context_.trace_snapshot)
                          .with_approval(tools::ToolApproved{std::move(decision.override_arguments),
                                                             std::move(decision.metadata)});
  tool_context.context_metadata = context_.metadata;
  tool_context.max_retries = registry->max_retries_for(call.name);

  const auto started = hitl_clock_->now();
  auto part = co_await registry->execute_call(std::move(tool_context), call);
  assembly.apply_to(context_);
  co_await runtime::close_run_toolsets(agent_, context_);
  const auto duration = runtime::call_duration_between(started, hitl_clock_->now());
  if (!part.is_error) context_.usage.tool_calls = base::saturating_add(context_.usage.tool_calls, 1);

  part.metadata.insert_or_assign(std::string(runtime::kToolDurationMsKey), duration.ms);
  part.metadata.insert_or_assign(std::string(runtime::kToolDurationSecondsKey), duration.seconds);
  mark_approved_hitl_return(part);
  co_return part;
}

AgentHitlTask<ResolvedHitlToolReturns> AgentSession::resolve_hitl_results(const context::AgentRunState& state,
                                                                          AgentHitlResults results) {
  // The whole answer set is checked before anything runs: a rejected set leaves no approved call
  // executed, so the host can correct and resend it without running tools twice.
  if (auto valid = validate_hitl_results_for_state(state, results); !valid) {
    co_return base::forward_error(std::move(valid));
  }
  auto decisions = canonical_approval_decisions(state, std::move(results.approvals));
  if (!decisions) co_return base::forward_error(std::move(decisions));
  auto deferred = collect_deferred_results(state, std::move(results.deferred_results));
  if (!deferred) co_return base::forward_error(std::move(deferred));
  const auto pending_deferred = pending_deferred_ids(state);
  if (!pending_deferred) co_return base::forward_error(pending_deferred);
  const auto calls = pending_tool_calls_by_id(state);

  ResolvedHitlToolReturns resolved;
  for (const auto& pending : state.pending_approval_tool_returns) {
    auto taken = decisions->extract(pending.tool_call_id);
    if (taken.empty()) continue;
    auto& decision = taken.mapped().decision;
    if (auto* denied = std::get_if<session::DenyTool>(&decision)) {
      resolved.denied.push_back(pending.tool_call_id);
      resolved.tool_returns.push_back(
          denied_tool_return(pending, denied->decided_by, denied->reason, std::move(denied->metadata)));
      continue;
    }
    auto& approved = std::get<session::ApproveTool>(decision);
    if (approved.decided_by) approved.metadata.insert_or_assign(std::string(kHitlDecidedByKey), *approved.decided_by);
    if (approved.reason) approved.metadata.insert_or_assign("reason", *approved.reason);
    const auto call = calls.find(pending.tool_call_id);
    if (call == calls.end()) co_return std::unexpected(AgentHitlError::missing_tool_call(pending.tool_call_id));
    resolved.tool_returns.push_back(co_await execute_approved_hitl_call(state, call->second, std::move(approved)));
    resolved.approved.push_back(pending.tool_call_id);
  }

  for (const auto& [deferred_id, pending] : *pending_deferred) {
    auto taken = deferred->extract(deferred_id);
    if (taken.empty()) continue;
    auto answered = deferred_result_tool_return(pending, std::move(taken.mapped()));
    if (!answered) co_return base::forward_error(std::move(answered));
    if (auto* list = deferred_status_list(resolved, *answered)) list->push_back(deferred_id);
    resolved.tool_returns.push_back(std::move(*answered));
  }
  co_return resolved;
}

AgentHitlTask<ResolvedHitlToolReturns> AgentSession::resolve_and_inject_hitl_results(
    const context::AgentRunState& state, AgentHitlResults results) {
  // Read before anything runs: `state` may be the kept state this injection forgets.
  const std::string run_id = state.run_id.str();
  auto resolved = co_await resolve_hitl_results(state, std::move(results));
  if (!resolved) {
    publish_hitl_decision_diagnostic(state, resolved.error());
    co_return resolved;
  }
  context_.pending_tool_returns.insert(context_.pending_tool_returns.end(), resolved->tool_returns.begin(),
                                       resolved->tool_returns.end());
  context_.publish_event(core::AgentEvent(std::string(kHitlResolvedEvent), resolved->resolved_event_payload(run_id)));
  last_run_state_.reset();
  co_return resolved;
}

AgentHitlTask<ResolvedHitlToolReturns> AgentSession::inject_hitl_results(AgentHitlResults results) {
  if (durable_hitl_preparation_) co_return std::unexpected(AgentHitlError::durable_preparation_required());
  if (!last_run_state_) co_return std::unexpected(AgentHitlError::no_waiting_run());
  const auto state = *last_run_state_;
  co_return co_await resolve_and_inject_hitl_results(state, std::move(results));
}

AgentHitlTask<ResolvedHitlToolReturns> AgentSession::inject_hitl_results_for_state(const context::AgentRunState& state,
                                                                                   AgentHitlResults results) {
  if (durable_hitl_preparation_) co_return std::unexpected(AgentHitlError::durable_preparation_required());
  co_return co_await resolve_and_inject_hitl_results(state, std::move(results));
}

AgentHitlTask<ResolvedHitlToolReturns> AgentSession::inject_hitl_results_for_state_after_durable_preparation(
    const context::AgentRunState& state, AgentHitlResults results) {
  co_return co_await resolve_and_inject_hitl_results(state, std::move(results));
}

AgentHitlTask<runtime::AgentRunResult> AgentSession::resume_after_hitl_with(const context::AgentRunState* state,
                                                                            AgentHitlResults results) {
  if (durable_hitl_preparation_) co_return std::unexpected(AgentHitlError::durable_preparation_required());
  if (hitl_results_empty(results)) {
    if (context_.pending_tool_returns.empty()) co_return std::unexpected(AgentHitlError::no_waiting_run());
  } else {
    std::expected<ResolvedHitlToolReturns, AgentHitlError> injected;
    if (state) {
      injected = co_await inject_hitl_results_for_state(*state, std::move(results));
    } else {
      injected = co_await inject_hitl_results(std::move(results));
    }
    if (!injected) co_return base::forward_error(std::move(injected));
  }
  auto ran = co_await run("");
  if (!ran) co_return std::unexpected(AgentHitlError::agent_failed(std::move(ran.error())));
  co_return std::move(*ran);
}

AgentHitlTask<runtime::AgentRunResult> AgentSession::resume_after_hitl(AgentHitlResults results) {
  co_return co_await resume_after_hitl_with(nullptr, std::move(results));
}

AgentHitlTask<runtime::AgentRunResult> AgentSession::resume_after_hitl_for_state(const context::AgentRunState& state,
                                                                                 AgentHitlResults results) {
  co_return co_await resume_after_hitl_with(&state, std::move(results));
}

}  // namespace quorvantis::agent
