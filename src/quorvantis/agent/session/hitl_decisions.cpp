#include "quorvantis/agent/session/hitl_decisions.hpp"

#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::agent {

namespace {

constexpr const char* kApprovalsNotMapping = "approvals must be a mapping";
constexpr const char* kDecisionNotBoolOrMapping = "approval decision must be a bool or mapping";
constexpr const char* kDecisionWithoutApproved = "approval decision mappings must include approved: bool";
constexpr const char* kMetadataNotObject = "approval metadata must be an object";
constexpr const char* kInvalidDeferredResults = "invalid deferred_results payload: {}";

using Decision = std::expected<session::ToolApprovalDecision, HitlDecisionError>;

// A string member; any other kind of value, or none, leaves it unset.
std::optional<std::string> optional_text(const base::Json& decision, const char* key) {
  auto found = decision.find(key);
  if (found == decision.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

Decision parse_decision(const base::Json& value) {
  if (value.is_boolean()) {
    if (value.get<bool>()) return session::ToolApprovalDecision{session::ApproveTool{}};
    return session::ToolApprovalDecision{session::DenyTool{.reason = "denied"}};
  }
  if (!value.is_object()) return std::unexpected(HitlDecisionError(kDecisionNotBoolOrMapping));
  auto approved = value.find("approved");
  if (approved == value.end() || !approved->is_boolean()) {
    return std::unexpected(HitlDecisionError(kDecisionWithoutApproved));
  }
  base::JsonObject metadata;
  if (auto found = value.find("metadata"); found != value.end()) {
    if (!found->is_object()) return std::unexpected(HitlDecisionError(kMetadataNotObject));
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

std::expected<std::map<std::string, session::ToolApprovalDecision>, HitlDecisionError> parse_approval_decisions(
    const base::Json& approvals) {
  if (!approvals.is_object()) return std::unexpected(HitlDecisionError(kApprovalsNotMapping));
  std::map<std::string, session::ToolApprovalDecision> decisions;
  for (const auto& [tool_call_id, value] : approvals.items()) {
    auto decision = parse_decision(value);
    if (!decision) return base::forward_error(std::move(decision));
    decisions.emplace(tool_call_id, std::move(*decision));
  }
  return decisions;
}

std::expected<std::vector<session::DeferredToolResult>, HitlDecisionError> parse_deferred_results(
    const base::Json& payload) {
  auto decoded = base::from_json<session::DeferredToolResults>(payload);
  if (!decoded) return std::unexpected(HitlDecisionError(fmt::format(kInvalidDeferredResults, decoded.error().display())));
  return std::move(decoded->results);
}

}  // namespace quorvantis::agent
