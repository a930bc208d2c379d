#include "quorvantis/python/agent/hitl_decisions.hpp"

#include <string>
#include <utility>

#include "quorvantis/python/conversion.hpp"

namespace quorvantis::python::agent {

namespace {

constexpr const char* kApprovalsNotMapping = "approvals must be a mapping";
constexpr const char* kDecisionNotBoolOrMapping = "approval decision must be a bool or mapping";
constexpr const char* kDecisionWithoutApproved = "approval decision mappings must include approved: bool";
constexpr const char* kMetadataNotObject = "approval metadata must be an object";
// Read as "invalid deferred_results payload: {reason}".
constexpr const char* kDeferredResultsLabel = "deferred_results payload";

bool given(PyObject* object) { return object && object != Py_None; }

// A string member; any other kind of value, or none, leaves it unset.
std::optional<std::string> optional_text(const base::Json& decision, const char* key) {
  auto found = decision.find(key);
  if (found == decision.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<session::ToolApprovalDecision> parse_decision(const base::Json& value) {
  if (value.is_boolean()) {
    if (value.get<bool>()) return session::ToolApprovalDecision{session::ApproveTool{}};
    return session::ToolApprovalDecision{session::DenyTool{.reason = "denied"}};
  }
  if (!value.is_object()) {
    raise(PyExc_ValueError, "{}", kDecisionNotBoolOrMapping);
    return std::nullopt;
  }
  auto approved = value.find("approved");
  if (approved == value.end() || !approved->is_boolean()) {
    raise(PyExc_ValueError, "{}", kDecisionWithoutApproved);
    return std::nullopt;
  }
  base::JsonObject metadata;
  if (auto found = value.find("metadata"); found != value.end()) {
    if (!found->is_object()) {
      raise(PyExc_ValueError, "{}", kMetadataNotObject);
      return std::nullopt;
    }
    metadata = found->get_ref<const base::JsonObject&>();
  }
  auto decided_by = optional_text(value, "decided_by");
  auto reason = optional_text(value, "reason");
  if (!approved->get<bool>()) {
    // A denied call never runs, so override arguments have nothing to apply to.
    return session::ToolApprovalDecision{session::DenyTool{std::move(decided_by), std::move(reason), std::move(metadata)}};
  }
  std::optional<base::Json> override_arguments;
  if (auto found = value.find("override_arguments"); found != value.end()) override_arguments = *found;
  return session::ToolApprovalDecision{session::ApproveTool{std::move(decided_by), std::move(reason),
                                                            std::move(override_arguments), std::move(metadata)}};
}

}  // namespace

std::optional<quorvantis::agent::AgentHitlResults> parse_hitl_results(ModuleState& state, PyObject* approvals,
                                                                       PyObject* deferred_results) {
  quorvantis::agent::AgentHitlResults results;
  if (given(approvals)) {
    auto json = conversion::py_to_json(state, approvals);
    if (!json) return std::nullopt;
    if (!json->is_object()) {
      raise(PyExc_ValueError, "{}", kApprovalsNotMapping);
      return std::nullopt;
    }
    for (const auto& [tool_call_id, value] : json->items()) {
      auto decision = parse_decision(value);
      if (!decision) return std::nullopt;
      results.approvals.emplace(tool_call_id, std::move(*decision));
    }
  }
  if (given(deferred_results)) {
    auto json = conversion::py_to_json(state, deferred_results);
    if (!json) return std::nullopt;
    auto payload = conversion::decode_record<session::DeferredToolResults>(*json, kDeferredResultsLabel);
    if (!payload) return std::nullopt;
    results.deferred_results = std::move(payload->results);
  }
  return results;
}

}  // namespace quorvantis::python::agent
