#pragma once
// Custom agent events as display messages: a fixed table of event names (matched after
// normalization, also as an "_"-separated suffix) gives each known event its display kind and a
// one-line preview read from well-known payload keys. The payload itself passes through unchanged.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/stream/display_message.hpp"
#include "quorvantis/stream/event_kind.hpp"

namespace quorvantis::stream::custom {

using Keys = std::initializer_list<std::string_view>;

using stream::custom_event_kind_matches;
using stream::normalize_event_kind;

// Readers of well-known payload keys; a payload that is not an object has none. Each tries its
// keys in order. A number is a non-negative integer, or a string of decimal digits after an
// optional "+" that fits in 64 bits.
std::optional<std::uint64_t> payload_u64(const base::Json& payload, Keys keys);
// Skips missing keys and nulls; a string with a non-white-space character as it stands, any other
// value (a blank string too) as its compact JSON text.
std::optional<std::string> payload_string(const base::Json& payload, Keys keys);
// Elements of an array, entries of an object, or a non-negative integer itself.
std::optional<std::uint64_t> payload_count(const base::Json& payload, std::string_view key);

std::string generic_event_preview(std::string_view label, const base::Json& payload);
std::string subagent_preview(std::string_view label, const base::Json& payload);
std::string toolset_lifecycle_preview(std::string_view label, const base::Json& payload);
std::string tool_search_report_preview(std::string_view label, const base::Json& payload);
std::string skill_report_preview(std::string_view label, const base::Json& payload, bool with_changes);

// Zero or one message: the payload unchanged, the event's metadata plus its raw kind under
// "quorvantis_event_kind" unless the metadata names one already.
std::vector<DisplayMessage> project_custom_event(const DisplayProjectionContext& context, std::uint64_t sequence,
                                                 std::string run_id, std::string_view kind,
                                                 const base::Json& payload, const base::JsonObject& metadata,
                                                 const base::Clock& clock = *base::system_clock());

}  // namespace quorvantis::stream::custom
