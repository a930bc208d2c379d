#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/envd/client.hpp"

namespace quorvantis::envd {

inline constexpr std::string_view kInvalidHttpResponseMessage = "invalid HTTP response from envd";
inline constexpr std::string_view kHttpFailedPrefix = "envd HTTP request failed: ";
inline constexpr std::string_view kHostWithoutPortMessage = "invalid socket address";

namespace {

using tcp = asio::ip::tcp;
constexpr auto kEnvdAwaitTuple = asio::as_tuple(asio::use_awaitable);

std::unexpected<EnvdError> http_failure(std::string message) {
  return std::unexpected(EnvdError::provider_failed(std::move(message)));
}

// The reply read to the daemon's close: the body's JSON, or why the reply is refused.
EnvdResult<base::Json> decode_http_reply(std::string_view reply) {
  if (auto error = base::utf8_strict_error(reply)) return http_failure(std::move(*error));
  const auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string_view::npos || head_end == 0) {
    return http_failure(std::string(kInvalidHttpResponseMessage));
  }
  const std::string_view head = reply.substr(0, head_end);
  std::string_view status_line = head.substr(0, head.find('\n'));
  if (status_line.ends_with('\r')) status_line.remove_suffix(1);
  if (status_line.find(" 200 ") == std::string_view::npos) {
    if (status_line.starts_with("HTTP/1.1 ")) status_line.remove_prefix(9);
    return http_failure(fmt::format("{}{}", kHttpFailedPrefix, status_line));
  }
  auto body = base::parse_json_lenient(reply.substr(head_end + 4));
  if (!body) return std::unexpected(envd_provider_error(body.error()));
  return std::move(*body);
}

}  // namespace

asio::awaitable<EnvdResult<base::Json>> request_http(const HttpEndpoint& endpoint, std::string body) {
  const auto executor = co_await asio::this_coro::executor;
  // The host carries the port after its last ":"; an IPv6 address is bracketed.
  const auto colon = endpoint.host.rfind(':');
  if (colon == std::string::npos) co_return http_failure(std::string(kHostWithoutPortMessage));
  std::string_view name = std::string_view(endpoint.host).substr(0, colon);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);

  tcp::resolver resolver(executor);
  auto [resolve_error, addresses] =
      co_await resolver.async_resolve(std::string(name), endpoint.host.substr(colon + 1), kEnvdAwaitTuple);
  if (resolve_error) co_return http_failure(resolve_error.message());

  tcp::socket socket(executor);
  auto [connect_error, connected] = co_await asio::async_connect(socket, addresses, kEnvdAwaitTuple);
  if (connect_error) co_return http_failure(connect_error.message());

  std::string message = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n", endpoint.path, endpoint.host);
  if (endpoint.token) message += fmt::format("Authorization: Bearer {}\r\n", *endpoint.token);
  message += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                         body.size());
  message += body;
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(message), kEnvdAwaitTuple);
  if (write_error) co_return http_failure(write_error.message());

  // Read to the daemon's close; the reply's own framing headers are not consulted.
  std::string reply;
  auto [read_error, read] = co_await asio::async_read(socket, asio::dynamic_buffer(reply), kEnvdAwaitTuple);
  if (read_error && read_error != asio::error::eof) co_return http_failure(read_error.message());
  co_return decode_http_reply(reply);
}

}  // namespace quorvantis::envd
