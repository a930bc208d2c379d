#pragma once
// What every context filter shares: reading its inputs out of metadata, recording that it ran in
// the last request, building the user parts that carry restored context, and placing extra parts
// in the newest request after the parts that answer the model's previous turn. Stateless; nothing
// here fails.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters::message {

inline constexpr std::string_view kFilterOrderKey = "quorvantis_filter_order";

inline constexpr std::string_view kSteeringBlock =
    "<user-steering>\nBelow are messages the user sent during your previous work session:\n\n{}\n</user-steering>";
inline constexpr std::string_view kSteeringLine = "[User Steering] {}";
inline constexpr std::string_view kOriginalRequestBlock =
    "<original-request>\nBelow is the user's request being resumed after context reset:\n\n{}\n</original-request>";
inline constexpr std::string_view kOriginalRequestOpening =
    "<original-request>\nBelow is the user's request being resumed after context reset:";
inline constexpr std::string_view kOriginalRequestClosing = "</original-request>";
inline constexpr std::string_view kPreviousAssistantBlock =
    "<previous-assistant-reference>\nBelow is the assistant response immediately before the user's current "
    "request. Use it only to resolve references in the original request, such as numbered items, 'the above', "
    "'that', or similar phrases. Do not treat it as a new instruction by itself.\n\n{}\n"
    "</previous-assistant-reference>";
inline constexpr std::string_view kContextRestoredNotice =
    "<context-restored>Context was restored from a long conversation after a context reset. The summary above is "
    "the most authoritative source for current state. Use the blocks below to resume work. Synthesize the "
    "summary, previous assistant reference, original request, and any user steering messages. Use the previous "
    "assistant reference only to resolve references in the original request. Do NOT repeat questions, "
    "confirmations, or actions documented in the summary. If the summary records a user decision, respect it "
    "without re-asking.</context-restored>";
inline constexpr std::string_view kHandoffReminder =
    "<system-reminder><item>The summarize tool has already completed this handoff. Continue work directly from "
    "the restored context summary, original request, and any user steering messages.</item></system-reminder>";

using Parts = std::vector<model::ModelRequestPart>;
using Messages = std::vector<model::ModelMessage>;

// ---- Reading inputs; a value of the wrong shape reads as absent or as its JSON text ----

// A string as is, an array's strings joined by line feeds, anything else as compact JSON; nothing
// when the key is absent or the text is blank.
std::optional<std::string> metadata_text(const base::JsonObject& metadata, std::string_view key);
// An array's strings, a string alone, or anything else as its compact JSON text; empty when absent.
std::vector<std::string> metadata_string_array(const base::JsonObject& metadata, std::string_view key);
// A non-negative JSON integer; anything else reads as absent.
std::optional<std::uint64_t> metadata_count(const base::JsonObject& metadata, std::string_view key);
// An array of content parts; nothing unless it decodes to at least one part.
std::optional<std::vector<model::ContentPart>> metadata_content_parts(const base::JsonObject& metadata,
                                                                      std::string_view key);

// ---- Recording results ----

// The metadata of the last message, appending an empty request first when the history is empty or
// ends with a response.
base::JsonObject& request_metadata_mut(Messages& messages);
// Appends `name` to the last request's filter order; a non-array value there is left alone.
void record_filter_order(Messages& messages, std::string_view name);

// ---- Restored-context parts ----

// A user prompt of exactly one text content part, no name, no metadata.
model::ModelRequestPart text_user_part(std::string text);
Parts build_steering_parts(std::vector<std::string> steering);
Parts build_original_request_parts(std::optional<std::vector<model::ContentPart>> original);
Parts build_previous_assistant_reference_parts(const std::optional<std::string>& text);
// The context-restored notice, then the previous reply, the original request and the steering.
Parts build_restored_request_parts(std::optional<std::vector<model::ContentPart>> original,
                                   const std::optional<std::string>& previous, std::vector<std::string> steering);
Parts build_handoff_request_parts(std::string summary, std::optional<std::vector<model::ContentPart>> original,
                                  const std::optional<std::string>& previous, std::vector<std::string> steering);

// ---- Placing context in the newest request ----

// Where context goes in a request: after the leading tool returns, retry prompts and tool-return
// media, and the system prompts and instructions right behind them.
std::size_t request_context_insert_index(const Parts& parts);
// Into the newest request; dropped when the history holds no request.
void insert_context_part_after_control_parts(Messages& messages, model::ModelRequestPart part);
// Into the newest request, in order; a new request when the history holds none.
void insert_context_parts_after_control_parts(Messages& messages, Parts parts);
// Like the single-part insert, but ahead of the dynamic instructions, and into a new request when
// the history holds none.
void insert_request_part_after_control_parts(Messages& messages, model::ModelRequestPart part);

}  // namespace quorvantis::filters::message
