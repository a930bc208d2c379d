#pragma once
// Display messages as AG-UI events for user interfaces that speak that protocol: one event per
// message, as a JSON value or as one line of JSON Lines text.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/stream/display_message.hpp"

namespace quorvantis::stream::adapters {

struct AguiEvent {
  std::string type{};
  // The sequence in decimal digits.
  std::string id{};
  std::uint64_t sequence = 0;
  std::string session_id{};
  std::string run_id{};
  base::Json payload{};

  // The event as compact JSON followed by one line feed; fails only when the writer does.
  std::expected<std::string, std::string> to_jsonl_line() const;

  bool operator==(const AguiEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using E = AguiEvent;
    return std::make_tuple(field("type", &E::type), field("id", &E::id), field("sequence", &E::sequence),
                           field("session_id", &E::session_id), field("run_id", &E::run_id),
                           field("payload", &E::payload).defaulted().skip_if_default());
  }
};

// The kind's upper-case name, as its JSON form spells it.
std::string_view display_event_type(DisplayMessageKind kind);

// The payload becomes an object (null gives {}, any other non-object v gives {"value": v}) with the
// message's "timestamp" (numeric UTC offset) and, when it has one, its "preview" set over it.
AguiEvent display_to_agui_event(const DisplayMessage& message);

// One line per message, in order; the first writer failure ends the conversion.
std::expected<std::string, std::string> display_to_agui_jsonl(std::span<const DisplayMessage> messages);

}  // namespace quorvantis::stream::adapters

QUORVANTIS_DECLARE_RECORD(quorvantis::stream::adapters::AguiEvent);
