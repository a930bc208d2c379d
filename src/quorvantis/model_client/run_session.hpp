#pragma once
// The run session of a protocol model client: every streamed request of one agent run goes through
// it. OpenAI Responses turns go over HTTP server-sent events or over one reusable websocket, chosen
// per request; a follow-up websocket turn is cut down to "previous_response_id" and the new input
// when it goes out on the connection that carried the previous response, and a websocket that fails
// before any model event falls back to HTTP for the rest of the run. Every other protocol family is
// answered by one whole request, delivered as a stream of one final result.

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model_client/protocol_client.hpp"
#include "quorvantis/model_client/response_stream.hpp"

namespace quorvantis::model_client {

enum class ResponseTransport { http, websocket, websocket_with_fallback };

// The stream transport of a Responses request: the settings' `stream_transport` when set, else
// "auto" for the Codex backend (provider "codex" or the configuration's metadata "oauth_provider"
// "codex") and "http" for everything else; "auto" means the websocket with an HTTP fallback, or
// HTTP once a fallback has happened in the session.
ResponseTransport choose_response_transport(const std::optional<model::ModelSettings>& settings,
                                            std::string_view provider_name, const base::Json& config_metadata,
                                            bool websocket_disabled);

// How the next websocket turn may be cut down: after a response recorded in `slot`, a body equal
// to `previous_body` apart from an "input" that extends the previous input by the response's replay
// items continues that response with only the items after them. A failed slot is emptied and
// forgets `previous_body`.
std::optional<transport::WebSocketContinuation> websocket_continuation(
    LastResponseSlot& slot, std::optional<base::Json>& previous_body, const base::Json& body);
// `body`, an object, cut down to the continuation.
base::Json continued_body(const base::Json& body, const transport::WebSocketContinuation& continuation);
// The body as it goes out on the connection that carried the recorded response.
base::Json prepare_websocket_request_body(LastResponseSlot& slot, std::optional<base::Json>& previous_body,
                                          const base::Json& body);

// Sends a websocket turn under the retry policy: an early rate-limit answer counts as a failure;
// the session is reset before every retry and after the last retryable failure.
boost::asio::awaitable<model::ModelResult<transport::WebSocketTurn>>
send_websocket_session_event_stream_with_retries(
    transport::ModelWebSocketEventSession& session, const transport::HttpRequest& request,
    const std::optional<transport::WebSocketContinuation>& continuation, const model::RetryPolicy& policy,
    model::ModelSleeper& sleeper);

class ProtocolModelClientRunSession final : public model::ModelRunSession {
 public:
  // Shares the client's ownership when the client is shared; otherwise the client must outlive it.
  explicit ProtocolModelClientRunSession(const ProtocolModelClient& client);

  model::ModelTask<model::ModelResponseEventStream> request_stream_incremental(model::ModelCall call) override;
  // Closes the websocket; the next websocket turn opens a new one and sends its whole body.
  boost::asio::awaitable<void> close() override;

  // `fallback_deferred` are the fallback body's deferred members, written into it only if it is sent.
  boost::asio::awaitable<model::ModelResult<model::ModelResponseEventStream>> request_websocket_stream(
      transport::HttpRequest websocket_request, std::optional<transport::HttpRequest> fallback_request,
      std::optional<model::ModelSettings> settings, bool allow_fallback,
      std::vector<providers::DeferredMember> fallback_deferred = {});
  base::Json prepare_websocket_request_body(const base::Json& body);
  model::ModelResult<SessionFallbackPlan> required_fallback_plan(
      std::optional<transport::HttpRequest> fallback_request,
      std::vector<providers::DeferredMember> deferred = {}) const;

  const LastResponseHandle& last_response() const { return last_response_; }
  bool websocket_disabled() const { return websocket_disabled_->load(); }

 private:
  std::shared_ptr<const ProtocolModelClient> client_;
  std::unique_ptr<transport::ModelWebSocketEventSession> websocket_session_;
  // The whole body of the last websocket turn whose stream opened.
  std::optional<base::Json> previous_websocket_body_;
  LastResponseHandle last_response_ = std::make_shared<LastResponseSlot>();
  std::shared_ptr<std::atomic<bool>> websocket_disabled_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace quorvantis::model_client
