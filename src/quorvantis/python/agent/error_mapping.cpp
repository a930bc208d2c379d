#include "quorvantis/python/agent/error_mapping.hpp"

#include <string>
#include <string_view>

namespace quorvantis::python::agent {

namespace {

using Py = PyFutureError::Kind;

// A switch, so a new kind cannot go without its code.
std::string_view control_error_code(quorvantis::agent::AgentControlError::Kind kind) {
  using Kind = quorvantis::agent::AgentControlError::Kind;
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

}  // namespace

PyFutureError to_future_error(const quorvantis::runtime::AgentError& error) {
  using Kind = quorvantis::runtime::AgentError::Kind;
  switch (error.kind()) {
    case Kind::model_error:
      return {Py::model, error.model_error()->display()};
    case Kind::cancelled:
      // The reason alone: the caller already knows its run was cancelled.
      return {Py::cancelled, error.text()};
    case Kind::structured_output_error:
    case Kind::output_retry_limit_exceeded:
      return {Py::output, error.display()};
    case Kind::tool_retry_limit_exceeded:
    case Kind::tool_calls_require_tools:
      return {Py::tool, error.display()};
    case Kind::capability_error:
    case Kind::capability_order_error:
    case Kind::dynamic_instruction_error:
    case Kind::step_limit_exceeded:
    case Kind::usage_limit_exceeded:
    case Kind::execution_suspended:
    case Kind::executor_error:
      break;
  }
  return {Py::agent, error.display()};
}

PyFutureError to_future_error(const quorvantis::agent::AgentStreamError& error) {
  if (const auto* run = error.agent_error()) return to_future_error(*run);
  return {Py::stream, error.display()};
}

PyFutureError to_future_error(const quorvantis::agent::AgentControlError& error) {
  return PyFutureError::coded(error.display(), std::string(control_error_code(error.kind())));
}

PyFutureError to_future_error(const quorvantis::agent::AgentHitlError& error) {
  if (const auto* run = error.agent_error()) return to_future_error(*run);
  return PyFutureError::coded(error.display(), std::string(error.python_code()));
}

PyFutureError to_future_error(const quorvantis::agent::durable::AgentDurabilityError& error) {
  using Kind = quorvantis::agent::durable::AgentDurabilityError::Kind;
  switch (error.kind()) {
    case Kind::Hitl:
      return to_future_error(*error.hitl_error());
    case Kind::Agent:
      return to_future_error(*error.agent_error());
    case Kind::Stream:
      return to_future_error(*error.stream_error());
    case Kind::NotBound:
    case Kind::SessionMismatch:
    case Kind::MissingCheckpointState:
    case Kind::InvalidContinuationEvidence:
    case Kind::Store:
    case Kind::Replay:
    case Kind::MissingPublicationSink:
      break;
  }
  return {Py::state, error.display()};
}

PyFutureError to_future_error(const environment::EnvironmentError& error) { return {Py::state, error.display()}; }

}  // namespace quorvantis::python::agent
