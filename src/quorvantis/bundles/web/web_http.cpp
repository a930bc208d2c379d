#include "quorvantis/bundles/web/web_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/transport/http_client.hpp"

namespace quorvantis::bundles {

namespace asio = boost::asio;

namespace {

bool web_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string web_byte_limit_message(std::uint64_t max_bytes) {
  return fmt::format(
      "response exceeds configured {} byte limit. Use a narrower request, head_only=true, download, or a tool with "
      "larger streaming/storage support.",
      max_bytes);
}

std::string web_address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return address.to_v6().to_string();
  }
  return address.to_string();
}

tools::ToolError web_non_public_address(std::string_view tool_name, const asio::ip::address& address) {
  return tool_feedback(tool_name, fmt::format("URL host resolves to a non-public address ({}). Only public http:// "
                                              "or https:// URLs are fetched.",
                                              web_address_text(address)));
}

asio::ip::address web_literal_address(const WebUrl& url) {
  if (url.host_kind == WebHostKind::ipv4) {
    return asio::ip::address_v4({url.address[0], url.address[1], url.address[2], url.address[3]});
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy(url.address.begin(), url.address.end(), bytes.begin());
  return asio::ip::address_v6(bytes);
}

bool web_loopback_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  }
  return address.is_loopback();
}

// The addresses a hop may connect to under the policy, as a CURLOPT_RESOLVE entry that pins the
// connection to them; none when libcurl may connect where it likes (literals, or any host).
asio::awaitable<std::expected<std::optional<std::string>, tools::ToolError>> web_check_host(
    std::string_view tool_name, const WebUrl& url, WebAddressPolicy policy) {
  using Result = std::expected<std::optional<std::string>, tools::ToolError>;
  if (policy == WebAddressPolicy::any) co_return Result();
  const bool literal = url.host_kind != WebHostKind::domain;
  if (policy == WebAddressPolicy::loopback_only) {
    if (literal ? web_loopback_address(web_literal_address(url)) : url.host == "localhost") {
      if (literal) co_return Result();
      co_return fmt::format("localhost:{}:127.0.0.1", url.port);
    }
    co_return std::unexpected(tool_feedback(
        tool_name, fmt::format("URL host is not a loopback address ({}). Only loopback http:// or https:// URLs are "
                               "fetched here.",
                               url.host)));
  }
  if (literal) {
    const auto address = web_literal_address(url);
    if (!is_public_web_address(address)) co_return std::unexpected(web_non_public_address(tool_name, address));
    co_return Result();
  }
  asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
  const std::string service = std::to_string(url.port);
  auto [error, endpoints] = co_await resolver.async_resolve(url.host, service, asio::as_tuple(asio::use_awaitable));
  if (error) {
    co_return std::unexpected(
        tool_execution_error(tool_name, fmt::format("failed to resolve host {}: {}", url.host, error.message())));
  }
  std::vector<std::string> addresses;
  for (const auto& entry : endpoints) {
    const auto address = entry.endpoint().address();
    if (!is_public_web_address(address)) co_return std::unexpected(web_non_public_address(tool_name, address));
    const std::string text = address.is_v6() ? fmt::format("[{}]", address.to_string()) : address.to_string();
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.push_back(text);
  }
  if (addresses.empty()) {
    co_return std::unexpected(tool_execution_error(tool_name, fmt::format("failed to resolve host {}", url.host)));
  }
  std::string entry = fmt::format("{}:{}:", url.host, url.port);
  for (std::size_t i = 0; i < addresses.size(); ++i) entry += (i ? "," : "") + addresses[i];
  co_return entry;
}

// The redirect target as libcurl resolves a Location against the URL it came from.
std::expected<std::string, std::string> web_redirect_target(const std::string& from, std::string_view location) {
  CURLU* handle = curl_url();
  const std::string target(location);
  CURLUcode code = curl_url_set(handle, CURLUPART_URL, from.c_str(), 0);
  if (code == CURLUE_OK) {
    code = curl_url_set(handle, CURLUPART_URL, target.c_str(),
                        CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  char* resolved = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(handle, CURLUPART_URL, &resolved, 0);
  curl_url_cleanup(handle);
  if (code != CURLUE_OK) return std::unexpected(fmt::format("invalid redirect location: {}", curl_url_strerror(code)));
  std::string out(resolved);
  curl_free(resolved);
  return out;
}

bool web_same_origin(const WebUrl& a, const WebUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// One hop: the request to `url`, up to its response head.
asio::awaitable<std::expected<transport::CurlTransfer, tools::ToolError>> web_send_hop(
    std::string_view tool_name, const std::shared_ptr<transport::CurlMulti>& multi, const WebUrl& url,
    const WebRequest& request, WebAddressPolicy policy, const std::optional<std::string>& pinned,
    std::chrono::steady_clock::time_point deadline, std::shared_ptr<curl_slist>& pinned_list) {
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  if (remaining <= 0) co_return std::unexpected(tool_execution_error(tool_name, "request timed out"));
  transport::CurlEasy easy;
  if (!easy) co_return std::unexpected(tool_execution_error(tool_name, "libcurl could not create a request"));
  CURL* handle = easy.handle();
  curl_easy_setopt(handle, CURLOPT_URL, url.href.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(kWebUserAgent).c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(std::min<std::int64_t>(remaining, LONG_MAX)));
  if (request.method == HttpMethod::head) curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, request.body->c_str());
  }
  auto network = transport::NetworkEnvironment::from_process();
  if (policy != WebAddressPolicy::any) {
    // A proxy would resolve and connect on its own, past the checked and pinned addresses.
    network.http_proxy.reset();
    network.https_proxy.reset();
    network.all_proxy.reset();
  }
  network.apply(handle, url.href);
  // libcurl's default "Accept: */*" goes: the request carries the User-Agent and what the caller adds.
  std::vector<std::string> lines = {"Accept:"};
  lines.insert(lines.end(), request.headers.begin(), request.headers.end());
  easy.set_headers(lines);
  if (pinned) {
    pinned_list.reset(curl_slist_append(nullptr, pinned->c_str()), &curl_slist_free_all);
    curl_easy_setopt(handle, CURLOPT_RESOLVE, pinned_list.get());
  }
  auto transfer = multi->start(std::move(easy));
  auto head = co_await transfer.head();
  if (!head) co_return std::unexpected(tool_execution_error(tool_name, std::move(head.error())));
  co_return std::move(transfer);
}

}  // namespace

WebToolSettings web_tool_settings(const tools::ToolContext& tool_context) {
  auto settings = tool_context.dependencies.get<WebToolSettings>();
  return settings ? *settings : WebToolSettings{};
}

bool is_public_web_address(const asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return is_public_web_address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    const auto bytes = v6.to_bytes();
    if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast()) return false;
    if ((bytes[0] & 0xFE) == 0xFC) return false;                         // fc00::/7 unique local
    if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return false;     // fe80::/10 link local
    return true;
  }
  const auto bytes = address.to_v4().to_bytes();
  if (bytes[0] == 0 || bytes[0] == 10 || bytes[0] == 127) return false;  // this network, private, loopback
  if (bytes[0] == 169 && bytes[1] == 254) return false;                  // link local (cloud metadata)
  if (bytes[0] == 172 && (bytes[1] & 0xF0) == 16) return false;          // private
  if (bytes[0] == 192 && bytes[1] == 168) return false;                  // private
  if (bytes[0] == 100 && (bytes[1] & 0xC0) == 64) return false;          // shared address space (CGNAT)
  if ((bytes[0] & 0xF0) == 224) return false;                            // multicast
  return true;
}

std::optional<std::string_view> WebResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string> WebResponse::content_type() const {
  auto value = header("content-type");
  if (!value) return std::nullopt;
  for (const char c : *value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return std::nullopt;
  }
  return std::string(*value);
}

std::optional<std::uint64_t> WebResponse::content_length() const {
  auto value = header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

asio::awaitable<std::expected<WebResponse, tools::ToolError>> send_web_request(std::string_view tool_name,
                                                                               WebRequest request,
                                                                               const WebToolSettings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
  auto url = validate_http_url(tool_name, request.url);
  if (!url) co_return base::forward_error(std::move(url));
  auto multi = transport::CurlMulti::create(co_await asio::this_coro::executor);
  if (!multi) co_return std::unexpected(tool_execution_error(tool_name, std::move(multi.error())));
  for (int redirects = 0;; ++redirects) {
    auto pinned = co_await web_check_host(tool_name, *url, settings.address_policy);
    if (!pinned) co_return base::forward_error(std::move(pinned));
    std::shared_ptr<curl_slist> pinned_list;
    auto transfer = co_await web_send_hop(tool_name, *multi, *url, request, settings.address_policy, *pinned, deadline,
                                                pinned_list);
    if (!transfer) co_return base::forward_error(std::move(transfer));
    WebResponse response{*url,     static_cast<std::uint16_t>(transfer->status()), transfer->headers(),
                         std::move(pinned_list), std::move(*transfer)};
    const auto location = response.header("location");
    if (!web_redirect_status(response.status) || !location) co_return std::move(response);
    if (redirects == kHttpMaxRedirects) {
      co_return std::unexpected(
          tool_execution_error(tool_name, fmt::format("Maximum ({}) redirects followed", kHttpMaxRedirects)));
    }
    auto target = web_redirect_target(url->href, *location);
    if (!target) co_return std::unexpected(tool_execution_error(tool_name, std::move(target.error())));
    auto next = validate_http_url(tool_name, *target);
    if (!next) co_return base::forward_error(std::move(next));
    if (request.same_origin_redirects && !web_same_origin(*url, *next)) co_return std::move(response);
    if (response.status != 307 && response.status != 308) request.body.reset();
    url = std::move(next);
  }
}

asio::awaitable<std::expected<std::string, tools::ToolError>> read_limited_body(WebResponse& response,
                                                                                std::uint64_t max_bytes,
                                                                                const tools::ToolContext& tool_context,
                                                                                std::string_view tool_name) {
  std::uint64_t threshold = kDefaultFetchStreamChunkSize;
  if (auto snapshot = tool_context.dependencies.get<context::ToolRuntimeSnapshot>()) {
    threshold = std::max<std::uint64_t>(snapshot->tool_config.fetch_stream_chunk_size, 1);
  }
  // A declared length above the limit is refused before a byte is read.
  if (const auto declared = response.content_length(); declared && *declared > max_bytes) {
    co_return std::unexpected(tool_feedback(tool_name, web_byte_limit_message(max_bytes)));
  }
  std::string body;
  for (;;) {
    auto chunk = co_await response.transfer.next_chunk();
    if (!chunk) co_return std::unexpected(tool_execution_error(tool_name, std::move(chunk.error())));
    if (!*chunk) co_return body;
    if (base::saturating_add(body.size(), (*chunk)->size()) > max_bytes) {
      co_return std::unexpected(tool_feedback(tool_name, web_byte_limit_message(max_bytes)));
    }
    body.append(**chunk);
    // A fast large body must not hold a worker thread.
    if ((*chunk)->size() > threshold) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

asio::awaitable<std::expected<HttpResource, tools::ToolError>> fetch_http_resource(
    std::string_view tool_name, std::string_view url, std::uint64_t max_bytes, const tools::ToolContext& tool_context,
    HttpMethod method) {
  const WebToolSettings settings = web_tool_settings(tool_context);
  // Named requests: g++ 12 destroys a braced temporary in a co_await's arguments twice.
  WebRequest request;
  request.url = std::string(url);
  request.method = method;
  auto response = co_await send_web_request(tool_name, request, settings);
  if (!response) co_return base::forward_error(std::move(response));
  if (method == HttpMethod::head && response->status == 405) {
    request.method = HttpMethod::get;
    response = co_await send_web_request(tool_name, std::move(request), settings);
    if (!response) co_return base::forward_error(std::move(response));
  }
  HttpResource resource;
  resource.status = response->status;
  resource.final_url = response->url.href;
  resource.content_type = response->content_type();
  resource.content_length = response->content_length();
  if (method == HttpMethod::head || max_bytes == 0) co_return resource;
  auto body = co_await read_limited_body(*response, max_bytes, tool_context, tool_name);
  if (!body) co_return base::forward_error(std::move(body));
  resource.body = std::move(*body);
  co_return resource;
}

}  // namespace quorvantis::bundles
