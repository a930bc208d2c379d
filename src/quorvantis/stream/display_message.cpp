#include "quorvantis/stream/display_message.hpp"
#include "quorvantis/base/record_codec.hpp"

#include <utility>

namespace quorvantis::stream {

std::string default_display_schema() { return std::string(kDefaultDisplaySchema); }

DisplayMessage DisplayMessage::create(std::uint64_t sequence, std::string session_id, std::string run_id,
                                      DisplayMessageKind kind, const base::Clock& clock) {
  DisplayMessage message;
  message.sequence = sequence;
  message.session_id = std::move(session_id);
  message.run_id = std::move(run_id);
  message.timestamp = clock.now();
  message.type = kind;
  return message;
}

DisplayMessage DisplayMessage::with_preview(std::string_view text) && {
  preview = std::string(text);
  return std::move(*this);
}

bool operator==(const DisplayMessage& a, const DisplayMessage& b) {
  return a.schema == b.schema && a.sequence == b.sequence && a.session_id == b.session_id &&
         a.run_id == b.run_id && a.agent_id == b.agent_id && a.agent_name == b.agent_name &&
         a.timestamp == b.timestamp && core::exact_equal(a.trace_context, b.trace_context) && a.type == b.type &&
         base::exact_equal(a.payload, b.payload) && a.preview == b.preview && a.visibility == b.visibility &&
         base::exact_equal(a.metadata, b.metadata);
}

}  // namespace quorvantis::stream

QUORVANTIS_DEFINE_RECORD(quorvantis::stream::DisplayMessage);
