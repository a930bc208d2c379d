#include "quorvantis/transport/websocket.hpp"

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "quorvantis/async/oneshot.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/core/cancellation_race.hpp"
#include "quorvantis/model/credential_redaction.hpp"
#include "quorvantis/model/guard.hpp"
#include "quorvantis/model/retry.hpp"
#include "quorvantis/transport/http_client.hpp"
#include "quorvantis/transport/websocket_connection.hpp"

namespace quorvantis::transport::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using boost::system::error_code;
using model::ModelError;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kCloseLimit = std::chrono::seconds(2);

ModelError cancelled() { return ModelError::cancelled(std::string(kStreamCancelled)); }

bool retryable_status(std::uint16_t status) {
  static const model::RetryPolicy policy;
  return policy.retries_status(status);
}

// The deadline `timeout` from now; none when it cannot be represented.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::nanoseconds timeout) {
  const auto now = std::chrono::steady_clock::now();
  if (timeout > std::chrono::steady_clock::time_point::max() - now) return std::nullopt;
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
}

// `operation`'s own result, or the transport error `label` once the timeout ran out first (the
// operation is then cancelled).
template <typename T>
asio::awaitable<Result<T>> with_optional_timeout(std::optional<std::chrono::nanoseconds> timeout,
                                                 std::string_view label, asio::awaitable<Result<T>> operation) {
  const auto deadline = timeout ? deadline_after(*timeout) : std::nullopt;
  if (!deadline) co_return co_await std::move(operation);
  auto winner = co_await (std::move(operation) || async::sleep_until(*deadline));
  if (winner.index() == 1) co_return std::unexpected(ModelError::transport(std::string(label)));
  co_return std::move(std::get<0>(winner));
}

bool is_end_of_stream(const error_code& error) {
  return error == asio::error::eof || error == asio::ssl::error::stream_truncated ||
         error == beast::http::error::end_of_stream;
}

}  // namespace

ModelError websocket_error(const error_code& error) {
  if (error == ws::error::closed) return ModelError::transport("websocket closed");
  return ModelError::transport(error.message());
}

ModelError with_prefix(ModelError error, std::string_view prefix) {
  if (error.kind() != ModelError::Kind::transport) return error;
  return ModelError::transport(fmt::format("{}: {}", prefix, error.text()));
}

ModelError handshake_refusal(std::uint16_t status, const std::string& body) {
  // The body: JSON when it is JSON, its text when it is other UTF-8, else null.
  base::Json detail = nullptr;
  if (!body.empty()) {
    if (auto parsed = base::parse_json_lenient(body)) {
      detail = std::move(*parsed);
    } else if (base::utf8_valid(body)) {
      detail = body;
    }
  }
  return ModelError::provider_status(status, retryable_status(status), std::move(detail));
}

namespace {

asio::awaitable<ConnectionResult> open_connection(WebSocketUrl url, std::shared_ptr<const HandshakeHeaders> headers) {
  auto strand = asio::make_strand(async::shared_runtime().executor());
  asio::ip::tcp::resolver resolver(strand);
  auto [error, endpoints] = co_await resolver.async_resolve(url.host, url.port, asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(with_prefix(websocket_error(error), "failed to connect websocket"));
  if (url.tls) co_return co_await open_tls_connection(std::move(strand), std::move(endpoints), url, std::move(headers));
  co_return co_await open_plain_connection(std::move(strand), std::move(endpoints), url, std::move(headers));
}

// Waits for `operation`, watching the token first: a token that fires first cancels the operation.
template <typename T>
asio::awaitable<Result<T>> unless_cancelled(const core::CancellationToken& token, asio::awaitable<Result<T>> operation) {
  auto raced = co_await core::race_cancellation(token, std::move(operation));
  if (!raced) co_return std::unexpected(cancelled());
  co_return std::move(*raced);
}

asio::awaitable<void> read_into(std::shared_ptr<WebSocketConnection> connection,
                                async::OneshotSender<ReadResult> sender) {
  ReadResult result = co_await connection->read();
  (void)sender.send(std::move(result));
}

async::OneshotReceiver<ReadResult> start_read(const std::shared_ptr<WebSocketConnection>& connection) {
  auto [sender, receiver] = async::oneshot<ReadResult>();
  asio::co_spawn(connection->strand(), read_into(connection, std::move(sender)), asio::detached);
  return std::move(receiver);
}

enum class Outcome : std::uint8_t { continue_reading, stop, close };
struct MessageOutcome {
  Outcome outcome = Outcome::continue_reading;
  WebSocketCloseReason reason = WebSocketCloseReason::internal_error;
};
MessageOutcome closing(WebSocketCloseReason reason) { return {Outcome::close, reason}; }

// A send into the channel; false when the reader is gone.
asio::awaitable<bool> deliver(const ModelEventStream::Sender& sender, ModelEventItem item) {
  auto sent = co_await sender.send(std::move(item));
  co_return sent.has_value();
}

asio::awaitable<MessageOutcome> handle_text(std::string text, WebSocketConnection& connection,
                                            const ModelEventStream::Sender& sender, bool close_on_completion) {
  if (auto error = websocket_error_event(text)) {
    co_await deliver(sender, std::unexpected(std::move(*error)));
    co_return closing(WebSocketCloseReason::provider_terminal_error);
  }
  auto parsed = base::parse_json_lenient(text);
  if (!parsed) {
    co_await deliver(sender, std::unexpected(ModelError::response_parsing(
                                 fmt::format("invalid websocket JSON event: {}", parsed.error().message))));
    co_return closing(WebSocketCloseReason::protocol_error);
  }
  const auto terminal = response_terminal_event(*parsed);
  if (!co_await deliver(sender, std::move(*parsed))) co_return closing(WebSocketCloseReason::receiver_dropped);
  if (!terminal) co_return MessageOutcome{};
  if (*terminal != ResponseTerminalEvent::completed) co_return closing(WebSocketCloseReason::provider_terminal_error);
  if (close_on_completion) co_await graceful_close_websocket(connection, WebSocketCloseReason::response_completed);
  co_return MessageOutcome{Outcome::stop};
}

asio::awaitable<MessageOutcome> handle_message(ReadResult item, WebSocketConnection& connection,
                                               const ModelEventStream::Sender& sender, bool close_on_completion) {
  if (item.error == ws::error::closed) {
    co_await deliver(sender,
                     std::unexpected(ModelError::transport("websocket closed by server before response.completed")));
    co_return closing(WebSocketCloseReason::remote_closed);
  }
  if (is_end_of_stream(item.error)) {
    co_await deliver(sender, std::unexpected(ModelError::transport("websocket closed before response.completed")));
    co_return closing(WebSocketCloseReason::remote_closed);
  }
  if (item.error) {
    co_await deliver(sender, std::unexpected(websocket_error(item.error)));
    co_return closing(WebSocketCloseReason::internal_error);
  }
  if (!item.text) {
    co_await deliver(sender, std::unexpected(ModelError::response_parsing("unexpected binary websocket event")));
    co_return closing(WebSocketCloseReason::unsupported_data);
  }
  co_return co_await handle_text(std::move(item.data), connection, sender, close_on_completion);
}

// Releases a connection whose last read may still be pending: the socket is shut, and the read
// then ends on its own strand.
void release(const std::shared_ptr<WebSocketConnection>& connection) {
  asio::post(connection->strand(), [connection] { connection->shut_down(); });
}

}  // namespace

asio::any_io_executor websocket_strand(const WebSocketConnection& connection) { return connection.strand(); }

CloseFrame close_frame(WebSocketCloseReason reason) {
  switch (reason) {
    case WebSocketCloseReason::response_completed:
      return {1000, "response completed"};
    case WebSocketCloseReason::session_closed:
      return {1000, "session closed"};
    case WebSocketCloseReason::receiver_dropped:
      return {1001, "receiver dropped"};
    case WebSocketCloseReason::request_cancelled:
      return {1001, "request cancelled"};
    case WebSocketCloseReason::websocket_timeout:
      return {1011, "websocket timeout"};
    case WebSocketCloseReason::protocol_error:
      return {1002, "protocol error"};
    case WebSocketCloseReason::unsupported_data:
      return {1003, "unsupported data"};
    case WebSocketCloseReason::provider_terminal_error:
      return {1011, "provider terminal error"};
    case WebSocketCloseReason::internal_error:
      return {1011, "internal error"};
    case WebSocketCloseReason::remote_closed:
      return {1000, "remote closed"};
  }
  return {1011, "internal error"};
}

WebSocketCloseReason close_reason_for(const ModelError& error) {
  switch (error.kind()) {
    case ModelError::Kind::response_parsing:
      return WebSocketCloseReason::protocol_error;
    case ModelError::Kind::provider_status:
      return WebSocketCloseReason::provider_terminal_error;
    case ModelError::Kind::cancelled:
      return WebSocketCloseReason::request_cancelled;
    default:
      return WebSocketCloseReason::internal_error;
  }
}

std::optional<ResponseTerminalEvent> response_terminal_event(const base::Json& event) {
  if (!event.is_object()) return std::nullopt;
  const auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return std::nullopt;
  const auto& text = type->get_ref<const std::string&>();
  if (text == "response.completed") return ResponseTerminalEvent::completed;
  if (text == "response.failed") return ResponseTerminalEvent::failed;
  if (text == "response.incomplete") return ResponseTerminalEvent::incomplete;
  return std::nullopt;
}

Result<WebSocketUrl> websocket_url_from_http_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);  // a fragment is kept in the text, never sent
  if (!parsed) {
    return std::unexpected(ModelError::transport(fmt::format("invalid websocket URL base: {}", parsed.error().message())));
  }
  boost::urls::url url(*parsed);
  const std::string scheme = base::ascii_lowercase(std::string_view(url.scheme()));
  WebSocketUrl out;
  if (scheme == "ws" || scheme == "http") {
    out.tls = false;
  } else if (scheme == "wss" || scheme == "https") {
    out.tls = true;
  } else {
    return std::unexpected(ModelError::transport(fmt::format("unsupported websocket URL scheme: {}", std::string_view(url.scheme()))));
  }
  url.set_scheme(out.tls ? "wss" : "ws");
  out.text = std::string(url.buffer());
  out.host = url.host_address();
  out.port = url.has_port() ? std::string(url.port()) : (out.tls ? "443" : "80");
  out.authority = std::string(url.encoded_host_and_port());
  out.target = std::string(url.encoded_target());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(out.target.begin(), '/');
  return out;
}

Result<void> insert_headers(HandshakeHeaders& handshake, const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) {
      return std::unexpected(
          ModelError::transport(fmt::format("invalid websocket header name {}: {}", name, kInvalidHeaderName)));
    }
    if (!is_valid_header_value(value)) {
      return std::unexpected(
          ModelError::transport(fmt::format("invalid websocket header value for {}: {}", name, kInvalidHeaderValue)));
    }
    std::erase_if(handshake, [&](const auto& entry) { return base::equals_ignoring_ascii_case(entry.first, name); });
    handshake.emplace_back(name, value);
  }
  return {};
}

std::optional<ModelError> websocket_error_event(std::string_view text) {
  auto parsed = base::parse_json_lenient(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const base::Json& envelope = *parsed;
  const auto type = envelope.find("type");
  if (type == envelope.end() || !type->is_string()) return std::nullopt;
  // Members of the wrong type make the text no envelope at all.
  std::optional<std::uint16_t> status;
  for (const char* key : {"status", "status_code"}) {
    const auto found = envelope.find(key);
    if (found == envelope.end() || found->is_null()) continue;
    if (!found->is_number_unsigned() || found->get<std::uint64_t>() > 0xFFFF) return std::nullopt;
    if (!status) status = static_cast<std::uint16_t>(found->get<std::uint64_t>());
  }
  std::optional<std::string> code;
  std::optional<std::string> error_type;
  const auto error = envelope.find("error");
  if (error != envelope.end() && !error->is_null()) {
    if (!error->is_object()) return std::nullopt;
    for (auto [key, out] : {std::pair{"code", &code}, std::pair{"type", &error_type}}) {
      const auto member = error->find(key);
      if (member == error->end() || member->is_null()) continue;
      if (!member->is_string()) return std::nullopt;
      *out = member->get<std::string>();
    }
  }
  if (type->get_ref<const std::string&>() != "error") return std::nullopt;
  constexpr std::string_view kLimit = "websocket_connection_limit_reached";
  if (code == kLimit || error_type == kLimit) return ModelError::provider_status(status.value_or(400), true, envelope);
  if (status && (*status < 200 || *status > 299)) {
    return ModelError::provider_status(*status, retryable_status(*status), envelope);
  }
  return std::nullopt;
}

bool should_fallback_websocket_to_http(const ModelError& error) {
  const ModelError* current = &error;
  while (current->kind() == ModelError::Kind::retry_exhausted && current->source() != nullptr) {
    current = current->source();
  }
  if (current->kind() == ModelError::Kind::transport) {
    const std::string& text = current->text();
    for (std::string_view needle : {"websocket closed", "failed to connect websocket", "failed to send websocket request",
                                    "Connection reset", "connection reset"}) {
      if (text.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  if (current->kind() != ModelError::Kind::provider_status) return false;
  const std::uint16_t status = current->status();
  if (status == 426) return true;
  if (!current->retryable() || !(status == 400 || status == 429 || status >= 500)) return false;
  const base::Json& body = current->body();
  const base::Json* found = nullptr;
  const auto member = [](const base::Json* holder, const char* key) -> const base::Json* {
    if (holder == nullptr || !holder->is_object()) return nullptr;
    const auto it = holder->find(key);
    return it == holder->end() ? nullptr : &*it;
  };
  const base::Json* inner = member(&body, "error");
  const base::Json* response_error = member(member(&body, "response"), "error");
  for (const base::Json* candidate : {member(inner, "code"), member(inner, "type"), member(response_error, "code"),
                                      member(response_error, "type"), member(&body, "code"), member(&body, "type")}) {
    if (candidate != nullptr) {
      found = candidate;
      break;
    }
  }
  return found != nullptr && found->is_string() &&
         found->get_ref<const std::string&>() == "websocket_connection_limit_reached";
}

asio::awaitable<Result<std::shared_ptr<WebSocketConnection>>> connect_websocket_stream(
    const types::HttpRequest& request) {
  auto url = websocket_url_from_http_url(request.url);
  if (!url) co_return base::forward_error(std::move(url));
  auto headers = std::make_shared<HandshakeHeaders>();
  if (auto inserted = insert_headers(*headers, request.headers); !inserted) {
    co_return base::forward_error(std::move(inserted));
  }
  auto connect = with_optional_timeout<std::shared_ptr<WebSocketConnection>>(
      request.timeout, "websocket connect timeout", open_connection(std::move(*url), std::move(headers)));
  co_return co_await unless_cancelled(request.cancellation_token, std::move(connect));
}

asio::awaitable<Result<void>> send_websocket_request_body(WebSocketConnection& connection,
                                                          const types::HttpRequest& request) {
  std::string text;
  try {
    text = request.body.dump();
  } catch (const std::exception& error) {
    co_return std::unexpected(
        ModelError::transport(fmt::format("failed to encode websocket request body: {}", error.what())));
  }
  auto send = [](WebSocketConnection& target, std::string body) -> asio::awaitable<Result<void>> {
    const error_code error = co_await target.write_text(body);
    if (error) co_return std::unexpected(with_prefix(websocket_error(error), "failed to send websocket request"));
    co_return Result<void>{};
  };
  auto limited = with_optional_timeout<void>(request.timeout, "websocket request send timeout",
                                             send(connection, std::move(text)));
  co_return co_await unless_cancelled(request.cancellation_token, std::move(limited));
}

asio::awaitable<void> graceful_close_websocket(WebSocketConnection& connection, WebSocketCloseReason reason) {
  if (!connection.is_open()) co_return;
  const CloseFrame frame = close_frame(reason);
  ws::close_reason close(static_cast<ws::close_code>(frame.code), beast::string_view(frame.text.data(), frame.text.size()));
  // Errors and the time limit are ignored: the caller drops the connection either way.
  (void)co_await (connection.close(close) || async::sleep_for(kCloseLimit));
}

asio::awaitable<std::shared_ptr<WebSocketConnection>> run_websocket_event_worker(
    std::shared_ptr<WebSocketConnection> connection, ModelEventStream::Sender sender, core::CancellationToken request,
    core::CancellationToken stop, std::optional<std::chrono::nanoseconds> timeout, bool close_on_completion) {
  std::optional<async::OneshotReceiver<ReadResult>> pending;
  const auto finish = [&](std::optional<WebSocketCloseReason> reason) -> asio::awaitable<void> {
    if (reason) co_await graceful_close_websocket(*connection, *reason);
    release(connection);
  };
  while (true) {
    // The next message, looking at the request token first, then the stop token, then the socket.
    if (!pending) pending.emplace(start_read(connection));
    const auto deadline = timeout ? deadline_after(*timeout) : std::nullopt;
    if (!request.is_cancelled() && !stop.is_cancelled() && !pending->is_ready()) {
      if (deadline) {
        (void)co_await (request.cancelled() || stop.cancelled() || pending->ready() || async::sleep_until(*deadline));
      } else {
        (void)co_await (request.cancelled() || stop.cancelled() || pending->ready());
      }
    }
    if (request.is_cancelled()) {
      (void)sender.try_send(std::unexpected(cancelled()));
      co_await finish(WebSocketCloseReason::request_cancelled);
      co_return nullptr;
    }
    if (stop.is_cancelled()) {
      co_await finish(WebSocketCloseReason::receiver_dropped);
      co_return nullptr;
    }
    auto item = pending->try_recv();
    if (!item) {
      co_await deliver(sender, std::unexpected(ModelError::transport("websocket receive timeout")));
      co_await finish(WebSocketCloseReason::websocket_timeout);
      co_return nullptr;
    }
    pending.reset();
    ReadResult read = item->has_value() ? std::move(**item) : ReadResult{asio::error::operation_aborted, false, {}};
    const MessageOutcome outcome = co_await handle_message(std::move(read), *connection, sender, close_on_completion);
    if (outcome.outcome == Outcome::continue_reading) continue;
    if (outcome.outcome == Outcome::close) {
      co_await finish(outcome.reason);
      co_return nullptr;
    }
    if (close_on_completion || !connection->is_open()) {
      release(connection);
      co_return nullptr;
    }
    co_return connection;
  }
}

void spawn_websocket_event_worker(std::shared_ptr<WebSocketConnection> connection, ModelEventStream::Sender sender,
                                  core::CancellationToken request, core::CancellationToken stop,
                                  std::optional<std::chrono::nanoseconds> timeout) {
  auto strand = connection->strand();
  asio::co_spawn(
      strand,
      [](std::shared_ptr<WebSocketConnection> connection, ModelEventStream::Sender sender,
         core::CancellationToken request, core::CancellationToken stop,
         std::optional<std::chrono::nanoseconds> timeout) -> asio::awaitable<void> {
        (void)co_await run_websocket_event_worker(std::move(connection), std::move(sender), std::move(request),
                                                  std::move(stop), timeout, true);
      }(std::move(connection), std::move(sender), std::move(request), std::move(stop), timeout),
      asio::detached);
}

asio::awaitable<Result<ModelEventStream>> send_websocket_event_stream_incremental(types::HttpRequest request) {
  if (!model::guard::ALLOW_REAL_MODEL_REQUESTS.load()) {
    co_return std::unexpected(ModelError::real_model_request_blocked(request.url));
  }
  if (request.cancellation_token.is_cancelled()) co_return std::unexpected(cancelled());
  core::CancellationToken token = request.cancellation_token;
  core::CancellationToken stop;
  const auto failed = [&request](ModelError error) {
    return std::unexpected(model::redact_credentials(std::move(error), request.credentials));
  };
  auto connection = co_await connect_websocket_stream(request);
  if (!connection) co_return failed(std::move(connection.error()));
  auto sent = co_await send_websocket_request_body(**connection, request);
  if (!sent) {
    co_await graceful_close_websocket(**connection, close_reason_for(sent.error()));
    release(*connection);
    co_return failed(std::move(sent.error()));
  }
  auto [sender, receiver] = ModelEventStream::open_channel();
  model::Credentials credentials = request.credentials;
  spawn_websocket_event_worker(std::move(*connection), std::move(sender), token, stop, request.timeout);
  // Dropping the stream cancels `stop`, and the worker closes with "receiver dropped".
  ModelEventStream stream(std::move(receiver), std::move(token), std::move(stop));
  stream.set_credentials(std::move(credentials));
  co_return stream;
}

}  // namespace quorvantis::transport::websocket
