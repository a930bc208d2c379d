#include "quorvantis/stream/stream_record.hpp"
#include "quorvantis/base/record_codec.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "quorvantis/stream/event_kind.hpp"

namespace quorvantis::stream {

namespace {

// Event kinds by which subagents acknowledge steering, as their publishers spell them.
constexpr std::array<std::string_view, 6> kSteeringAckNames = {
    "steering_submitted", "steer_submitted", "steering_received",
    "steer_received",     "steering_ack",    "steer_ack",
};

bool names_steering_ack(std::string_view kind) {
  return custom_event_kind_matches(normalize_event_kind(kind), kSteeringAckNames);
}

}  // namespace

AgentStreamRecord AgentStreamRecord::with_source(AgentStreamSource new_source) && {
  source = std::move(new_source);
  return std::move(*this);
}

base::Json AgentStreamRecord::to_raw_json() const { return base::to_json(*this); }

bool AgentStreamRecord::is_subagent_steering_event() const {
  if (!source) return false;
  if (std::holds_alternative<SteeringGuardEvent>(event)) return true;
  if (const auto* custom = std::get_if<CustomEvent>(&event)) return names_steering_ack(custom->event->kind);
  return false;
}

void AgentStreamSink::push(AgentStreamRecord record) {
  std::lock_guard lock(state_->mutex);
  state_->records.push_back(std::move(record));
}

std::vector<AgentStreamRecord> AgentStreamSink::drain() {
  std::lock_guard lock(state_->mutex);
  auto& records = state_->records;
  // Moved out element-wise so the buffer keeps its storage for the next pushes.
  std::vector<AgentStreamRecord> drained(std::make_move_iterator(records.begin()),
                                         std::make_move_iterator(records.end()));
  records.clear();
  return drained;
}

}  // namespace quorvantis::stream

QUORVANTIS_DEFINE_RECORD(quorvantis::stream::RunStartEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::NodeStartEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::NodeCompleteEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::CustomEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::ModelRequestEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::ModelStreamEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::ModelResponseEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::CheckpointEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::SuspendedEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::ToolCallEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::ToolReturnEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::OutputRetryEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::SteeringGuardEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::RunCompleteEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::RunCancelledEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::RunFailedEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::AgentStreamEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::AgentStreamSource);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::AgentStreamRecord);
