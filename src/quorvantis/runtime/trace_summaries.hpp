#pragma once
// Redacted summaries of model traffic for trace events: counts, names and flags, never a message
// text, a tool argument or an output text. Every summary holds "redacted": true.

#include <cstddef>
#include <optional>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/model/stream_events.hpp"

namespace quorvantis::runtime {

base::Json model_request_summary(std::size_t message_count, const std::optional<model::ModelSettings>& settings,
                                 const model::ModelRequestParameters& params);
base::Json model_response_summary(const model::ModelResponse& response);
// {"kind": "PartStart" | "PartDelta" | "PartEnd" | "Diagnostic" | "FinalResult", "redacted": true}
base::Json model_stream_event_summary(const model::ModelResponseStreamEvent& event);

}  // namespace quorvantis::runtime
