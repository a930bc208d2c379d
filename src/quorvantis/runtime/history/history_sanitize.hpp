#pragma once
// Every request sent to a model passes through here, so a request never carries a half-finished
// tool exchange: calls left unanswered and returns without their call are taken out.

#include <vector>

#include "quorvantis/model/messages.hpp"

namespace quorvantis::runtime {

// Marks a return whose call retry recovery cut off; it stays without its call.
inline constexpr std::string_view kRetryRecoveryTruncatedKey = "quorvantis_retry_recovery_truncated";

// A copy in which every tool call is answered by a return in the requests right after it and
// every return answers an earlier kept call; messages left without parts are dropped, as are empty
// text, thinking and compaction parts. The messages are moved, not copied.
std::vector<model::ModelMessage> sanitize_incomplete_tool_call_history(std::vector<model::ModelMessage> history);
// The same for a shared history, which is copied only when something has to go.
model::MessageHistory sanitize_incomplete_tool_call_history(model::MessageHistory history);

}  // namespace quorvantis::runtime
