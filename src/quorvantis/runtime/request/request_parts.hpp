#pragma once
// Positions in a request's parts around its instruction block, and a bounded text of the latest
// assistant answer of a history.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorvantis/model/messages.hpp"

namespace quorvantis::runtime {

// Past the leading run of tool returns, retry prompts and tool-return media prompts, then past the
// system prompts and instructions that follow.
std::size_t request_instruction_end_index(std::span<const model::ModelRequestPart> parts);
// Where a new static instruction belongs: after the system prompts and static instructions that
// follow the leading run, before the first dynamic instruction.
std::size_t request_instruction_insert_index(std::span<const model::ModelRequestPart> parts);

inline constexpr std::size_t kPreviousResponseMaxChars = 32000;
inline constexpr std::size_t kPreviousResponseHeadChars = 24000;
inline constexpr std::size_t kPreviousResponseTailChars = 6000;

// The trimmed texts of the newest response that has any, joined by a blank line; above 32000
// characters its head and tail around a marker counting what was left out.
std::optional<std::string> previous_assistant_response_reference(std::span<const model::ModelMessage> messages);

}  // namespace quorvantis::runtime
