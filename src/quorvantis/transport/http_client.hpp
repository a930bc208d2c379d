#pragma once
// The transport interface of model requests and its default implementation over libcurl.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/event_stream_prepend.hpp"
#include "quorvantis/model/http_request.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/transport/curl_multi.hpp"

namespace quorvantis::transport {

using types::HttpRequest;

template <typename T>
using ModelResult = std::expected<T, model::ModelError>;

inline constexpr std::string_view kHttpRequestCancelled = "model HTTP request cancellation requested";

// A whole 2xx answer.
struct HttpResponse {
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  base::Json body;
};

// The cut-down form of a follow-up Responses turn: "previous_response_id" and only the input that
// follows that response. The provider knows the response on the connection that carried it (with
// "store" false, nowhere else), so the cut applies only to a turn that goes out on that connection.
struct WebSocketContinuation {
  std::uint64_t connection = 0;  // the connection that carried the response; 0 names none
  std::string previous_response_id;
  base::Json input = base::Json::array();

  // Sets "previous_response_id" and replaces "input" in `body`, an object.
  void apply_to(base::Json& body) const;
};

// A websocket turn that went out: its events, the connection carrying them (0 when unknown), and
// the token that stops the turn's producer, for a stream built over this one to cancel when dropped.
struct WebSocketTurn {
  ModelEventStream stream;
  std::uint64_t connection = 0;
  std::optional<core::CancellationToken> stop;
};

// A run-scoped websocket for consecutive Responses turns; one turn at a time.
class ModelWebSocketEventSession {
 public:
  virtual ~ModelWebSocketEventSession() = default;
  virtual boost::asio::awaitable<ModelResult<ModelEventStream>> send_websocket_event_stream_incremental(
      HttpRequest request) = 0;
  // Closes the connection, after any turn in progress; never fails.
  virtual boost::asio::awaitable<void> reset() = 0;
  // A turn sent cut down to `continuation` when it goes out on the connection named there, and
  // whole otherwise. The default sends it whole and names no connection.
  virtual boost::asio::awaitable<ModelResult<WebSocketTurn>> send_websocket_turn(
      HttpRequest request, std::optional<WebSocketContinuation> continuation);
};

// How model requests travel. Implementations are shared and safe to call concurrently.
class ModelHttpClient {
 public:
  virtual ~ModelHttpClient() = default;
  // One request, its whole JSON answer.
  virtual boost::asio::awaitable<ModelResult<HttpResponse>> send(HttpRequest request) = 0;
  // The answer's server-sent events, collected; the first error item ends the call with it.
  virtual boost::asio::awaitable<ModelResult<std::vector<base::Json>>> send_event_stream(HttpRequest request) = 0;
  // The answer's server-sent events as they arrive.
  virtual boost::asio::awaitable<ModelResult<ModelEventStream>> send_event_stream_incremental(
      HttpRequest request) = 0;
  // A streamed OpenAI Responses turn over a websocket connection of its own.
  virtual boost::asio::awaitable<ModelResult<ModelEventStream>> send_websocket_event_stream_incremental(
      HttpRequest request) = 0;
  // A new, unconnected websocket session; each call makes an independent one.
  virtual std::unique_ptr<ModelWebSocketEventSession> websocket_event_session() = 0;
};

// Proxies and trust roots from the process environment, read once per client. libcurl itself reads
// only some of these (not upper-case HTTP_PROXY, nor SSL_CERT_FILE and SSL_CERT_DIR), so the client
// reads them all and sets every option itself.
struct NetworkEnvironment {
  std::optional<std::string> http_proxy;   // http_proxy, else HTTP_PROXY
  std::optional<std::string> https_proxy;  // https_proxy, else HTTPS_PROXY
  std::optional<std::string> all_proxy;    // all_proxy, else ALL_PROXY
  std::optional<std::string> no_proxy;     // no_proxy, else NO_PROXY
  std::optional<std::string> ca_file;      // SSL_CERT_FILE
  std::optional<std::string> ca_dir;       // SSL_CERT_DIR

  static NetworkEnvironment from_process();
  // Sets the proxy and trust options of `easy` for a request to `url`.
  void apply(CURL* easy, std::string_view url) const;
};

class DefaultHttpClient final : public ModelHttpClient {
 public:
  // A client over its own connection pool on the shared runtime, configured from the environment.
  static ModelResult<std::shared_ptr<DefaultHttpClient>> create();
  static ModelResult<std::shared_ptr<DefaultHttpClient>> create(NetworkEnvironment environment,
                                                                boost::asio::any_io_executor executor);

  boost::asio::awaitable<ModelResult<HttpResponse>> send(HttpRequest request) override;
  boost::asio::awaitable<ModelResult<std::vector<base::Json>>> send_event_stream(HttpRequest request) override;
  boost::asio::awaitable<ModelResult<ModelEventStream>> send_event_stream_incremental(
      HttpRequest request) override;
  boost::asio::awaitable<ModelResult<ModelEventStream>> send_websocket_event_stream_incremental(
      HttpRequest request) override;
  std::unique_ptr<ModelWebSocketEventSession> websocket_event_session() override;

  // One exchange: the answer's head, its body unread. Follows redirects within the same origin only;
  // any other redirect is returned as it came.
  boost::asio::awaitable<ModelResult<CurlTransfer>> send_request(HttpRequest request);

  // The request headers as header lines: names checked, values free of control characters, one
  // line per name ignoring case (the spelling later in byte order wins).
  static ModelResult<std::vector<std::pair<std::string, std::string>>> header_map(
      const std::map<std::string, std::string>& headers);

 private:
  // `send_request` raced against the request's token, the token looked at first.
  boost::asio::awaitable<ModelResult<CurlTransfer>> send_unless_cancelled(HttpRequest request, std::string_view reason);

  DefaultHttpClient(std::shared_ptr<CurlMulti> multi, NetworkEnvironment environment)
      : multi_(std::move(multi)), environment_(std::move(environment)) {}

  ProcessCurlMulti multi_;
  NetworkEnvironment environment_;
};

// Header names are HTTP tokens; values hold no control character but tab (bytes above 127 pass).
inline constexpr std::string_view kInvalidHeaderName = "invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

// Response headers as a map: values of visible ASCII and tabs only, the last of a repeated name wins.
std::map<std::string, std::string> response_headers(const std::vector<std::pair<std::string, std::string>>& headers);

// An error status's body: JSON when it is JSON, else its text (invalid UTF-8 replaced), so that a
// proxy's HTML page or a plain-text answer keeps its status and its words.
base::Json error_status_body(std::string_view bytes);

// The whole body of a transfer; the failure text when it cannot be read.
boost::asio::awaitable<std::expected<std::string, std::string>> read_whole_body(CurlTransfer& body);

// Reads a 2xx streaming body: feeds it to the server-sent-event parser and sends every item into the
// stream's channel, until the body ends, fails, the token is cancelled or the reader goes away.
boost::asio::awaitable<void> read_sse_body(CurlTransfer body, core::CancellationToken token,
                                           ModelEventStream::Sender sender);

}  // namespace quorvantis::transport
