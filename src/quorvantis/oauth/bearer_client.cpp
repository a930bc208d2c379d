#include "quorvantis/oauth/bearer_client.hpp"

#include <algorithm>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/model/settings_merge.hpp"
#include "quorvantis/oauth/codex_headers.hpp"
#include "quorvantis/oauth/headers.hpp"

namespace quorvantis::oauth {

namespace {

using model::ModelError;

const base::Json* metadata_member(const HttpRequest& request, std::string_view key) {
  if (!request.metadata.is_object()) return nullptr;
  const auto it = request.metadata.find(key);
  return it == request.metadata.end() ? nullptr : &*it;
}

void mark_websocket(HttpRequest& request) {
  if (!request.metadata.is_object()) request.metadata = base::Json::object();
  if (!request.metadata.contains(headers::kStreamTransportMetadata)) {
    request.metadata[std::string(headers::kStreamTransportMetadata)] = "websocket";
  }
}

bool is_unauthorized(const ModelError& error) {
  return error.kind() == ModelError::Kind::provider_status && error.status() == 401;
}

}  // namespace

bool has_session_bound_prompt_cache_key(std::string_view session_id, std::string_view prompt_cache_key) {
  return model::canonical_codex_routing_id(session_id) == prompt_cache_key;
}

OAuthBearerHttpClient::OAuthBearerHttpClient(std::shared_ptr<transport::ModelHttpClient> inner,
                                             std::shared_ptr<OAuthTokenSource> token_source, std::string provider,
                                             model::HeaderMap extra_headers, std::shared_ptr<const base::Clock> clock)
    : inner_(std::move(inner)),
      token_source_(std::move(token_source)),
      provider_(std::move(provider)),
      extra_headers_(std::move(extra_headers)),
      clock_(std::move(clock)) {}

ModelResult<std::shared_ptr<OAuthBearerHttpClient>> OAuthBearerHttpClient::with_default_http_client(
    std::shared_ptr<OAuthTokenSource> token_source, std::string provider, model::HeaderMap extra_headers,
    std::shared_ptr<const base::Clock> clock) {
  auto inner = transport::DefaultHttpClient::create();
  if (!inner) return base::forward_error(std::move(inner));
  return with_inner(std::move(*inner), std::move(token_source), std::move(provider), std::move(extra_headers),
                    std::move(clock));
}

ModelResult<std::shared_ptr<OAuthBearerHttpClient>> OAuthBearerHttpClient::with_inner(
    std::shared_ptr<transport::ModelHttpClient> inner, std::shared_ptr<OAuthTokenSource> token_source,
    std::string provider, model::HeaderMap extra_headers, std::shared_ptr<const base::Clock> clock) {
  if (auto safe = headers::validate_safe_extra_headers(extra_headers); !safe) return base::forward_error(safe);
  return std::shared_ptr<OAuthBearerHttpClient>(new OAuthBearerHttpClient(
      std::move(inner), std::move(token_source), std::move(provider), std::move(extra_headers), std::move(clock)));
}

ModelResult<HttpRequest> OAuthBearerHttpClient::prepare_request(HttpRequest request, const TokenSnapshot& token) const {
  const bool codex = provider_ == kCodexProviderName;
  bool session_bound = false;
  if (codex) {
    const base::Json* flag = metadata_member(request, kSessionBoundPromptCacheMetadata);
    const base::Json* session = metadata_member(request, headers::kSessionIdMetadata);
    const base::Json& body = request.body;
    const auto key = body.is_object() ? body.find("prompt_cache_key") : body.end();
    session_bound = flag != nullptr && flag->is_boolean() && flag->get<bool>() && session != nullptr &&
                    session->is_string() && body.is_object() && key != body.end() &&
                    key->is_string() &&
                    has_session_bound_prompt_cache_key(session->get_ref<const std::string&>(),
                                                       key->get_ref<const std::string&>());
  }
  const HeaderMap saved_request = codex && !session_bound ? extract_case_insensitive_headers(request.headers) : HeaderMap();

  // Every spelling goes: a stale "authorization" would otherwise sort after the new header and be
  // the one sent.
  const std::string_view authorization[] = {"authorization"};
  remove_case_insensitive_headers(request.headers, authorization);
  request.headers["Authorization"] = "Bearer " + token.access_token;
  request.credentials.push_back(token.access_token);

  if (!codex) {
    model::extend_headers_case_insensitive(request.headers, extra_headers_);
    return request;
  }
  const bool has_user_agent = std::any_of(request.headers.begin(), request.headers.end(), [](const auto& entry) {
    return base::equals_ignoring_ascii_case(entry.first, "user-agent");
  });
  if (!has_user_agent) request.headers["User-Agent"] = std::string(kCodexUserAgent);

  const HeaderMap saved_client = session_bound ? HeaderMap() : extract_case_insensitive_headers(extra_headers_);
  HeaderMap client_headers = extra_headers_;
  if (session_bound) {
    remove_case_insensitive_headers(client_headers, kSessionHeaderNames);
    remove_case_insensitive_headers(client_headers, kThreadHeaderNames);
  }
  HeaderMap session = headers::trace_session_headers(request);
  model::extend_headers_case_insensitive(session, client_headers);
  restore_case_insensitive_headers(session, saved_client);

  auto codex_headers = headers::build_codex_headers(token.account, session);
  if (!codex_headers) return base::forward_error(std::move(codex_headers));
  model::extend_headers_case_insensitive(request.headers, *codex_headers);
  restore_case_insensitive_headers(request.headers, saved_request);
  headers::patch_codex_responses_body(request);
  headers::patch_codex_websocket_request(request, *clock_);
  return request;
}

template <class T, class Send>
boost::asio::awaitable<ModelResult<T>> OAuthBearerHttpClient::with_refresh(
    Send send, HttpRequest request, transport::ModelWebSocketEventSession* reset) const {
  auto token = co_await token_source_->get_token();
  if (!token) co_return std::unexpected(ModelError::transport(token.error().display()));
  HttpRequest copy = request;
  auto prepared = prepare_request(std::move(copy), *token);
  if (!prepared) co_return base::forward_error(std::move(prepared));
  auto first = co_await send(std::move(*prepared));
  if (first || !is_unauthorized(first.error())) co_return first;

  // The connection opened with the rejected token goes before the refresh.
  if (reset != nullptr) co_await reset->reset();
  auto refreshed = co_await token_source_->refresh_token();
  if (!refreshed) co_return std::unexpected(ModelError::transport(refreshed.error().display()));
  auto again = prepare_request(std::move(request), *refreshed);
  if (!again) co_return base::forward_error(std::move(again));
  auto second = co_await send(std::move(*again));
  co_return second;
}

boost::asio::awaitable<ModelResult<transport::HttpResponse>> OAuthBearerHttpClient::send(HttpRequest request) {
  transport::ModelHttpClient& inner = *inner_;
  auto result = co_await with_refresh<transport::HttpResponse>(
      [&inner](HttpRequest prepared) { return inner.send(std::move(prepared)); }, std::move(request), nullptr);
  co_return result;
}

boost::asio::awaitable<ModelResult<std::vector<base::Json>>> OAuthBearerHttpClient::send_event_stream(
    HttpRequest request) {
  transport::ModelHttpClient& inner = *inner_;
  auto result = co_await with_refresh<std::vector<base::Json>>(
      [&inner](HttpRequest prepared) { return inner.send_event_stream(std::move(prepared)); }, std::move(request),
      nullptr);
  co_return result;
}

boost::asio::awaitable<ModelResult<transport::ModelEventStream>> OAuthBearerHttpClient::send_event_stream_incremental(
    HttpRequest request) {
  transport::ModelHttpClient& inner = *inner_;
  auto result = co_await with_refresh<transport::ModelEventStream>(
      [&inner](HttpRequest prepared) { return inner.send_event_stream_incremental(std::move(prepared)); },
      std::move(request), nullptr);
  co_return result;
}

boost::asio::awaitable<ModelResult<transport::ModelEventStream>>
OAuthBearerHttpClient::send_websocket_event_stream_incremental(HttpRequest request) {
  mark_websocket(request);
  transport::ModelHttpClient& inner = *inner_;
  auto result = co_await with_refresh<transport::ModelEventStream>(
      [&inner](HttpRequest prepared) { return inner.send_websocket_event_stream_incremental(std::move(prepared)); },
      std::move(request), nullptr);
  co_return result;
}

std::unique_ptr<transport::ModelWebSocketEventSession> OAuthBearerHttpClient::websocket_event_session() {
  return std::make_unique<OAuthWebSocketEventSession>(*this, inner_->websocket_event_session());
}

boost::asio::awaitable<ModelResult<transport::ModelEventStream>>
OAuthWebSocketEventSession::send_websocket_event_stream_incremental(HttpRequest request) {
  auto turn = co_await send_websocket_turn(std::move(request), std::nullopt);
  if (!turn) co_return base::forward_error(std::move(turn));
  co_return std::move(turn->stream);
}

boost::asio::awaitable<ModelResult<transport::WebSocketTurn>> OAuthWebSocketEventSession::send_websocket_turn(
    HttpRequest request, std::optional<transport::WebSocketContinuation> continuation) {
  mark_websocket(request);
  transport::ModelWebSocketEventSession& inner = *inner_;
  auto result = co_await client_.with_refresh<transport::WebSocketTurn>(
      [&inner, &continuation](HttpRequest prepared) {
        return inner.send_websocket_turn(std::move(prepared), continuation);
      },
      std::move(request), inner_.get());
  co_return result;
}

boost::asio::awaitable<void> OAuthWebSocketEventSession::reset() { co_await inner_->reset(); }

}  // namespace quorvantis::oauth
