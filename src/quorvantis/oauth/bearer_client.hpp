#pragma once
// The model transport of OAuth-backed models: every request gets the current bearer token of a
// token source and, for the Codex backend, its headers and body patches; a 401 answer leads to one
// token refresh and one more attempt, never more.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/model/http_config.hpp"
#include "quorvantis/oauth/token_source.hpp"
#include "quorvantis/transport/http_client.hpp"

namespace quorvantis::oauth {

using transport::HttpRequest;
using transport::ModelResult;

inline constexpr std::string_view kCodexUserAgent = "quorvantis-agent-sdk/0.15.0";
inline constexpr std::string_view kSessionBoundPromptCacheMetadata = "quorvantis.openai.session_bound_prompt_cache";

// Whether the prompt cache key is the session id's routing id, byte for byte.
bool has_session_bound_prompt_cache_key(std::string_view session_id, std::string_view prompt_cache_key);

class OAuthBearerHttpClient final : public transport::ModelHttpClient {
 public:
  // Over a new default client; extra headers with a reserved name are refused.
  static ModelResult<std::shared_ptr<OAuthBearerHttpClient>> with_default_http_client(
      std::shared_ptr<OAuthTokenSource> token_source, std::string provider, model::HeaderMap extra_headers,
      std::shared_ptr<const base::Clock> clock = base::system_clock());
  // Over the given client; `clock` stamps the start of websocket requests.
  static ModelResult<std::shared_ptr<OAuthBearerHttpClient>> with_inner(
      std::shared_ptr<transport::ModelHttpClient> inner, std::shared_ptr<OAuthTokenSource> token_source,
      std::string provider, model::HeaderMap extra_headers,
      std::shared_ptr<const base::Clock> clock = base::system_clock());

  // The request with the token's bearer header and, for "codex", the backend's headers and patches.
  ModelResult<HttpRequest> prepare_request(HttpRequest request, const TokenSnapshot& token) const;

  boost::asio::awaitable<ModelResult<transport::HttpResponse>> send(HttpRequest request) override;
  boost::asio::awaitable<ModelResult<std::vector<base::Json>>> send_event_stream(HttpRequest request) override;
  boost::asio::awaitable<ModelResult<transport::ModelEventStream>> send_event_stream_incremental(
      HttpRequest request) override;
  boost::asio::awaitable<ModelResult<transport::ModelEventStream>> send_websocket_event_stream_incremental(
      HttpRequest request) override;
  // A session over a new session of the inner client; it refers to this client, which must outlive it.
  std::unique_ptr<transport::ModelWebSocketEventSession> websocket_event_session() override;

  const std::string& provider() const { return provider_; }

 private:
  friend class OAuthWebSocketEventSession;
  OAuthBearerHttpClient(std::shared_ptr<transport::ModelHttpClient> inner,
                        std::shared_ptr<OAuthTokenSource> token_source, std::string provider,
                        model::HeaderMap extra_headers, std::shared_ptr<const base::Clock> clock);

  // One attempt with the current token and, after a 401, one with a refreshed token, each through
  // `send` (a callable taking the prepared request). `reset`, when given, is awaited before the
  // refresh.
  template <class T, class Send>
  boost::asio::awaitable<ModelResult<T>> with_refresh(Send send, HttpRequest request,
                                                      transport::ModelWebSocketEventSession* reset) const;

  std::shared_ptr<transport::ModelHttpClient> inner_;
  std::shared_ptr<OAuthTokenSource> token_source_;
  std::string provider_;
  model::HeaderMap extra_headers_;
  std::shared_ptr<const base::Clock> clock_;
};

class OAuthWebSocketEventSession final : public transport::ModelWebSocketEventSession {
 public:
  OAuthWebSocketEventSession(const OAuthBearerHttpClient& client,
                             std::unique_ptr<transport::ModelWebSocketEventSession> inner)
      : client_(client), inner_(std::move(inner)) {}

  boost::asio::awaitable<ModelResult<transport::ModelEventStream>> send_websocket_event_stream_incremental(
      HttpRequest request) override;
  boost::asio::awaitable<void> reset() override;
  // The continuation is handed to the inner session unchanged: the Codex patches touch neither the
  // input nor "previous_response_id".
  boost::asio::awaitable<ModelResult<transport::WebSocketTurn>> send_websocket_turn(
      HttpRequest request, std::optional<transport::WebSocketContinuation> continuation) override;

 private:
  const OAuthBearerHttpClient& client_;
  std::unique_ptr<transport::ModelWebSocketEventSession> inner_;
};

}  // namespace quorvantis::oauth
