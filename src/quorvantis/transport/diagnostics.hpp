#pragma once
// In-band notes to the reader of a response stream on which transport carries it.

#include <string_view>

#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/stream_events.hpp"

namespace quorvantis::transport {

inline constexpr std::string_view kTransportSelected = "model_transport_selected";
inline constexpr std::string_view kTransportFallback = "model_transport_fallback";

model::StreamDiagnostic transport_selected_diagnostic(std::string_view provider, std::string_view model,
                                                      std::string_view transport);
model::StreamDiagnostic transport_fallback_diagnostic(std::string_view provider, std::string_view model,
                                                      const model::ModelError& error);
// Why a websocket turn fell back to HTTP, as a fixed code; exhausted retries give their cause's.
std::string_view transport_fallback_reason(const model::ModelError& error);

}  // namespace quorvantis::transport
