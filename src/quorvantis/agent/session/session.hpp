#pragma once
// One conversation over one agent definition: the agent, its context, the state of the last run
// recorded into it, and whether HITL results for it must go through durable preparation. Live runs
// never borrow the session: they work on clones of its agent and context, and a finished run
// reaches the session only when its final context and result are written back (`take_run`: the
// context first, since replacing it clears the recorded state, then the result). The plain `run`,
// which holds the session throughout, works on them in place.

#include <memory>
#include <optional>
#include <string>

#include "quorvantis/agent/live/run_options.hpp"
#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/agent/session/hitl.hpp"
#include "quorvantis/agent/session/hitl_resolution.hpp"
#include "quorvantis/base/monotonic_clock.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/runtime/vocabulary/agent_input.hpp"
#include "quorvantis/tools/dependency_assembly.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::agent {

// Not internally synchronised: its holder allows one operation at a time.
class AgentSession {
 public:
  // The agent's fresh context under a new session id.
  explicit AgentSession(runtime::Agent agent);
  // The context rebuilt from the state, keeping the state's session id.
  static AgentSession from_state(runtime::Agent agent, const context::ResumableState& state);
  // The context as given, session id included, with the task-tool grants attached.
  static AgentSession with_context(runtime::Agent agent, context::AgentContext context);

  context::ResumableState export_state() const;
  context::ResumableState export_full_state() const;

  // Stores `context` (with the task-tool grants attached) and forgets the recorded run state.
  void replace_context(context::AgentContext context);
  // Keeps a copy of the result's final run state.
  void record_result(const runtime::AgentRunResult& result);
  // The write-back of a finished run: its final context, then its result, in that order.
  void take_run(context::AgentContext context, const runtime::AgentRunResult& result);
  // Keeps `state` as the last run's: a session that replaces another carries its last run state over.
  void restore_last_run_state(std::optional<context::AgentRunState> state) { last_run_state_ = std::move(state); }

  // Attaches the environment to the context; a second call replaces it.
  void set_environment(std::shared_ptr<environment::EnvironmentProvider> provider);
  // The provider of the environment handle in the context's own store.
  std::shared_ptr<environment::EnvironmentProvider> environment_provider() const;

  // Live runs on clones of the agent and the context.
  AgentStreamHandle stream_with_stream_options(std::string prompt, AgentStreamOptions options,
                                              ContextSnapshots snapshots = ContextSnapshots::every_record) const;
  // With per-run overrides; the handle keeps what undoes them on the context the run hands back.
  AgentStreamHandle stream_with_run_and_stream_options(std::string prompt, AgentRunOptions run_options,
                                                       AgentStreamOptions stream_options) const;

  // ---- Answers to a waiting run; none of these changes the session, the state or the answers ----

  // The wrapped tool call id an approval key stands for: without the "approval_{run_id}_" prefix,
  // and mapped from a provider id.
  std::string canonical_approval_id(const context::AgentRunState& state, std::string_view id) const;
  std::expected<std::map<std::string, session::ToolApprovalDecision>, AgentHitlError> canonical_approval_decisions(
      const context::AgentRunState& state, std::map<std::string, session::ToolApprovalDecision> approvals) const;
  // By canonical deferred id, each result's id rewritten to it.
  std::expected<std::map<std::string, session::DeferredToolResult>, AgentHitlError> collect_deferred_results(
      const context::AgentRunState& state, std::vector<session::DeferredToolResult> results) const;
  // The state's deferred returns marked "call_deferred", by deferred id.
  std::expected<std::map<std::string, model::ToolReturnPart>, AgentHitlError> pending_deferred_ids(
      const context::AgentRunState& state) const;
  // The context's resolved returns, else the last run's pending approval and deferred returns.
  std::vector<model::ToolReturnPart> pending_hitl_tool_returns() const;
  // The first reason the answers cannot resolve the waiting state, checked in a fixed order.
  std::expected<void, AgentHitlError> validate_hitl_results_for_state(const context::AgentRunState& state,
                                                                      const AgentHitlResults& results) const;
  // The dependencies an approved call of `tool_name` runs with, as the run loop would assemble them.
  tools::ToolDependencyAssembly tool_dependency_assembly(const tools::ToolRegistry& registry,
                                                         std::string_view tool_name) const;
  // Queues a "hitl_decision_diagnostic" event describing `error` on the context.
  void publish_hitl_decision_diagnostic(const context::AgentRunState& state, const AgentHitlError& error);

  // ---- Answering a waiting run in memory; each holds the session for its whole duration ----

  // The agent on the prompt over the session's context; a result is recorded, a failure is not.
  runtime::AgentTask<runtime::AgentRunResult> run(std::string prompt);
  // One return per pending call: denials, deferred results, and approved calls executed one after
  // another. Nothing runs unless the answers pass `validate_hitl_results_for_state`. Leaves the
  // kept run state and the pending returns alone.
  AgentHitlTask<ResolvedHitlToolReturns> resolve_hitl_results(const context::AgentRunState& state,
                                                              AgentHitlResults results);
  // Resolves against the kept waiting state, appends the returns to the context's pending ones,
  // announces "hitl_resolved" and forgets the kept state. A failed resolution is announced as a
  // "hitl_decision_diagnostic" instead. Refused while durable preparation is required.
  AgentHitlTask<ResolvedHitlToolReturns> inject_hitl_results(AgentHitlResults results);
  AgentHitlTask<ResolvedHitlToolReturns> inject_hitl_results_for_state(const context::AgentRunState& state,
                                                                       AgentHitlResults results);
  // The same without the durable gate, for a durable resume that validated, claimed and started
  // its effects already.
  AgentHitlTask<ResolvedHitlToolReturns> inject_hitl_results_for_state_after_durable_preparation(
      const context::AgentRunState& state, AgentHitlResults results);
  // Injects, then runs on an empty prompt. Empty answers run what an earlier injection left in the
  // context, if anything.
  AgentHitlTask<runtime::AgentRunResult> resume_after_hitl(AgentHitlResults results);
  AgentHitlTask<runtime::AgentRunResult> resume_after_hitl_for_state(const context::AgentRunState& state,
                                                                     AgentHitlResults results);

  // What an approved call's duration is measured with.
  void set_hitl_clock(std::shared_ptr<const base::MonotonicClock> clock) { hitl_clock_ = std::move(clock); }

  const runtime::Agent& agent() const { return agent_; }
  const context::AgentContext& context() const { return context_; }
  context::AgentContext& context() { return context_; }
  const std::optional<context::AgentRunState>& last_run_state() const { return last_run_state_; }
  bool durable_hitl_preparation() const { return durable_hitl_preparation_; }

 private:
  AgentSession(runtime::Agent agent, context::AgentContext context);
  asio::awaitable<model::ToolReturnPart> execute_approved_hitl_call(const context::AgentRunState& state,
                                                                    const model::ToolCallPart& call,
                                                                    session::ApproveTool decision);
  // Injection past the durable gate.
  AgentHitlTask<ResolvedHitlToolReturns> resolve_and_inject_hitl_results(const context::AgentRunState& state,
                                                                         AgentHitlResults results);
  // Resumption once the gate and the empty-answers check passed; `state` unset: the kept one.
  AgentHitlTask<runtime::AgentRunResult> resume_after_hitl_with(const context::AgentRunState* state,
                                                                AgentHitlResults results);

  runtime::Agent agent_;
  context::AgentContext context_;
  std::optional<context::AgentRunState> last_run_state_;
  bool durable_hitl_preparation_ = false;
  std::shared_ptr<const base::MonotonicClock> hitl_clock_ = base::steady_monotonic_clock();
};

}  // namespace quorvantis::agent
