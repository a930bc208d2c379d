#pragma once
// The context toolset: `summarize` hands the conversation over to a fresh context with a summary,
// `note` and `note_get` describe writes and reads of named notes, and `thinking` lets the model
// write its reasoning down. Only `summarize` changes anything, through the call's handoff handle;
// the others answer an operation record and leave the context alone (a host that wants notes kept
// applies the "note" records itself).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/tools/tool.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::bundles {

inline constexpr std::string_view kContextToolsetName = "context";
inline constexpr std::string_view kContextBundle = "context";

inline constexpr std::string_view kSummarizeTool = "summarize";
inline constexpr std::string_view kNoteTool = "note";
inline constexpr std::string_view kNoteGetTool = "note_get";
inline constexpr std::string_view kThinkingTool = "thinking";

inline constexpr std::string_view kSummaryHeading = "# Context Summary";
inline constexpr std::string_view kSummarizeNeedsHandoffMessage = "summarize requires the context handoff capability";

inline constexpr std::string_view kSummarizeInstruction =
    "<summarize-guidelines>\n"
    "\n"
    "<communication>\n"
    "When summarizing, communicate naturally with the user:\n"
    "- \"The conversation is getting long. Let me summarize our progress and continue.\"\n"
    "- \"Before we switch to the new task, let me summarize what we've done so far.\"\n"
    "- \"Let me organize our progress, then we can move on to [next topic].\"\n"
    "\n"
    "Do NOT use technical jargon like \"context reset\", \"context window\", or \"token limit\" with the user.\n"
    "</communication>\n"
    "\n"
    "<when-to-summarize>\n"
    "- System reminder indicates the conversation is getting large.\n"
    "- Conversation has accumulated back-and-forth that is no longer relevant.\n"
    "- About to begin multi-step work that benefits from a clean handoff.\n"
    "- User asks to work on a different topic or explicitly asks to summarize and continue.\n"
    "</when-to-summarize>\n"
    "\n"
    "<before-summarizing>\n"
    "1. Capture remaining work as tasks if applicable.\n"
    "2. Organize notes before summarizing if note tools are available.\n"
    "3. Identify key files the resumed agent may need to inspect on demand.\n"
    "4. Note important decisions, architecture choices, and user preferences.\n"
    "</before-summarizing>\n"
    "\n"
    "<content-structure>\n"
    "The `content` field should be concise but complete:\n"
    "\n"
    "```\n"
    "## User Intent\n"
    "[What the user is trying to accomplish]\n"
    "\n"
    "## Current State\n"
    "[What has been done, current progress]\n"
    "\n"
    "## Key Decisions\n"
    "- [Decision 1]: [Rationale]\n"
    "\n"
    "## Past Interactions\n"
    "- [Concise log of key interactions that already occurred]\n"
    "\n"
    "## Next Step\n"
    "[Immediate action to take after summary]\n"
    "```\n"
    "</content-structure>\n"
    "\n"
    "<files-to-inspect>\n"
    "List only files that may need to be inspected immediately after summary. Their paths will be added to a "
    "reminder, but their contents will not be loaded into context. The resumed agent should inspect them on demand "
    "with filesystem tools. Avoid temporary files and files already described sufficiently in the summary.\n"
    "</files-to-inspect>\n"
    "\n"
    "</summarize-guidelines>";

inline constexpr std::string_view kNoteInstruction =
    "<note-guidelines>\n"
    "\n"
    "<when-to-use>\n"
    "- User states a preference that should be remembered for this session.\n"
    "- Important facts or decisions that you need to recall later.\n"
    "- Context that would be lost after summarize/compact.\n"
    "- Intermediate results worth preserving.\n"
    "</when-to-use>\n"
    "\n"
    "<best-practices>\n"
    "- Use descriptive, stable keys such as \"user-language\" or \"project-framework\".\n"
    "- Keep values concise and delete entries when they are stale.\n"
    "- Use `note_get` when runtime context lists a relevant note key and the value is needed.\n"
    "- Store large data in files and keep only the file path or index in notes.\n"
    "</best-practices>\n"
    "\n"
    "</note-guidelines>";

inline constexpr std::string_view kThinkingInstruction =
    "<thinking-guidelines>\n"
    "\n"
    "<when-to-use>\n"
    "Use `thinking` for complex reasoning or to cache intermediate thoughts.\n"
    "</when-to-use>\n"
    "\n"
    "<appropriate-scenarios>\n"
    "- Complex multi-step reasoning that benefits from explicit thinking.\n"
    "- Caching intermediate analysis or observations for later reference.\n"
    "- Breaking down problems before taking action.\n"
    "</appropriate-scenarios>\n"
    "\n"
    "<inappropriate-scenarios>\n"
    "- Task planning and management (use task tools instead).\n"
    "- Simple straightforward operations.\n"
    "</inappropriate-scenarios>\n"
    "\n"
    "<language>\n"
    "Use the user's language when writing thoughts.\n"
    "</language>\n"
    "\n"
    "</thinking-guidelines>";

struct SummarizeArgs {
  std::string content;
  std::optional<std::vector<std::string>> auto_load_files;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("content", &SummarizeArgs::content).described("Context summary to preserve across context handoff."),
        field("auto_load_files", &SummarizeArgs::auto_load_files)
            .described("File paths the resumed agent may need to inspect after summary.\n\nOnly the paths are added "
                       "to a reminder; file contents are not loaded into context."));
  }
};

struct NoteSetArgs {
  std::string key;
  std::optional<std::string> value;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(
        field("key", &NoteSetArgs::key).described("Unique key for the note entry."),
        field("value", &NoteSetArgs::value).described("Content to store. Omit or set to null to delete the entry."));
  }
};

struct NoteGetArgs {
  std::optional<std::string> key;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(
        base::field("key", &NoteGetArgs::key).described("The note key to retrieve. Omit to list all notes."));
  }
};

struct ThinkingArgs {
  std::string thought;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(
        base::field("thought", &ThinkingArgs::thought).also_read_as("content").described("A thought in markdown format."));
  }
};

// Bundle "context", auto-inherited, the strict profile without capabilities.
base::JsonObject strict_context_tool_metadata();

// A fresh context toolset per call.
tools::ToolsetPtr context_tools();

}  // namespace quorvantis::bundles
