#include "quorvantis/agent/public_error.hpp"

#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/handles/bound_stream.hpp"
#include "quorvantis/agent/handles/run_result_projection.hpp"
#include "quorvantis/agent/live/stream_error.hpp"
#include "quorvantis/agent/session/hitl_error.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/runtime/definition/agent_error.hpp"

#include <string_view>

#include <fmt/format.h>

namespace quorvantis::agent {

namespace {

using Public = PublicError::Kind;

// A switch, so a new kind cannot go without its code.
std::string_view control_error_code(AgentControlError::Kind kind) {
  using Kind = AgentControlError::Kind;
  switch (kind) {
    case Kind::already_completed:
      return "already_finished";
    case Kind::detached:
      return "detached";
    case Kind::no_active_run:
      return "no_active_run";
    case Kind::receiver_closed:
      return "receiver_closed";
    case Kind::unsupported_operation:
      return "unsupported_control";
    case Kind::steering_id_reused:
      // Fits none of the live-run codes: it is a conflict of the caller's own ids.
      return "steering_id_conflict";
  }
  return "unsupported_control";
}

PublicError coded(std::string message, std::string_view code) {
  return {Public::coded_state, std::move(message), std::string(code)};
}

}  // namespace

PublicError public_error(const runtime::AgentError& error) {
  using Kind = runtime::AgentError::Kind;
  switch (error.kind()) {
    case Kind::model_error:
      return {Public::model, error.model_error()->display()};
    case Kind::cancelled:
      // The reason alone: the caller already knows its run was cancelled.
      return {Public::cancelled, error.text()};
    case Kind::structured_output_error:
    case Kind::output_retry_limit_exceeded:
      return {Public::output, error.display()};
    case Kind::tool_retry_limit_exceeded:
    case Kind::tool_calls_require_tools:
      return {Public::tool, error.display()};
    case Kind::capability_error:
    case Kind::capability_order_error:
    case Kind::dynamic_instruction_error:
    case Kind::step_limit_exceeded:
    case Kind::usage_limit_exceeded:
    case Kind::execution_suspended:
    case Kind::executor_error:
      break;
  }
  return {Public::agent, error.display()};
}

PublicError public_error(const AgentStreamError& error) {
  if (const auto* run = error.agent_error()) return public_error(*run);
  return {Public::stream, error.display()};
}

PublicError public_error(const AgentControlError& error) {
  return coded(error.display(), control_error_code(error.kind()));
}

PublicError no_active_session_run() {
  return coded("no active run for session", control_error_code(AgentControlError::Kind::no_active_run));
}

PublicError public_error(const AgentHitlError& error) {
  if (const auto* run = error.agent_error()) return public_error(*run);
  return coded(error.display(), error.python_code());
}

PublicError public_error(const durable::AgentDurabilityError& error) {
  using Kind = durable::AgentDurabilityError::Kind;
  switch (error.kind()) {
    case Kind::Hitl:
      return public_error(*error.hitl_error());
    case Kind::Agent:
      return public_error(*error.agent_error());
    case Kind::Stream:
      return public_error(*error.stream_error());
    case Kind::NotBound:
    case Kind::SessionMismatch:
    case Kind::MissingCheckpointState:
    case Kind::InvalidContinuationEvidence:
    case Kind::Store:
    case Kind::Replay:
    case Kind::MissingPublicationSink:
      break;
  }
  return {Public::state, error.display()};
}

PublicError public_error(const environment::EnvironmentError& error) { return {Public::state, error.display()}; }

PublicError public_error(const BoundStreamError& error) {
  switch (error.kind()) {
    case BoundStreamError::Kind::already_completed:
      return {Public::stream, error.display()};
    case BoundStreamError::Kind::stream:
      return public_error(*error.stream_error());
    case BoundStreamError::Kind::durability:
      return public_error(*error.durability_error());
    case BoundStreamError::Kind::task_failed:
      break;
  }
  return {Public::generic, error.display()};
}

PublicError public_error(const ResultWriteError& error) {
  return {Public::generic, fmt::format("{}: {}", error.exception_name(), error.display())};
}

}  // namespace quorvantis::agent
