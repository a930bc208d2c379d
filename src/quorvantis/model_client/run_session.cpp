#include "quorvantis/model_client/run_session.hpp"

#include "quorvantis/async/channel.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/model/guard.hpp"
#include "quorvantis/transport/diagnostics.hpp"

namespace quorvantis::model_client {

namespace {

namespace asio = boost::asio;
using model::ModelError;
using model::ModelResult;
using transport::HttpRequest;
using transport::ModelWebSocketEventSession;
using transport::WebSocketContinuation;
using transport::WebSocketTurn;

constexpr std::string_view kCodex = "codex";
constexpr std::string_view kInput = "input";

// The members of two objects other than "input" are equal, exactly (1 is not 1.0).
bool equal_except_input(const base::Json& a, const base::Json& b) {
  auto left = a.begin();
  auto right = b.begin();
  for (;;) {
    if (left != a.end() && left.key() == kInput) ++left;
    if (right != b.end() && right.key() == kInput) ++right;
    if (left == a.end() || right == b.end()) return left == a.end() && right == b.end();
    if (left.key() != right.key() || !base::exact_equal(*left, *right)) return false;
    ++left;
    ++right;
  }
}

// `items[from, from + expected.size())` equals `expected`, element by element.
bool matches_at(const base::Json& items, std::size_t from, const auto& expected) {
  std::size_t at = from;
  for (const auto& item : expected) {
    if (!base::exact_equal(items[at], item)) return false;
    ++at;
  }
  return true;
}

}  // namespace

ResponseTransport choose_response_transport(const std::optional<model::ModelSettings>& settings,
                                            std::string_view provider_name, const base::Json& config_metadata,
                                            bool websocket_disabled) {
  using Mode = model::ResponseStreamTransport;
  std::optional<Mode> mode;
  if (settings && settings->provider_settings.openai_responses) {
    mode = settings->provider_settings.openai_responses->stream_transport;
  }
  if (!mode) {
    bool codex = provider_name == kCodex;
    if (config_metadata.is_object()) {
      const auto oauth = config_metadata.find("oauth_provider");
      codex = codex || (oauth != config_metadata.end() && oauth->is_string() && *oauth == kCodex);
    }
    mode = codex ? Mode::auto_ : Mode::http;
  }
  switch (*mode) {
    case Mode::http:
      return ResponseTransport::http;
    case Mode::web_socket:
      return ResponseTransport::websocket;
    case Mode::auto_:
      break;
  }
  return websocket_disabled ? ResponseTransport::http : ResponseTransport::websocket_with_fallback;
}

std::optional<WebSocketContinuation> websocket_continuation(LastResponseSlot& slot,
                                                            std::optional<base::Json>& previous_body,
                                                            const base::Json& body) {
  std::shared_ptr<const LastResponse> last;
  {
    std::lock_guard lock(slot.mutex);
    if (slot.failed) {
      slot.failed = false;
      slot.last_response.reset();
      previous_body.reset();
      return std::nullopt;
    }
    last = slot.last_response;
  }
  if (!last || !body.is_object()) return std::nullopt;
  if (body.contains("previous_response_id") || body.contains("conversation")) return std::nullopt;
  if (!previous_body || !previous_body->is_object()) return std::nullopt;
  if (!equal_except_input(*previous_body, body)) return std::nullopt;
  const auto previous_input = previous_body->find(kInput);
  const auto input = body.find(kInput);
  if (previous_input == previous_body->end() || input == body.end() || !previous_input->is_array() ||
      !input->is_array()) {
    return std::nullopt;
  }
  const std::size_t p = previous_input->size();
  const std::size_t n = input->size();
  const std::size_t r = last->replay_items.size();
  if (n < p || !matches_at(*input, 0, *previous_input)) return std::nullopt;
  if (n - p < r || !matches_at(*input, p, last->replay_items)) return std::nullopt;
  if (last->response_id.empty()) return std::nullopt;
  WebSocketContinuation continuation{last->connection, last->response_id, base::Json::array()};
  for (std::size_t i = p + r; i < n; ++i) continuation.input.push_back((*input)[i]);
  return continuation;
}

base::Json continued_body(const base::Json& body, const WebSocketContinuation& continuation) {
  // Everything but the input, which the continuation replaces.
  base::Json sent = base::Json::object();
  for (auto member = body.begin(); member != body.end(); ++member) {
    if (member.key() != kInput) sent[member.key()] = *member;
  }
  continuation.apply_to(sent);
  return sent;
}

base::Json prepare_websocket_request_body(LastResponseSlot& slot, std::optional<base::Json>& previous_body,
                                          const base::Json& body) {
  const auto continuation = websocket_continuation(slot, previous_body, body);
  return continuation ? continued_body(body, *continuation) : body;
}

asio::awaitable<ModelResult<WebSocketTurn>> send_websocket_session_event_stream_with_retries(
    ModelWebSocketEventSession& session, const HttpRequest& request,
    const std::optional<WebSocketContinuation>& continuation, const model::RetryPolicy& policy,
    model::ModelSleeper& sleeper) {
  const std::uint32_t limit = policy.attempt_limit();
  for (std::uint32_t attempt = 1;; ++attempt) {
    HttpRequest copy = request;
    auto sent = co_await session.send_websocket_turn(std::move(copy), continuation);
    std::optional<ModelError> failure;
    if (sent) {
      const std::uint64_t connection = sent->connection;
      // The probe reads a rate-limit error out of an event, which may echo the key.
      const model::Credentials credentials = sent->stream.credentials();
      auto probed = co_await model::probe_websocket_rate_limit(std::move(sent->stream));
      if (probed) co_return WebSocketTurn{std::move(*probed), connection, std::move(sent->stop)};
      failure = model::redact_credentials(std::move(probed.error()), credentials);
    } else {
      failure = std::move(sent.error());
    }
    if (!model::should_retry_error(*failure, policy)) co_return std::unexpected(std::move(*failure));
    co_await session.reset();
    if (attempt >= limit) co_return std::unexpected(ModelError::retry_exhausted(attempt, std::move(*failure)));
    auto slept = co_await model::sleep_before_retry(model::duration_from_millis(policy.delay_ms_after(attempt)),
                                                    sleeper, &request.cancellation_token);
    if (!slept) co_return base::forward_error(std::move(slept));
  }
}

ProtocolModelClientRunSession::ProtocolModelClientRunSession(const ProtocolModelClient& client)
    : client_(std::static_pointer_cast<const ProtocolModelClient>(client.weak_from_this().lock())) {
  // A client that is not shared-owned is borrowed.
  if (!client_) client_ = std::shared_ptr<const ProtocolModelClient>(std::shared_ptr<void>(), &client);
  websocket_session_ = client_->http_client()->websocket_event_session();
}

base::Json ProtocolModelClientRunSession::prepare_websocket_request_body(const base::Json& body) {
  return model_client::prepare_websocket_request_body(*last_response_, previous_websocket_body_, body);
}

ModelResult<SessionFallbackPlan> ProtocolModelClientRunSession::required_fallback_plan(
    std::optional<HttpRequest> fallback_request, std::vector<providers::DeferredMember> deferred) const {
  if (!fallback_request) return std::unexpected(ModelError::transport(std::string(kFallbackRequestRequired)));
  return SessionFallbackPlan{client_->facts().provider_name,
                             client_->facts().model_name,
                             std::move(*fallback_request),
                             std::move(deferred),
                             client_->http_client(),
                             client_->sleeper(),
                             client_->http_config().retry_policy,
                             client_->audit_capture(),
                             websocket_disabled_,
                             last_response_};
}

asio::awaitable<ModelResult<model::ModelResponseEventStream>> ProtocolModelClientRunSession::request_websocket_stream(
    HttpRequest websocket_request, std::optional<HttpRequest> fallback_request,
    std::optional<model::ModelSettings> settings, bool allow_fallback,
    std::vector<providers::DeferredMember> fallback_deferred) {
  const std::shared_ptr<const ProtocolModelClient> client = client_;
  // The request keeps its whole body; the session cuts it down on the connection that knows the
  // previous response.
  std::optional<WebSocketContinuation> continuation =
      websocket_continuation(*last_response_, previous_websocket_body_, websocket_request.body);
  if (!model::guard::ALLOW_REAL_MODEL_REQUESTS.load()) {
    co_return std::unexpected(ModelError::real_model_request_blocked(websocket_request.url));
  }
  model::StreamDiagnostic diagnostic = transport::transport_selected_diagnostic(
      client->facts().provider_name, client->facts().model_name, "websocket");
  if (client->audit_capture()) {
    HttpRequest audited = websocket_request;
    if (continuation) audited.body = continued_body(websocket_request.body, *continuation);
    client->audit(audited, true);
  }
  const core::CancellationToken token = websocket_request.cancellation_token;
  auto opened = co_await send_websocket_session_event_stream_with_retries(
      *websocket_session_, websocket_request, continuation, client->http_config().retry_policy, *client->sleeper());
  if (!opened) {
    mark_last_response_failed(*last_response_);
    previous_websocket_body_.reset();
    if (!allow_fallback) co_return base::forward_error(std::move(opened));
    auto plan = required_fallback_plan(std::move(fallback_request), std::move(fallback_deferred));
    if (!plan) co_return base::forward_error(std::move(plan));
    co_return openai_response_stream_from_websocket_setup_error(std::move(opened.error()), token,
                                                                std::move(diagnostic), std::move(*plan));
  }
  std::optional<SessionFallbackPlan> plan;
  if (allow_fallback) {
    auto required = required_fallback_plan(std::move(fallback_request), std::move(fallback_deferred));
    if (!required) co_return base::forward_error(std::move(required));
    plan = std::move(*required);
  }
  previous_websocket_body_ = std::move(websocket_request.body);
  co_return canonical_openai_response_stream_for_session(std::move(*opened), token, std::move(diagnostic),
                                                         last_response_, std::move(settings), std::move(plan));
}

model::ModelTask<model::ModelResponseEventStream> ProtocolModelClientRunSession::request_stream_incremental(
    model::ModelCall call) {
  const std::shared_ptr<const ProtocolModelClient> client = client_;
  core::CancellationToken token = call.context.cancellation;
  if (client->profile().protocol_family != model::ProtocolFamily::open_ai_responses) {
    auto response = co_await client->request(std::move(call));
    if (!response) co_return base::forward_error(std::move(response));
    // The whole answer as a stream of one final result.
    auto channel = async::channel<model::ModelStreamItem>(1);
    (void)channel.first.try_send(model::ModelStreamItem(std::in_place, std::move(*response)));
    co_return model::ModelResponseEventStream(std::move(channel.second), std::move(token));
  }
  const model::PreparedModelRequest prepared =
      model::prepare_model_request(call, client->default_settings(), client->profile());
  const std::optional<model::ModelSettings>& settings = prepared.settings;
  auto body = client->build_wire_body_parts(*prepared.normalized_messages, settings, prepared);
  if (!body) co_return base::forward_error(std::move(body));
  const model::HttpRequestOptions options = client->request_options(call.context, settings, prepared);
  const ResponseTransport transport = choose_response_transport(
      settings, client->facts().provider_name, client->http_config().metadata, websocket_disabled_->load());
  // The body moves into the one request that sends it; only a websocket turn that may fall back
  // to HTTP needs two.
  if (transport == ResponseTransport::http) {
    auto request = client->build_response_stream_request(std::move(*body), options, token, false);
    if (!request) co_return base::forward_error(std::move(request));
    auto stream = co_await client->openai_response_stream_from_request(std::move(*request));
    co_return stream;
  }
  const bool allow_fallback = transport == ResponseTransport::websocket_with_fallback;
  auto websocket_request = client->build_response_stream_request(
      allow_fallback ? WireBody(*body) : std::move(*body), options, token, true);
  if (!websocket_request) co_return base::forward_error(std::move(websocket_request));
  // The fallback's deferred members stay apart until it is sent: most turns never send it.
  std::optional<HttpRequest> fallback_request;
  std::vector<providers::DeferredMember> fallback_deferred;
  if (allow_fallback) {
    auto http_request = client->build_response_stream_request(std::move(body->value), options, token, false);
    if (!http_request) co_return base::forward_error(std::move(http_request));
    fallback_request = std::move(*http_request);
    fallback_deferred = std::move(body->deferred);
  }
  auto stream = co_await request_websocket_stream(std::move(*websocket_request), std::move(fallback_request),
                                                  settings, allow_fallback, std::move(fallback_deferred));
  co_return stream;
}

asio::awaitable<void> ProtocolModelClientRunSession::close() {
  co_await websocket_session_->reset();
  previous_websocket_body_.reset();
  mark_last_response_failed(*last_response_);
}

}  // namespace quorvantis::model_client
