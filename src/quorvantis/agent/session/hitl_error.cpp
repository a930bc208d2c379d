#include "quorvantis/agent/session/hitl_error.hpp"

#include <cctype>

#include <fmt/format.h>

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::agent {

namespace {

constexpr std::string_view kHitlNoWaitingRunText = "no waiting HITL run state is available";
constexpr std::string_view kHitlNotWaitingTemplate = "run {} is not waiting on HITL: {}";
constexpr std::string_view kHitlNoPendingText = "waiting run has no pending HITL tool calls";
constexpr std::string_view kHitlUnknownApprovalTemplate = "unknown approval tool call id: {}";
constexpr std::string_view kHitlUnknownDeferredTemplate = "unknown deferred request id: {}";
constexpr std::string_view kHitlDuplicateTemplate = "duplicate HITL decision for id: {}";
constexpr std::string_view kHitlMissingDecisionsTemplate = "missing HITL decisions for pending {}: [{}]";
constexpr std::string_view kHitlMissingToolCallTemplate = "missing original tool call for pending approval: {}";
constexpr std::string_view kHitlNotTerminalTemplate = "deferred result {} is not terminal: {}";
constexpr std::string_view kHitlDurablePreparationText =
    "durable HITL effects require prepared continuation validation and a started resume claim";

// A status as the texts show it: its name with a capital first letter ("Completed").
template <class Status>
std::string hitl_status_debug_form(Status status) {
  std::string name(base::enum_name(status));
  if (!name.empty()) name.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(name.front())));
  return name;
}

}  // namespace

AgentHitlError AgentHitlError::with_id(Kind kind, std::string id) {
  AgentHitlError error(kind);
  error.id_ = std::move(id);
  return error;
}

AgentHitlError AgentHitlError::not_waiting(std::string run_id, core::RunLifecycle status) {
  AgentHitlError error(Kind::not_waiting);
  error.id_ = std::move(run_id);
  error.run_status_ = status;
  return error;
}

AgentHitlError AgentHitlError::unknown_approval(std::string id) { return with_id(Kind::unknown_approval, std::move(id)); }

AgentHitlError AgentHitlError::unknown_deferred(std::string id) { return with_id(Kind::unknown_deferred, std::move(id)); }

AgentHitlError AgentHitlError::duplicate_decision(std::string id) { return with_id(Kind::duplicate_decision, std::move(id)); }

AgentHitlError AgentHitlError::missing_decisions(std::string decision_kind, std::vector<std::string> ids) {
  AgentHitlError error(Kind::missing_decisions);
  error.id_ = std::move(decision_kind);
  error.ids_ = std::move(ids);
  return error;
}

AgentHitlError AgentHitlError::missing_tool_call(std::string tool_call_id) { return with_id(Kind::missing_tool_call, std::move(tool_call_id)); }

AgentHitlError AgentHitlError::deferred_result_not_terminal(std::string deferred_id, session::ExecutionStatus status) {
  AgentHitlError error(Kind::deferred_result_not_terminal);
  error.id_ = std::move(deferred_id);
  error.execution_status_ = status;
  return error;
}

AgentHitlError AgentHitlError::agent_failed(runtime::AgentError agent_error) {
  AgentHitlError error(Kind::agent_failed);
  error.agent_error_ = std::move(agent_error);
  return error;
}

std::string AgentHitlError::display() const {
  const auto text = [&](std::string_view pattern) { return fmt::format(fmt::runtime(pattern), id_); };
  switch (kind_) {
    case Kind::no_waiting_run: return std::string(kHitlNoWaitingRunText);
    case Kind::not_waiting:
      return fmt::format(fmt::runtime(kHitlNotWaitingTemplate), id_, hitl_status_debug_form(run_status_));
    case Kind::no_pending_hitl: return std::string(kHitlNoPendingText);
    case Kind::unknown_approval: return text(kHitlUnknownApprovalTemplate);
    case Kind::unknown_deferred: return text(kHitlUnknownDeferredTemplate);
    case Kind::duplicate_decision: return text(kHitlDuplicateTemplate);
    case Kind::missing_decisions: {
      std::string quoted;
      for (const auto& id : ids_) {
        if (!quoted.empty()) quoted += ", ";
        base::append_debug_quoted(quoted, id);
      }
      return fmt::format(fmt::runtime(kHitlMissingDecisionsTemplate), id_, quoted);
    }
    case Kind::missing_tool_call: return text(kHitlMissingToolCallTemplate);
    case Kind::deferred_result_not_terminal:
      return fmt::format(fmt::runtime(kHitlNotTerminalTemplate), id_, hitl_status_debug_form(execution_status_));
    case Kind::durable_preparation_required: return std::string(kHitlDurablePreparationText);
    case Kind::agent_failed: return agent_error_->display();
  }
  return {};
}

base::Json AgentHitlError::diagnostic_payload(std::string_view run_id) const {
  base::Json payload{{"run_id", run_id},
                     {"message", display()},
                     {"error_kind", kHitlDiagnosticErrorKinds[static_cast<std::size_t>(kind_)]}};
  switch (kind_) {
    case Kind::not_waiting:
      payload["referenced_run_id"] = id_;
      payload["status"] = hitl_status_debug_form(run_status_);
      break;
    case Kind::unknown_approval: payload["approval_id"] = id_; break;
    case Kind::unknown_deferred: payload["deferred_id"] = id_; break;
    case Kind::duplicate_decision: payload["decision_id"] = id_; break;
    case Kind::missing_decisions:
      payload["decision_kind"] = id_;
      payload["ids"] = ids_;
      break;
    case Kind::missing_tool_call: payload["tool_call_id"] = id_; break;
    case Kind::deferred_result_not_terminal:
      payload["deferred_id"] = id_;
      payload["status"] = hitl_status_debug_form(execution_status_);
      break;
    case Kind::agent_failed: payload["agent_error"] = agent_error_->display(); break;
    case Kind::no_waiting_run:
    case Kind::no_pending_hitl:
    case Kind::durable_preparation_required: break;
  }
  return payload;
}

std::string_view AgentHitlError::python_code() const { return kHitlPythonCodes[static_cast<std::size_t>(kind_)]; }

}  // namespace quorvantis::agent
