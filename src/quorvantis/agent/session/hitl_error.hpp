#pragma once
// `AgentHitlError`: why a host's approvals and deferred results cannot answer a waiting run, with
// the texts the host sees, the diagnostic payload the session publishes, and the code the Python
// layer raises it with. The two code vocabularies are fixed apart: the diagnostic's "error_kind"
// and the Python code name the same variants differently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/core/lifecycle.hpp"
#include "quorvantis/runtime/definition/agent_error.hpp"
#include "quorvantis/session/run_status.hpp"

namespace quorvantis::agent {

class AgentHitlError {
 public:
  enum class Kind : std::uint8_t {
    no_waiting_run,
    not_waiting,
    no_pending_hitl,
    unknown_approval,
    unknown_deferred,
    duplicate_decision,
    missing_decisions,
    missing_tool_call,
    deferred_result_not_terminal,
    durable_preparation_required,
    agent_failed,
  };

  static AgentHitlError no_waiting_run() { return AgentHitlError(Kind::no_waiting_run); }
  static AgentHitlError not_waiting(std::string run_id, core::RunLifecycle status);
  static AgentHitlError no_pending_hitl() { return AgentHitlError(Kind::no_pending_hitl); }
  static AgentHitlError unknown_approval(std::string id);
  static AgentHitlError unknown_deferred(std::string id);
  static AgentHitlError duplicate_decision(std::string id);
  // `decision_kind` is "approvals" or "deferred_tools".
  static AgentHitlError missing_decisions(std::string decision_kind, std::vector<std::string> ids);
  static AgentHitlError missing_tool_call(std::string tool_call_id);
  static AgentHitlError deferred_result_not_terminal(std::string deferred_id, session::ExecutionStatus status);
  static AgentHitlError durable_preparation_required() { return AgentHitlError(Kind::durable_preparation_required); }
  static AgentHitlError agent_failed(runtime::AgentError error);

  Kind kind() const { return kind_; }
  // The run id, approval, deferred, decision or tool call id, or the decision kind of the missing ones.
  const std::string& id() const { return id_; }
  const std::vector<std::string>& ids() const { return ids_; }

  std::string display() const;
  // {"error_kind", "run_id", "message"} and the variant's own keys.
  base::Json diagnostic_payload(std::string_view run_id) const;
  // The code of the coded state error the Python layer raises; empty for `agent_failed`, which is
  // raised as the agent error it wraps.
  std::string_view python_code() const;
  const runtime::AgentError* agent_error() const { return agent_error_ ? &*agent_error_ : nullptr; }

 private:
  explicit AgentHitlError(Kind kind) : kind_(kind) {}
  static AgentHitlError with_id(Kind kind, std::string id);

  Kind kind_;
  std::string id_;
  std::vector<std::string> ids_;
  core::RunLifecycle run_status_ = core::RunLifecycle::waiting;
  session::ExecutionStatus execution_status_ = session::ExecutionStatus::pending;
  std::optional<runtime::AgentError> agent_error_;
};

// The diagnostic "error_kind" of each variant, in variant order.
inline constexpr std::string_view kHitlDiagnosticErrorKinds[] = {
    "no_waiting_run",    "not_waiting",       "no_pending_hitl",
    "unknown_approval",  "unknown_deferred",  "duplicate_decision",
    "missing_decisions", "missing_tool_call", "deferred_result_not_terminal",
    "durable_preparation_required", "agent_error"};

// The Python state-error code of each variant, in variant order; none for `agent_failed`.
inline constexpr std::string_view kHitlPythonCodes[] = {
    "no_waiting_run",           "stale_interaction",   "no_pending_hitl",
    "incompatible_interaction", "incompatible_interaction", "duplicate_interaction",
    "missing_interaction",      "missing_tool_call",   "deferred_result_not_terminal",
    "durable_preparation_required", ""};

}  // namespace quorvantis::agent
