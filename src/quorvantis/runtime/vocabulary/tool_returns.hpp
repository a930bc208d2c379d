#pragma once
// What a tool result means for the run (may it be retried, did it succeed, does it stop the run for
// an approval or a later result), the media prompt that follows a result carrying media, and the
// repair that answers every pending call of a run that fails in its tool phase.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::runtime {

inline constexpr std::string_view kRuntimeRetryableKey = "runtime_retryable";
inline constexpr std::string_view kSuccessKey = "success";
inline constexpr std::string_view kControlFlowKey = "control_flow";
inline constexpr std::string_view kApprovalRequired = "approval_required";
inline constexpr std::string_view kCallDeferred = "call_deferred";
inline constexpr std::string_view kRetryKey = "retry";
inline constexpr std::string_view kMaxRetriesKey = "max_retries";
inline constexpr std::string_view kToolReturnPromptKey = "quorvantis_tool_return_prompt";

// The boolean "runtime_retryable" of the metadata, else of an object content; false otherwise.
bool is_tool_retry_return(const model::ToolReturnPart& part);
// False for an error; else the boolean "success" of the metadata, else of an object content; true
// otherwise.
bool is_successful_tool_return(const model::ToolReturnPart& part);
// The "control_flow" text of the metadata, unchecked; none when absent or not a string.
std::optional<std::string_view> tool_return_control_flow(const model::ToolReturnPart& part);
// Files a copy of an approval-required or deferred result in the run state's waiting lists.
void record_tool_control_flow(context::AgentRunState& state, const model::ToolReturnPart& part);
// Stamps the retry number and the retry budget into the metadata.
void mark_tool_retry_return(model::ToolReturnPart& part, std::uint64_t retry, std::uint64_t max_retries);

// Writes the step's results, and an error result for each call that never got one, into the
// history as one request, then empties the pending calls and results.
void preserve_pending_tool_returns_for_resume(context::AgentRunState& state);

// The user prompt that shows the model a result's media, placed right after the result; none when
// the result carries no usable media.
std::optional<model::UserPromptPart> tool_return_media_prompt(const model::ToolReturnPart& part);
// The media of a nested call marked geometry-bound and immutable, to copy into its parent's result.
std::optional<base::JsonObject> geometry_bound_child_media(const base::JsonObject& private_metadata);

}  // namespace quorvantis::runtime
