#pragma once
// OpenAI Responses turns over a websocket: the connection (plain or TLS, straight to the host, no
// proxy), the request body as one text message, and the worker task that reads the provider's
// events into a `ModelEventStream` until the response ends, closing the socket with a code and
// reason that say why.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/event_stream_prepend.hpp"
#include "quorvantis/model/http_request.hpp"
#include "quorvantis/model/model_error.hpp"

namespace quorvantis::transport::websocket {

template <typename T>
using Result = std::expected<T, model::ModelError>;

inline constexpr std::size_t kMaxMessageBytes = 256u << 20;
inline constexpr std::size_t kMaxFrameBytes = 64u << 20;
inline constexpr std::size_t kBufferBytes = 128u << 10;

inline constexpr std::string_view kStreamCancelled = "model websocket stream cancellation requested";

enum class WebSocketCloseReason : std::uint8_t {
  response_completed,
  session_closed,
  receiver_dropped,
  request_cancelled,
  websocket_timeout,
  protocol_error,
  unsupported_data,
  provider_terminal_error,
  internal_error,
  remote_closed,
};

struct CloseFrame {
  std::uint16_t code;
  std::string_view text;
};
CloseFrame close_frame(WebSocketCloseReason reason);
// How a connection that failed after it was opened is closed, by the kind of failure.
WebSocketCloseReason close_reason_for(const model::ModelError& error);

enum class ResponseTerminalEvent : std::uint8_t { completed, failed, incomplete };
// From the event's "type": "response.completed", "response.failed", "response.incomplete".
std::optional<ResponseTerminalEvent> response_terminal_event(const base::Json& event);

struct WebSocketUrl {
  std::string text;    // the whole websocket URL
  bool tls = false;    // "wss"
  std::string host;    // to resolve and to check the certificate against
  std::string port;    // given, else 80 or 443
  std::string authority;  // the Host header: host and any given port
  std::string target;  // path and query, at least "/"
};
// "http" becomes "ws" and "https" "wss"; everything else of the URL is kept.
Result<WebSocketUrl> websocket_url_from_http_url(std::string_view url);

// The handshake's extra headers in insertion order; each replaces any header of the same name
// (ignoring case), the standard upgrade headers included.
using HandshakeHeaders = std::vector<std::pair<std::string, std::string>>;
Result<void> insert_headers(HandshakeHeaders& handshake, const std::map<std::string, std::string>& headers);

// A server error envelope that must end the turn, as a provider status; none for any other text.
std::optional<model::ModelError> websocket_error_event(std::string_view text);

// Whether a websocket turn that failed this way may be sent again over HTTP.
bool should_fallback_websocket_to_http(const model::ModelError& error);

// An open connection; used by one task at a time.
class WebSocketConnection;
// The strand every operation of the connection runs on.
boost::asio::any_io_executor websocket_strand(const WebSocketConnection& connection);

boost::asio::awaitable<Result<std::shared_ptr<WebSocketConnection>>> connect_websocket_stream(
    const types::HttpRequest& request);
boost::asio::awaitable<Result<void>> send_websocket_request_body(WebSocketConnection& connection,
                                                                 const types::HttpRequest& request);
// Sends the close frame of `reason`, giving up after 2 seconds; never fails.
boost::asio::awaitable<void> graceful_close_websocket(WebSocketConnection& connection, WebSocketCloseReason reason);

// The worker: reads messages into `sender` until the response ends. Returns the connection when
// it is still open and usable (a completed response without close-on-completion), else null.
boost::asio::awaitable<std::shared_ptr<WebSocketConnection>> run_websocket_event_worker(
    std::shared_ptr<WebSocketConnection> connection, ModelEventStream::Sender sender, core::CancellationToken request,
    core::CancellationToken stop, std::optional<std::chrono::nanoseconds> timeout, bool close_on_completion);
// The same, detached, closing the socket when the response completes.
void spawn_websocket_event_worker(std::shared_ptr<WebSocketConnection> connection, ModelEventStream::Sender sender,
                                  core::CancellationToken request, core::CancellationToken stop,
                                  std::optional<std::chrono::nanoseconds> timeout);

// One request on a connection of its own, closed when the response ends.
boost::asio::awaitable<Result<ModelEventStream>> send_websocket_event_stream_incremental(types::HttpRequest request);

}  // namespace quorvantis::transport::websocket
