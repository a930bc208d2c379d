// Probes of the conversions the agent classes share at the call: HITL decisions read into their
// native record, a bus message, a control receipt and the coded error of a control with no live run.
#include <string>
#include <utility>
#include <variant>

#include "quorvantis/python/agent/agent_conversions.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"

namespace quorvantis::python::testing {
namespace {

base::Json optional_json(const std::optional<std::string>& text) { return text ? base::Json(*text) : base::Json(); }

// {"approved", "decided_by", "reason", "metadata"}, and "override_arguments" only when one is set.
base::Json decision_json(const session::ToolApprovalDecision& decision) {
  return std::visit(
      [](const auto& d) {
        base::Json out{{"approved", std::same_as<std::decay_t<decltype(d)>, session::ApproveTool>},
                       {"decided_by", optional_json(d.decided_by)},
                       {"reason", optional_json(d.reason)},
                       {"metadata", d.metadata}};
        if constexpr (requires { d.override_arguments; }) {
          if (d.override_arguments) out["override_arguments"] = *d.override_arguments;
        }
        return out;
      },
      decision.decision);
}

constexpr auto kParseHitlResults =
    signature("parse_hitl_results", arg<Ref>("approvals", none), arg<Ref>("deferred_results", none));

// {"approvals": {id: decision}, "deferred_results": [{"deferred_id", "status", "response", "metadata"}]}.
Ref parse_hitl_results(Call call, Ref approvals, Ref deferred_results) {
  auto parsed = agent::parse_hitl_results(call.state, approvals.get(), deferred_results.get());
  if (!parsed) return nullptr;
  base::Json decisions = base::Json::object();
  for (const auto& [id, decision] : parsed->approvals) decisions[id] = decision_json(decision);
  base::Json results = base::Json::array();
  for (const auto& result : parsed->deferred_results) {
    results.push_back({{"deferred_id", result.deferred_id},
                       {"status", base::enum_name(result.status)},
                       {"response", result.response},
                       {"metadata", result.metadata}});
  }
  return json_result_to_py(base::Json{{"approvals", std::move(decisions)}, {"deferred_results", std::move(results)}});
}

constexpr auto kParseBusMessage = signature("parse_bus_message", arg<Ref>("message"));

// The message's JSON form.
Ref parse_bus_message(Call call, Ref message) {
  auto parsed = agent::parse_bus_message(call.state, message.get());
  if (!parsed) return nullptr;
  return json_result_to_py(base::to_json(*parsed));
}

constexpr auto kControlReceiptToPy =
    signature("control_receipt_to_py", arg<std::string>("id"), arg<std::string>("kind"),
              arg<std::string>("delivery_state"), arg<std::optional<std::string>>("run_id", none),
              arg<std::optional<std::string>>("session_id", none));

Ref control_receipt_to_py(Call, std::string id, std::string kind, std::string delivery_state,
                          std::optional<std::string> run_id, std::optional<std::string> session_id) {
  auto control_kind = base::from_json<quorvantis::agent::AgentControlKind>(base::Json(kind));
  auto state = base::from_json<quorvantis::agent::AgentControlDeliveryState>(base::Json(delivery_state));
  if (!control_kind || !state) return raise(PyExc_ValueError, "unknown kind or delivery state");
  return agent::control_receipt_to_py({.id = std::move(id),
                                       .run_id = std::move(run_id),
                                       .session_id = std::move(session_id),
                                       .delivery_state = *state,
                                       .kind = *control_kind});
}

constexpr auto kStateErrorWithCode = signature("state_error_with_code");

Ref state_error_with_code(Call) { return agent::state_error_with_code(); }

}  // namespace

std::vector<FunctionDef> agent_errors_functions() {
  return {
      function<kParseHitlResults, parse_hitl_results>("The HITL decisions as their native record reads them."),
      function<kParseBusMessage, parse_bus_message>("A value read as a bus message, in its JSON form."),
      function<kControlReceiptToPy, control_receipt_to_py>("A control receipt as the agent classes return it."),
      function<kStateErrorWithCode, state_error_with_code>("Raises the error of a control with no live run."),
  };
}

}  // namespace quorvantis::python::testing
