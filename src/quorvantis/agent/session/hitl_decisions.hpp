#pragma once
// The human decisions every resume takes, read from their JSON forms: approvals, a mapping from
// tool call id to true, false or a decision mapping, and deferred results, {"results": [...]}.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/agent/session/hitl.hpp"
#include "quorvantis/base/json.hpp"

namespace quorvantis::agent {

// Why a decision does not read; `display()` is the text the caller sees.
class HitlDecisionError {
 public:
  explicit HitlDecisionError(std::string text) : text_(std::move(text)) {}
  const std::string& display() const { return text_; }

 private:
  std::string text_;
};

// Each decision: true approves, false denies with the reason "denied"; a mapping needs a bool
// "approved" and may carry "metadata" (an object), "decided_by" and "reason" (texts; other values
// are ignored) and, when approved, "override_arguments". "approvals must be a mapping",
// "approval decision must be a bool or mapping", "approval decision mappings must include
// approved: bool", "approval metadata must be an object".
std::expected<std::map<std::string, session::ToolApprovalDecision>, HitlDecisionError> parse_approval_decisions(
    const base::Json& approvals);

// "invalid deferred_results payload: {reason}" when it does not decode.
std::expected<std::vector<session::DeferredToolResult>, HitlDecisionError> parse_deferred_results(
    const base::Json& payload);

}  // namespace quorvantis::agent
