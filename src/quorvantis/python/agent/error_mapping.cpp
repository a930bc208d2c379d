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

PyFutureError from_agent_error(const runtime::AgentError& error) {
  using Kind = runtime::AgentError::Kind;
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

PyFutureError stream_error_to_py(const quorvantis::agent::AgentStreamError& error) {
  if (const auto* run = error.agent_error()) return from_agent_error(*run);
  return {Py::stream, error.display()};
}

PyFutureError control_error_to_py(const quorvantis::agent::AgentControlError& error) {
  return PyFutureError::coded(error.display(), std::string(control_error_code(error.kind())));
}

PyFutureError hitl_error_to_py(const quorvantis::agent::AgentHitlError& error) {
  if (const auto* run = error.agent_error()) return from_agent_error(*run);
  return PyFutureError::coded(error.display(), std::string(error.python_code()));
}

PyFutureError durability_error_to_py(const quorvantis::agent::durable::AgentDurabilityError& error) {
  using Kind = quorvantis::agent::durable::AgentDurabilityError::Kind;
  switch (error.kind()) {
    case Kind::Hitl:
      return hitl_error_to_py(*error.hitl_error());
    case Kind::Agent:
      return from_agent_error(*error.agent_error());
    case Kind::Stream:
      return stream_error_to_py(*error.stream_error());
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

}  // namespace quorvantis::python::agent
