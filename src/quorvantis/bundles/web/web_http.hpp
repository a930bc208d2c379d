#pragma once
// The HTTP layer of the web tools: one request at a time over libcurl, redirects followed here so
// that every hop passes the same URL and address checks, a byte limit enforced while the body
// streams, and one deadline for the whole exchange.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "quorvantis/bundles/web/web_url.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"
#include "quorvantis/transport/curl_multi.hpp"

namespace quorvantis::bundles {

inline constexpr std::string_view kWebUserAgent = "quorvantis-agent-sdk/0.1";
inline constexpr std::chrono::milliseconds kHttpRequestTimeout{20000};
inline constexpr int kHttpMaxRedirects = 5;
inline constexpr std::uint64_t kDefaultFetchStreamChunkSize = 65536;

// Which hosts the web tools may reach.
enum class WebAddressPolicy {
  // Hosts whose every address is public; each hop's connection goes to the addresses checked.
  public_hosts,
  // Loopback literals and "localhost" only; nothing is resolved (for tests).
  loopback_only,
  // Any host: the embedding host's explicit choice.
  any,
};

// The web tools' settings, read from the call's dependencies by type; the defaults without them.
struct WebToolSettings {
  std::chrono::milliseconds timeout = kHttpRequestTimeout;
  std::string search_base_url = "https://api.search.brave.com";
  std::string scrape_base_url = "https://api.firecrawl.dev";
  WebAddressPolicy address_policy = WebAddressPolicy::public_hosts;
};

WebToolSettings web_tool_settings(const tools::ToolContext& tool_context);

enum class HttpMethod { get, head };

// The outcome of one `fetch_http_resource`.
struct HttpResource {
  std::uint16_t status = 0;
  std::string final_url;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> body;
};

// One request of a web tool.
struct WebRequest {
  std::string url;
  HttpMethod method = HttpMethod::get;
  std::vector<std::string> headers;  // "Name: value" lines besides the User-Agent
  // Sent as a POST when present; a 301, 302 or 303 redirect turns the request into a GET without it.
  std::optional<std::string> body;
  // A redirect to another scheme, host or port is answered as it is instead of followed (for
  // requests that carry credentials).
  bool same_origin_redirects = false;
};

// The final response of a request, its body not yet read.
struct WebResponse {
  WebUrl url;
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::shared_ptr<curl_slist> pinned_hosts;  // the transfer's CURLOPT_RESOLVE list, kept as long as it
  transport::CurlTransfer transfer;

  // The first value of the named (lower-case) header.
  std::optional<std::string_view> header(std::string_view name) const;
  // The Content-Type when it holds only visible ASCII and tabs.
  std::optional<std::string> content_type() const;
  std::optional<std::uint64_t> content_length() const;
};

// Sends the request and follows its redirects (at most `kHttpMaxRedirects`); each URL is checked
// with `validate_http_url` and against the address policy of `settings`.
boost::asio::awaitable<std::expected<WebResponse, tools::ToolError>> send_web_request(std::string_view tool_name,
                                                                                      WebRequest request,
                                                                                      const WebToolSettings& settings);

// The body, failing with the byte-limit feedback when its declared length passes `max_bytes`,
// before anything is read, or as soon as the bytes received would.
boost::asio::awaitable<std::expected<std::string, tools::ToolError>> read_limited_body(
    WebResponse& response, std::uint64_t max_bytes, const tools::ToolContext& tool_context,
    std::string_view tool_name);

// One GET or HEAD of a web tool; a HEAD answered 405 is retried once as GET, its body unread.
boost::asio::awaitable<std::expected<HttpResource, tools::ToolError>> fetch_http_resource(
    std::string_view tool_name, std::string_view url, std::uint64_t max_bytes, const tools::ToolContext& tool_context,
    HttpMethod method);

// Whether an address is one the web tools may reach under the public policy: not loopback,
// private, link-local, unique-local, shared (CGNAT), unspecified or multicast, also when mapped
// into IPv6.
bool is_public_web_address(const boost::asio::ip::address& address);

}  // namespace quorvantis::bundles
