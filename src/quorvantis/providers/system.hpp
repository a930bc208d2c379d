#pragma once
// The split of a history into the system side (instructions and system prompts, which most
// providers take apart from the turns) and the conversation proper.

#include <string>
#include <vector>

#include "quorvantis/model/messages.hpp"

namespace quorvantis::providers {

// One system instruction taken out of the history.
struct SystemInstructionPart {
  // As written, not trimmed.
  std::string text{};
  // Only an instruction part marked dynamic is; request instructions and system prompts never are.
  bool dynamic = false;
  bool operator==(const SystemInstructionPart&) const = default;
};

namespace system {

// The conversation borrows the caller's messages: it must not outlive them.
struct SystemSplit {
  std::vector<SystemInstructionPart> system;
  std::vector<const model::ModelMessage*> conversation;
};

struct SystemTextSplit {
  std::vector<std::string> system;
  std::vector<const model::ModelMessage*> conversation;
};

// Instructions (text and instruction parts) come only from the request whose instructions are in
// force and from requests marked as lifted system prompts; system prompts come from every request.
// A request left without user content, tool returns or retry prompts is no conversation entry.
SystemSplit collect_system_parts_and_non_system(const std::vector<model::ModelMessage>& messages);

// The same split without the dynamic flags.
SystemTextSplit collect_system_and_non_system(const std::vector<model::ModelMessage>& messages);

}  // namespace system

}  // namespace quorvantis::providers
