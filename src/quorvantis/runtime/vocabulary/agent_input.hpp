#pragma once
// The user input of one run: an ordered list of content parts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/model/messages.hpp"

namespace quorvantis::runtime {

struct AgentInput {
  std::vector<model::ContentPart> parts;

  // One text part holding the text.
  static AgentInput text(std::string text);
  static AgentInput from(std::string_view text) { return AgentInput::text(std::string(text)); }

  // The texts of the text parts, in order, joined by one line feed; other parts leave no trace.
  std::string text_projection() const;

  bool operator==(const AgentInput&) const = default;
};

// The trimmed, non-empty texts of the text parts joined by a blank line; none when none is left.
std::optional<std::string> user_prompt_text(std::span<const model::ContentPart> parts);

}  // namespace quorvantis::runtime
