#include "quorvantis/agent/session/session.hpp"

#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/task_tools.hpp"
#include "quorvantis/context/state_export.hpp"

namespace quorvantis::agent {

namespace {

bool agent_requires_durable_hitl_preparation(const runtime::Agent& agent) {
  return agent.executor && agent.executor->requires_durable_hitl_preparation();
}

context::AgentContext fresh_session_context(const runtime::Agent& agent) {
  auto context = agent.new_context();
  context.set_session_id(core::SessionId::generate());
  return context;
}

// The grants the bundles give their tools. Only the task tools need one: the other context
// capabilities (handoff, usage, tool search) are asked for by tools of profiles that take their
// declaration as it stands.
void attach_bundle_grants(context::AgentContext& context) { bundles::attach_task_tool_grants(context); }

}  // namespace

AgentSession::AgentSession(runtime::Agent agent, context::AgentContext context)
    : agent_(std::move(agent)),
      context_(std::move(context)),
      durable_hitl_preparation_(agent_requires_durable_hitl_preparation(agent_)) {
  attach_bundle_grants(context_);
}

AgentSession::AgentSession(runtime::Agent agent) : AgentSession(agent, fresh_session_context(agent)) {}

AgentSession AgentSession::from_state(runtime::Agent agent, const context::ResumableState& state) {
  auto context = context::from_state(state);
  return AgentSession(std::move(agent), std::move(context));
}

AgentSession AgentSession::with_context(runtime::Agent agent, context::AgentContext context) {
  return AgentSession(std::move(agent), std::move(context));
}

context::ResumableState AgentSession::export_state() const { return context::export_state(context_); }

context::ResumableState AgentSession::export_full_state() const { return context::export_full_state(context_); }

void AgentSession::replace_context(context::AgentContext context) {
  attach_bundle_grants(context);
  context_ = std::move(context);
  last_run_state_.reset();
}

void AgentSession::record_result(const runtime::AgentRunResult& result) { last_run_state_ = result.state; }

void AgentSession::take_run(context::AgentContext context, const runtime::AgentRunResult& result) {
  replace_context(std::move(context));
  record_result(result);
}

void AgentSession::set_environment(std::shared_ptr<environment::EnvironmentProvider> provider) {
  bundles::attach_environment(context_, std::move(provider));
}

std::shared_ptr<environment::EnvironmentProvider> AgentSession::environment_provider() const {
  const auto handle = context_.dependencies.get<bundles::EnvironmentHandle>();
  return handle ? handle->provider : nullptr;
}

// The plain road, the one of every unrecorded run in place: the run works on the session's context,
// so a failed run leaves it as the run left it, and a successful one is taken back as every other
// road's run is.
runtime::AgentTask<runtime::AgentRunResult> AgentSession::run(std::string prompt) {
  auto running =
      complete_session_run_here(agent_, context_, runtime::AgentInput::text(std::move(prompt)), RunReaders::none);
  auto completion = co_await std::move(running);
  if (auto& live = completion.live_result) {
    take_run(std::move(live->context), live->stream_result.result);
    co_return std::move(live->stream_result.result);
  }
  // A run nobody reads fails only with its own error.
  co_return std::unexpected(*completion.error->agent_error());
}

AgentStreamHandle AgentSession::stream_with_stream_options(std::string prompt, AgentStreamOptions options,
                                                           ContextSnapshots snapshots) const {
  return spawn_live_run_with_options(agent_, context_, runtime::AgentInput::text(std::move(prompt)),
                                     options.buffer_size, options.drop_policy, snapshots);
}

AgentStreamHandle AgentSession::stream_with_run_and_stream_options(std::string prompt, AgentRunOptions run_options,
                                                                   AgentStreamOptions stream_options) const {
  auto context_metadata = run_options.context_metadata;
  auto trace_metadata = run_options.trace_metadata;
  auto run_context = context_;
  auto restore = apply_run_context_overrides(run_context, context_metadata, trace_metadata, run_options.tool_config,
                                             run_options.security);
  auto run_agent = std::move(run_options).apply(agent_);
  return spawn_live_run_with_options(std::move(run_agent), std::move(run_context),
                                     runtime::AgentInput::text(std::move(prompt)), stream_options.buffer_size,
                                     stream_options.drop_policy)
      .with_optional_temporary_run_context(std::move(restore), std::move(context_metadata), std::move(trace_metadata));
}

}  // namespace quorvantis::agent
