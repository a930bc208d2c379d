#pragma once
// The request that asks the summary model for a continuation summary: the conversation, shrunk,
// followed by the summary instructions.

#include <string_view>
#include <vector>

#include "quorvantis/filters/compact_messages.hpp"

namespace quorvantis::filters::compact::request {

inline constexpr std::string_view kCompactSystemPrompt =
    "Generate a compact continuation summary for the conversation history.\n"
    "Return only the summary text. Do not call tools.\n"
    "Use this exact Markdown structure:\n"
    "\n"
    "## Condensed conversation summary\n"
    "\n"
    "### Analysis\n"
    "\n"
    "[Brief analysis of the conversation and what matters for continuation.]\n"
    "\n"
    "### Context\n"
    "\n"
    "1. Primary Request and Intent:\n"
    "   [User's explicit requests and intent]\n"
    "\n"
    "2. Key Technical Concepts:\n"
    "   - [Concepts, technologies, APIs, and architecture points]\n"
    "\n"
    "3. Files and Code Sections:\n"
    "   - [Files examined, edited, or created, with important details]\n"
    "\n"
    "4. Problem Solving:\n"
    "   [Problems solved and ongoing troubleshooting]\n"
    "\n"
    "5. Pending Tasks:\n"
    "   - [Explicit pending tasks]\n"
    "\n"
    "6. Current Work:\n"
    "   [Precise current work immediately before compaction. If the current user request references numbered "
    "items, \"above\", \"that\", or similar phrases, resolve those references using the previous assistant "
    "response and spell out what they refer to.]\n"
    "\n"
    "7. Optional Next Step:\n"
    "   [Direct next step aligned with the current work]\n"
    "\n"
    "8. Past Interactions:\n"
    "   - [Key interactions already completed, including actions and outcomes]\n"
    "\n"
    "9. Skills Documentation:\n"
    "   [If any /skills/ documentation was accessed, list the relevant skill files and remind the next agent to "
    "re-read them]\n"
    "\n"
    "10. Files to Inspect on Resume:\n"
    "   [List only file paths that may need to be inspected when resuming. Do not include file contents and do "
    "not assume they will be automatically loaded.]\n";

inline constexpr std::string_view kCompactUserText =
    "Compact the conversation history into the requested continuation summary format. Focus on details needed to "
    "continue the user's work accurately after older messages are removed. Return only the summary text.";

// The repaired, shrunk history with the summary request appended.
messages::Messages build_compact_summary_request(std::span<const model::ModelMessage> history,
                                                 messages::TagNames context_tags);

}  // namespace quorvantis::filters::compact::request
