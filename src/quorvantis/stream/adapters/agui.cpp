#include "quorvantis/stream/adapters/agui.hpp"

#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/base/time.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::stream::adapters::AguiEvent);

namespace quorvantis::stream::adapters {

std::expected<std::string, std::string> AguiEvent::to_jsonl_line() const {
  auto line = base::try_to_json_text(*this);
  if (line) line->push_back('\n');
  return line;
}

std::string_view display_event_type(DisplayMessageKind kind) { return base::enum_name(kind); }

AguiEvent display_to_agui_event(const DisplayMessage& message) {
  base::Json payload;
  if (message.payload.is_object()) {
    payload = message.payload;
  } else {
    payload = base::Json::object();
    if (!message.payload.is_null()) payload["value"] = message.payload;
  }
  payload["timestamp"] = base::format_rfc3339(message.timestamp, base::UtcDesignator::numeric_offset);
  if (message.preview) payload["preview"] = *message.preview;
  return AguiEvent{.type = std::string(display_event_type(message.type)),
                   .id = std::to_string(message.sequence),
                   .sequence = message.sequence,
                   .session_id = message.session_id,
                   .run_id = message.run_id,
                   .payload = std::move(payload)};
}

std::expected<std::string, std::string> display_to_agui_jsonl(std::span<const DisplayMessage> messages) {
  std::string out;
  for (const auto& message : messages) {
    auto line = display_to_agui_event(message).to_jsonl_line();
    if (!line) return base::forward_error(std::move(line));
    out += *line;
  }
  return out;
}

}  // namespace quorvantis::stream::adapters
