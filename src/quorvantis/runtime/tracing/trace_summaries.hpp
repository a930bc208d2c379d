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
#include "quorvantis/runtime/tracing/trace.hpp"

namespace quorvantis::runtime {

base::Json model_request_summary(std::size_t message_count, const std::optional<model::ModelSettings>& settings,
                                 const model::ModelRequestParameters& params);
base::Json model_response_summary(const model::ModelResponse& response);
// {"kind": "PartStart" | "PartDelta" | "PartEnd" | "Diagnostic" | "FinalResult", "redacted": true}
base::Json model_stream_event_summary(const model::ModelResponseStreamEvent& event);

// The span events of a model call's request (counts and the request summary) and response (its
// summary and token counts).
SpanEvent model_request_event(std::size_t message_count, const std::optional<model::ModelSettings>& settings,
                              const model::ModelRequestParameters& params);
SpanEvent model_response_event(const model::ModelResponse& response);

// The trace events of a model call on its span: the request (counts and the request summary), each
// streamed event and the response (its summary and token counts).
void record_model_request_event(const ActiveSpan& span, std::size_t message_count,
                                const std::optional<model::ModelSettings>& settings,
                                const model::ModelRequestParameters& params);
void record_model_stream_event(const ActiveSpan& span, const model::ModelResponseStreamEvent& event);
void record_model_response_event(const ActiveSpan& span, const model::ModelResponse& response);

}  // namespace quorvantis::runtime
