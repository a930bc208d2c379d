#pragma once
// Repair of a conversation history before a model call is retried. A failure is classified by
// the phrases providers put in their error texts; a request that overflowed the context window is
// healed by shortening long tool results and dropping media, one that pointed at server-side items
// the provider has forgotten by making the history self-contained. Repairs work on copies.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"

namespace quorvantis::runtime {

namespace classify {

// The error's texts, outermost first, joined by line feeds: its diagnostic rendering, its display
// text, a provider body as compact JSON, then the same for the source of an exhausted retry.
std::string model_error_text(const model::ModelError& error);
void collect_model_error_text(const model::ModelError& error, std::vector<std::string>& texts);

// Phrase tests on the text with its ASCII letters lower-cased.
bool is_context_overflow_error(std::string_view text);
bool is_openai_item_reference_error(std::string_view text);

}  // namespace classify

namespace overflow {

// "<system-reminder>Media content was removed ...</system-reminder>"
extern const std::string_view kMediaReminder;
extern const std::string_view kAssistantMediaReminder;
inline constexpr std::string_view kTruncatedKey = "quorvantis_retry_recovery_truncated";
inline constexpr std::string_view kOriginalCharsKey = "quorvantis_retry_recovery_original_chars";

// Shortens tool results over 500 characters and replaces image and video content. True when
// anything changed.
bool heal_context_overflow_history(std::vector<model::ModelMessage>& messages);
// Replaces media objects anywhere inside the value by the media reminder string.
bool replace_media_value(base::Json& value);
// Over 500 characters: the first 200, a marker naming how many were cut, the last 200.
std::string truncate_tool_content(std::string_view text);

}  // namespace overflow

namespace openai {

// Removes provider ids and encrypted content of OpenAI responses and parts and cuts compound
// "call|item" tool-call ids down to the call id, renaming the answers that follow. True when
// anything changed.
bool heal_openai_item_reference_history(std::vector<model::ModelMessage>& messages);
bool heal_provider_part_references(model::ModelResponsePart& part, bool in_openai_response);
bool heal_provider_part_info(model::ProviderPartInfo& info);
bool scrub_provider_opaque_payload_references(base::Json& payload);
// The text before the first "|"; the text itself when there is none.
std::string_view strip_openai_compound_id(std::string_view id);

}  // namespace openai

namespace retry_recovery {

inline constexpr std::string_view kOpenaiItemReferenceReason = "openai_item_reference";
inline constexpr std::string_view kContextOverflowReason = "context_overflow";

struct RetryHistoryRecovery {
  std::vector<model::ModelMessage> messages;
  std::vector<std::string> reasons;
  bool changed = false;
};

// A repaired copy of `history` for a retry after `error`; the reasons name the repairs that
// changed something. The history itself is never modified.
RetryHistoryRecovery recover_retry_message_history(const model::ModelError& error,
                                                   std::span<const model::ModelMessage> history);

}  // namespace retry_recovery

}  // namespace quorvantis::runtime
