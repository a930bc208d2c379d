#pragma once
// Reasoning parts of earlier responses, tidied before they are replayed: parts that carry nothing
// are removed, the text of the others loses trailing blanks. A part bound to its provider (signed,
// or with a provider item id or details) keeps its text byte for byte, since a provider that checks
// the signature over the text would refuse the whole replayed turn.

#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters::reasoning {

// Request metadata: the reasoning parts removed in this pass, written only when there were any.
inline constexpr std::string_view kReasoningRemovedEmptyKey = "quorvantis_reasoning_removed_empty";

// False only for a reasoning part with blank text and nothing for a provider to replay (no
// signature, and for provider reasoning no item id and no details).
bool reasoning_part_has_replay_value(const model::ModelResponsePart& part);

// Each line without white space at its end ("\r\n" is one break), the whole trimmed.
std::string tidy_reasoning_text(std::string_view text);

// Removes the reasoning parts without replay value from every response and tidies the rest; an
// empty signature becomes absent.
std::vector<model::ModelMessage> reasoning_normalize_filter(std::vector<model::ModelMessage> messages);

}  // namespace quorvantis::filters::reasoning
