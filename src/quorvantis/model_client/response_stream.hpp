#pragma once
// The caller's side of a streamed OpenAI Responses turn. A spawned task reads the raw provider
// events, turns them into stream records through the Responses stream parser and forwards them into
// a bounded channel; for a run session it also records the final response before delivering it,
// puts the transport diagnostics in front, and switches to HTTP when the websocket fails before any
// model event reached the caller.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/retry_loop.hpp"
#include "quorvantis/providers/deferred_member.hpp"
#include "quorvantis/transport/audit.hpp"
#include "quorvantis/transport/http_client.hpp"

namespace quorvantis::model_client {

inline constexpr std::size_t kResponseChannelCapacity = 32;
inline constexpr std::string_view kMissingCompleted = "missing response.completed event";
inline constexpr std::string_view kFallbackRequestRequired = "HTTP request is required for websocket fallback";

// The last response that arrived complete over a run session's websocket.
struct LastResponse {
  std::string response_id;  // empty when the response carries none
  std::vector<base::Json> replay_items;
  std::uint64_t connection = 0;  // the connection that carried it
};

// What a run session remembers of its websocket exchanges, shared with its stream tasks. The mutex
// is held only to read or write the fields, never across a wait.
struct LastResponseSlot {
  std::mutex mutex;
  std::shared_ptr<const LastResponse> last_response;
  // The last exchange failed, fell back or was closed: the next turn sends its whole body.
  bool failed = false;
};
using LastResponseHandle = std::shared_ptr<LastResponseSlot>;

// Records `response` (its id and replay items computed outside the lock) and clears `failed`.
void record_last_response(LastResponseSlot& slot, const model::ModelResponse& response,
                          const std::optional<model::ModelSettings>& settings, std::uint64_t connection);
// Forgets the last response and sets `failed`.
void mark_last_response_failed(LastResponseSlot& slot);

// Everything an HTTP fallback needs, detached from the session so a spawned task can own it.
struct SessionFallbackPlan {
  std::string provider_name;
  std::string model_name;
  transport::HttpRequest request;
  // The body's deferred members, written into its text only when the fallback is sent.
  std::vector<providers::DeferredMember> deferred;
  std::shared_ptr<transport::ModelHttpClient> http_client;
  std::shared_ptr<model::ModelSleeper> sleeper;
  model::RetryPolicy retry_policy;
  std::shared_ptr<const transport::ProviderRequestAuditCapture> audit;
  std::shared_ptr<std::atomic<bool>> websocket_disabled;
  LastResponseHandle last_response;
};

// Opens an HTTP event stream under the retry policy, a fresh copy of the request per attempt.
boost::asio::awaitable<model::ModelResult<transport::ModelEventStream>> send_event_stream_with_retries(
    std::shared_ptr<transport::ModelHttpClient> http_client, std::shared_ptr<model::ModelSleeper> sleeper,
    model::RetryPolicy policy, transport::HttpRequest request);

// The records of `raw`, with the diagnostic, when given, in front.
model::ModelResponseEventStream canonical_openai_response_stream(transport::ModelEventStream raw,
                                                                 core::CancellationToken token,
                                                                 std::optional<model::StreamDiagnostic> diagnostic);

// A run session's websocket turn: the final response is recorded in `slot` (as carried by the
// turn's connection) before it is delivered; a failure before any model event falls back to HTTP
// when there is a plan and the failure allows it; every other failure marks the slot failed.
// Dropping the returned stream cancels the turn's stop token at once.
model::ModelResponseEventStream canonical_openai_response_stream_for_session(
    transport::WebSocketTurn turn, core::CancellationToken token,
    std::optional<model::StreamDiagnostic> diagnostic, LastResponseHandle slot,
    std::optional<model::ModelSettings> settings, std::optional<SessionFallbackPlan> plan);

// A websocket that could not be opened: the diagnostic, then the HTTP fallback when the failure
// allows it, else the failure.
model::ModelResponseEventStream openai_response_stream_from_websocket_setup_error(model::ModelError error,
                                                                                core::CancellationToken token,
                                                                                model::StreamDiagnostic diagnostic,
                                                                                SessionFallbackPlan plan);

}  // namespace quorvantis::model_client
