#pragma once
// The histories compaction hands to the model: a shrunken copy of the conversation to summarise,
// the last N messages behind a context-restored request, and the three-message form that replaces
// a conversation once a summary exists. Injected context blocks are cut out of texts, media become
// short placeholders and long texts keep a head (and tail). Pure functions; nothing fails.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters::compact::messages {

// Restore inputs the agent writes into the run metadata, read when the context holds none.
inline constexpr std::string_view kPreviousAssistantReferenceKey =
    "quorvantis_previous_assistant_response_reference";
inline constexpr std::string_view kOriginalRequestContentKey = "quorvantis_original_request_content";
inline constexpr std::string_view kOriginalRequestKey = "quorvantis_original_request";
inline constexpr std::string_view kUserSteeringKey = "quorvantis_user_steering";

inline constexpr std::string_view kKeepKey = "keep";
inline constexpr std::string_view kLegacyKeepKey = "ya_keep";
inline constexpr std::string_view kKeepCompact = "compact";
inline constexpr std::string_view kCompactedKey = "quorvantis_compacted";
inline constexpr std::string_view kCompactTrimmedKey = "quorvantis_compact_trimmed";
inline constexpr std::string_view kContextRestoredTag = "<context-restored>";

inline constexpr std::array<std::string_view, 4> kInjectedContextTags = {"runtime-context", "environment-context",
                                                                         "project-guidance", "user-rules"};

inline constexpr std::string_view kHeadTailNote = "{}\n[... {} chars truncated ...]\n{}";
inline constexpr std::string_view kHeadNote = "{}\n[... {} chars truncated for compact replay ...]";
inline constexpr std::string_view kImagePlaceholder = "[image: {}]";
inline constexpr std::string_view kFilePlaceholder = "[{}: {}]";
inline constexpr std::string_view kRemovedContentPlaceholder = "[{} content removed]";
inline constexpr std::string_view kPlaceholderSystemPrompt = "Placeholder system prompt";
inline constexpr std::string_view kSummaryQuestion =
    "You have exceeded the maximum token limit for this conversation. Please provide a summary of the "
    "conversation so far and what you should work on next and I'll resume the conversation.";

// Texts above this many characters keep a head and a tail of `kCompactTextEdgeChars` each.
inline constexpr std::size_t kCompactTextMaxChars = 500;
inline constexpr std::size_t kCompactTextEdgeChars = 200;
// Room left for the note when a text keeps only its head.
inline constexpr std::size_t kHeadNoteReserveChars = 80;
inline constexpr std::size_t kHistoryTextMaxChars = 12000;
inline constexpr std::size_t kReplayTextMaxChars = 20000;
// What survives when the threshold is reached without a summary model.
inline constexpr std::size_t kDefaultKeepMessages = 12;

using Messages = std::vector<model::ModelMessage>;
using TagNames = std::span<const std::string>;

// A copy with provider-side item references removed.
Messages compact_safe_messages(std::span<const model::ModelMessage> history);

// Head and tail around a note; nothing when the text has at most 500 characters.
std::optional<std::string> truncate_compact_text(std::string_view text);
// The first `limit` - 80 characters and a note; unchanged when the text fits.
std::string truncate_compact_chars(std::string_view text, std::size_t limit);

// `text` without the blocks of the injected-context tags (built in, then `extra`), trimmed; nothing
// when nothing is left.
std::optional<std::string> strip_injected_context_text(std::string_view text, TagNames extra);

std::optional<model::ContentPart> trim_content_for_compact(model::ContentPart part, TagNames extra);
// Responses as they are; requests with their parts shrunk, nothing when no part is left.
std::optional<model::ModelMessage> trim_message_for_compact(model::ModelMessage message, TagNames extra);
// System prompts and instructions cut for replay; every other part is dropped.
std::optional<model::ModelRequestPart> trim_instruction_part_for_replay(model::ModelRequestPart part);

// Whether a request or response is marked to survive trimming.
bool is_keep_marked(const model::ModelMessage& message);

// The notice and whatever the context (else the run metadata) recorded of the user's request.
model::ModelRequest context_restored_request(const context::AgentRunState& run,
                                             const context::AgentContext& context);

// The last `keep` messages, shrunk, after the keep-marked older ones and before a context-restored
// request; the repaired copy unchanged when `keep` is 0 or covers the history.
Messages build_trimmed_compact_messages(const context::AgentRunState& run, const context::AgentContext& context,
                                        std::span<const model::ModelMessage> history, std::size_t keep);

// Instructions and the summary question, the summary as the answer, the context-restored request.
Messages build_cache_friendly_compacted_messages(const context::AgentRunState& run,
                                                 const context::AgentContext& context,
                                                 std::span<const model::ModelMessage> history,
                                                 std::string_view summary);

}  // namespace quorvantis::filters::compact::messages
