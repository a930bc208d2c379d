#include "quorvantis/transport/http_client.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/transport/websocket.hpp"
#include "quorvantis/transport/websocket_session.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/core/cancellation_race.hpp"
#include "quorvantis/model/credential_redaction.hpp"
#include "quorvantis/model/guard.hpp"
#include "quorvantis/model/retry.hpp"
#include "quorvantis/transport/sse.hpp"

namespace quorvantis::transport {

namespace asio = boost::asio;
using model::ModelError;

namespace {

// Redirects followed per request, like common HTTP clients.
constexpr int kMaxRedirects = 10;

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> either_case(const char* lower, const char* upper) {
  if (auto value = environment_value(lower)) return value;
  return environment_value(upper);
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

bool retryable_status(std::uint16_t status) {
  static const model::RetryPolicy policy;
  return policy.retries_status(status);
}

// Scheme, host and port of a URL, for the same-origin check of redirects.
std::optional<std::tuple<std::string, std::string, std::string>> origin_of(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<std::tuple<std::string, std::string, std::string>> origin;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin.emplace(base::ascii_lowercase(scheme), base::ascii_lowercase(host), port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(parsed);
  return origin;
}

// `location` resolved against `base`; empty when it is no URL.
std::string resolve_location(const std::string& base, const std::string& location) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return {};
  std::string resolved;
  char* text = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(parsed, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK) {
    resolved = text;
  }
  curl_free(text);
  curl_url_cleanup(parsed);
  return resolved;
}

bool same_origin(const std::string& from, const std::string& to) {
  auto a = origin_of(from);
  auto b = origin_of(to);
  return a && b && *a == *b;
}

}  // namespace

NetworkEnvironment NetworkEnvironment::from_process() {
  NetworkEnvironment environment;
  environment.http_proxy = either_case("http_proxy", "HTTP_PROXY");
  environment.https_proxy = either_case("https_proxy", "HTTPS_PROXY");
  environment.all_proxy = either_case("all_proxy", "ALL_PROXY");
  environment.no_proxy = either_case("no_proxy", "NO_PROXY");
  environment.ca_file = environment_value("SSL_CERT_FILE");
  environment.ca_dir = environment_value("SSL_CERT_DIR");
  return environment;
}

void NetworkEnvironment::apply(CURL* easy, std::string_view url) const {
  const bool secure = url.size() >= 8 && base::equals_ignoring_ascii_case(url.substr(0, 8), "https://");
  const std::optional<std::string>& scheme_proxy = secure ? https_proxy : http_proxy;
  const std::optional<std::string>& proxy = scheme_proxy ? scheme_proxy : all_proxy;
  // Empty strings switch libcurl's own environment lookup off: what is set here is all there is.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
  curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy ? no_proxy->c_str() : "");
  if (ca_file) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, ca_file->c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO, ca_file->c_str());
  }
  if (ca_dir) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, ca_dir->c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, ca_dir->c_str());
  }
}

ModelResult<std::shared_ptr<DefaultHttpClient>> DefaultHttpClient::create() {
  auto runtime = async::try_shared_runtime();
  if (!runtime) return std::unexpected(ModelError::transport(runtime.error().display()));
  return create(NetworkEnvironment::from_process(), (*runtime)->executor());
}

ModelResult<std::shared_ptr<DefaultHttpClient>> DefaultHttpClient::create(NetworkEnvironment environment,
                                                                          asio::any_io_executor executor) {
  auto multi = CurlMulti::create(std::move(executor));
  if (!multi) return std::unexpected(ModelError::transport(std::move(multi.error())));
  return std::shared_ptr<DefaultHttpClient>(new DefaultHttpClient(std::move(*multi), std::move(environment)));
}

asio::awaitable<ModelResult<ModelEventStream>> DefaultHttpClient::send_websocket_event_stream_incremental(
    HttpRequest request) {
  co_return co_await websocket::send_websocket_event_stream_incremental(std::move(request));
}

std::unique_ptr<ModelWebSocketEventSession> DefaultHttpClient::websocket_event_session() {
  return std::make_unique<websocket::ReusableWebSocketEventSession>();
}

asio::awaitable<std::expected<std::string, std::string>> read_whole_body(CurlTransfer& body) {
  std::string whole;
  for (;;) {
    auto chunk = co_await body.next_chunk();
    if (!chunk) co_return base::forward_error(std::move(chunk));
    if (!*chunk) co_return whole;
    whole.append(**chunk);
  }
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

ModelResult<std::vector<std::pair<std::string, std::string>>> DefaultHttpClient::header_map(
    const std::map<std::string, std::string>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) {
      return std::unexpected(ModelError::transport(fmt::format("invalid header name {}: {}", name, kInvalidHeaderName)));
    }
    if (!is_valid_header_value(value)) {
      return std::unexpected(ModelError::transport(
          fmt::format("invalid header value for {}: {}", base::ascii_lowercase(name), kInvalidHeaderValue)));
    }
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& entry) { return base::equals_ignoring_ascii_case(entry.first, name); });
    if (same != out.end()) {
      *same = {name, value};
    } else {
      out.emplace_back(name, value);
    }
  }
  return out;
}

std::map<std::string, std::string> response_headers(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : headers) {
    const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
    if (visible) out[name] = value;
  }
  return out;
}

asio::awaitable<ModelResult<CurlTransfer>> DefaultHttpClient::send_request(HttpRequest request) {
  if (!model::guard::ALLOW_REAL_MODEL_REQUESTS.load()) {
    co_return std::unexpected(ModelError::real_model_request_blocked(request.url));
  }
  auto headers = header_map(request.headers);
  if (!headers) co_return base::forward_error(std::move(headers));
  const bool has_content_type = std::any_of(headers->begin(), headers->end(),
                                            [](const auto& entry) { return base::equals_ignoring_ascii_case(entry.first, "content-type"); });
  // Written once for all the request's copies: a retry or a redirect sends the same bytes.
  const std::shared_ptr<const std::string> body = request.body.shared_text();
  std::string url = request.url;
  bool post = true;
  for (int redirects = 0;; ++redirects) {
    std::vector<std::string> lines;
    lines.reserve(headers->size() + 2);
    for (const auto& [name, value] : *headers) {
      if (!post && base::equals_ignoring_ascii_case(name, "content-type")) continue;
      // libcurl drops a header written "Name:"; "Name;" sends it with an empty value.
      lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    if (post && !has_content_type) lines.emplace_back("Content-Type: application/json");
    lines.emplace_back("Expect:");  // no 100-continue round trip for large bodies

    CurlEasy easy;
    if (!easy) co_return std::unexpected(ModelError::transport("libcurl could not create a request handle"));
    CURL* handle = easy.handle();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (request.timeout) {
      const auto millis = std::chrono::ceil<std::chrono::milliseconds>(*request.timeout).count();
      curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::clamp<std::int64_t>(millis, 1, LONG_MAX)));
    }
    environment_.apply(handle, url);
    easy.set_headers(lines);
    if (post) {
      easy.set_post_body(body);
    } else {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    auto multi = multi_.get();
    if (!multi) co_return std::unexpected(ModelError::transport(std::move(multi.error())));
    CurlTransfer transfer = (*multi)->start(std::move(easy));
    auto head = co_await transfer.head();
    if (!head) co_return std::unexpected(ModelError::transport(std::move(head.error())));
    const long status = transfer.status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string target;
    if (redirect) {
      for (const auto& [name, value] : transfer.headers()) {
        if (name == "location") target = resolve_location(url, value);
      }
    }
    // Provider keys travel in headers of every name, so only a redirect within the same origin is
    // followed; any other is the caller's to see.
    if (!redirect || target.empty() || redirects >= kMaxRedirects || !same_origin(url, target)) {
      co_return std::move(transfer);
    }
    if (status == 303 || status == 301 || status == 302) post = false;
    url = target;
  }
}

asio::awaitable<ModelResult<CurlTransfer>> DefaultHttpClient::send_unless_cancelled(HttpRequest request,
                                                                                    std::string_view reason) {
  const core::CancellationToken token = request.cancellation_token;
  auto exchange = send_request(std::move(request));
  auto sent = co_await core::race_cancellation(token, std::move(exchange));
  if (!sent) co_return std::unexpected(ModelError::cancelled(std::string(reason)));
  co_return std::move(*sent);
}

base::Json error_status_body(std::string_view bytes) {
  std::string text = base::utf8_lossy(bytes);
  auto parsed = base::parse_json_lenient(text);
  return parsed ? std::move(*parsed) : base::Json(std::move(text));
}

asio::awaitable<ModelResult<HttpResponse>> DefaultHttpClient::send(HttpRequest request) {
  const core::CancellationToken token = request.cancellation_token;
  const model::Credentials credentials = request.credentials;
  const auto failed = [&credentials](ModelError error) {
    return std::unexpected(model::redact_credentials(std::move(error), credentials));
  };
  auto sent = co_await send_unless_cancelled(std::move(request), kHttpRequestCancelled);
  if (!sent) co_return failed(std::move(sent.error()));
  CurlTransfer& transfer = *sent;
  const auto status = static_cast<std::uint16_t>(transfer.status());
  auto headers = response_headers(transfer.headers());
  auto reading = read_whole_body(transfer);
  auto read = co_await core::race_cancellation(token, std::move(reading));
  if (!read) co_return failed(ModelError::cancelled(std::string(kHttpRequestCancelled)));
  if (!*read) co_return failed(ModelError::transport(std::move(read->error())));
  // The status first: only a success whose body is no JSON is a decoding failure.
  if (!is_success(status)) {
    co_return failed(ModelError::provider_status(status, retryable_status(status), error_status_body(**read)));
  }
  auto body = base::parse_json_lenient(**read);
  if (!body) co_return failed(ModelError::transport("error decoding response body: " + body.error().message));
  co_return HttpResponse{status, std::move(headers), std::move(*body)};
}

asio::awaitable<ModelResult<ModelEventStream>> DefaultHttpClient::send_event_stream_incremental(
    HttpRequest request) {
  const core::CancellationToken token = request.cancellation_token;
  model::Credentials credentials = request.credentials;
  const auto failed = [&credentials](ModelError error) {
    return std::unexpected(model::redact_credentials(std::move(error), credentials));
  };
  auto sent = co_await send_unless_cancelled(std::move(request), kEventStreamCancelled);
  if (!sent) co_return failed(std::move(sent.error()));
  CurlTransfer& transfer = *sent;
  const auto status = static_cast<std::uint16_t>(transfer.status());
  if (is_success(status)) {
    auto [sender, stream] = ModelEventStream::channel(token);
    stream.set_credentials(std::move(credentials));
    // Detached: the stream's reader ends it by dropping the stream or cancelling the token.
    async::spawn(read_sse_body(std::move(transfer), token, std::move(sender)));
    co_return std::move(stream);
  }
  // An error body is read like any other wait, so a trickled body cannot hold a cancelled request.
  auto reading = read_whole_body(transfer);
  auto read = co_await core::race_cancellation(token, std::move(reading));
  if (!read) co_return failed(ModelError::cancelled(std::string(kEventStreamCancelled)));
  if (!*read) co_return failed(ModelError::transport(std::move(read->error())));
  co_return failed(ModelError::provider_status(status, retryable_status(status), error_status_body(**read)));
}

asio::awaitable<ModelResult<std::vector<base::Json>>> DefaultHttpClient::send_event_stream(HttpRequest request) {
  auto started = co_await send_event_stream_incremental(std::move(request));
  if (!started) co_return base::forward_error(std::move(started));
  ModelEventStream& stream = *started;
  std::vector<base::Json> events;
  while (auto item = co_await stream.recv()) {
    auto value = take_event_json(std::move(*item));
    if (!value) co_return std::unexpected(stream.redact(std::move(value.error())));
    events.push_back(std::move(*value));
  }
  co_return events;
}

asio::awaitable<void> read_sse_body(CurlTransfer body, core::CancellationToken token, ModelEventStream::Sender sender) {
  std::optional<CurlTransfer> open(std::move(body));
  SseBodyDecoder decoder;
  std::vector<ModelEventItem> items;
  for (;;) {
    if (!token.is_cancelled() && !open->is_ready()) {
      // Only waits: the body is taken below, after the token.
      auto arrival = open->ready();
      (void)co_await core::race_cancellation(token, std::move(arrival));
    }
    if (token.is_cancelled()) {
      // The transfer goes first: a full channel must not keep the connection open.
      open.reset();
      items.clear();
      items.emplace_back(std::unexpected(ModelError::cancelled(std::string(kEventStreamCancelled))));
      co_await sender.send_batch(items);
      co_return;
    }
    auto taken = open->take_body();
    if (!taken) {
      open.reset();
      items.emplace_back(std::unexpected(ModelError::transport(std::move(taken.error()))));
      co_await sender.send_batch(items);
      co_return;
    }
    if (!*taken) {
      open.reset();
      decoder.finish(items, /*as_text=*/true);
      co_await sender.send_batch(items);
      co_return;
    }
    if ((*taken)->empty()) continue;
    const bool utf8 = decoder.push_bytes(**taken, items, /*as_text=*/true);
    if (!utf8) open.reset();
    if (!co_await sender.send_batch(items) || !utf8) co_return;
  }
}

}  // namespace quorvantis::transport
