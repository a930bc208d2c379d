#include "quorvantis/envd/client.hpp"

#include <exception>
#include <limits>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/envd/stdio_channel.hpp"

namespace quorvantis::envd {

inline constexpr std::string_view kHttpScheme = "http://";
inline constexpr std::string_view kDefaultRpcPath = "/rpc";
inline constexpr std::string_view kEndpointSchemeMessage = "envd HTTP endpoint must start with http://";
inline constexpr std::string_view kEndpointHostEmptyMessage = "envd HTTP endpoint host is empty";
inline constexpr std::string_view kEndpointCharactersMessage = "envd HTTP endpoint contains invalid characters";
inline constexpr std::string_view kTokenEmptyMessage = "envd HTTP auth token cannot be empty";
inline constexpr std::string_view kTokenNewlineMessage = "envd HTTP auth token cannot contain newlines";
inline constexpr std::string_view kRpcErrorMessage = "envd rpc error";
inline constexpr std::string_view kMissingResultMessage = "missing JSON-RPC result";
inline constexpr std::int64_t kDefaultRpcErrorCode = -32000;

namespace {

// Host and path go verbatim into the request's first two lines: a space or a control character
// there would forge another request line or header.
bool fit_for_request_head(std::string_view text) {
  for (const unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

EnvdError::Kind envd_kind_of_rpc_code(std::int64_t code) {
  switch (code) {
    case -32602:
      return EnvdError::Kind::invalid_request;
    case -32011:
      return EnvdError::Kind::access_denied;
    case -32010:
      return EnvdError::Kind::not_found;
    case -32002:
      return EnvdError::Kind::unsupported;
    default:
      return EnvdError::Kind::provider_failed;
  }
}

EnvdError rpc_error_of(const base::Json& error) {
  std::int64_t code = kDefaultRpcErrorCode;
  std::string message(kRpcErrorMessage);
  if (error.is_object()) {
    if (const auto it = error.find("code"); it != error.end()) {
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        code = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() &&
                 it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        code = static_cast<std::int64_t>(it->get<std::uint64_t>());
      }
    }
    if (const auto it = error.find("message"); it != error.end() && it->is_string()) {
      message = it->get<std::string>();
    }
  }
  return {envd_kind_of_rpc_code(code), std::move(message)};
}

}  // namespace

std::expected<HttpEndpoint, EnvdClientError> parse_http_endpoint(std::string_view endpoint) {
  if (!endpoint.starts_with(kHttpScheme)) {
    return std::unexpected(EnvdClientError::invalid_config(std::string(kEndpointSchemeMessage)));
  }
  const std::string_view rest = endpoint.substr(kHttpScheme.size());
  HttpEndpoint out;
  const auto slash = rest.find('/');
  out.host = std::string(rest.substr(0, slash));
  if (slash == std::string_view::npos) {
    out.path = kDefaultRpcPath;
  } else {
    const std::string_view tail = rest.substr(slash + 1);
    if (tail.empty()) {
      out.path = kDefaultRpcPath;
    } else if (tail.starts_with('/')) {
      out.path = tail;
    } else {
      out.path = fmt::format("/{}", tail);
    }
  }
  if (out.host.empty()) return std::unexpected(EnvdClientError::invalid_config(std::string(kEndpointHostEmptyMessage)));
  if (!fit_for_request_head(out.host) || !fit_for_request_head(out.path)) {
    return std::unexpected(EnvdClientError::invalid_config(std::string(kEndpointCharactersMessage)));
  }
  return out;
}

std::expected<std::string, EnvdClientError> validate_http_auth_token(std::string_view token) {
  if (base::trim_white_space(token).empty()) {
    return std::unexpected(EnvdClientError::invalid_config(std::string(kTokenEmptyMessage)));
  }
  if (token.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(EnvdClientError::invalid_config(std::string(kTokenNewlineMessage)));
  }
  return std::string(token);
}

EnvdResult<base::Json> decode_response_result(base::Json reply) {
  if (reply.is_object()) {
    if (const auto error = reply.find("error"); error != reply.end()) return std::unexpected(rpc_error_of(*error));
    if (const auto result = reply.find("result"); result != reply.end()) return std::move(*result);
  }
  return std::unexpected(EnvdError::provider_failed(std::string(kMissingResultMessage)));
}

std::string envd_envelope_text(std::uint64_t id, std::string_view method, std::string_view params) {
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":{},"params":{}}})", id, base::Json(method).dump(), params);
}

EnvdResult<std::string> envd_params_text(std::expected<base::Json, std::string> params) {
  if (!params) return std::unexpected(EnvdError::provider_failed(std::move(params.error())));
  try {
    return params->dump();
  } catch (const std::exception& e) {
    // Text that is not UTF-8 has no JSON form.
    return std::unexpected(EnvdError::provider_failed(e.what()));
  }
}

std::expected<std::shared_ptr<EnvdRpcClient>, EnvdClientError> EnvdRpcClient::http_with_optional_token(
    std::string_view endpoint, std::optional<std::string> token) {
  auto parsed = parse_http_endpoint(endpoint);
  if (!parsed) return base::forward_error(std::move(parsed));
  if (token) {
    auto valid = validate_http_auth_token(*token);
    if (!valid) return base::forward_error(std::move(valid));
    parsed->token = std::move(*valid);
  }
  return std::make_shared<EnvdRpcClient>(std::move(*parsed));
}

std::expected<std::shared_ptr<EnvdRpcClient>, EnvdClientError> EnvdRpcClient::spawn_stdio(
    const std::filesystem::path& program, const std::vector<std::string>& args) {
  return spawn_stdio(program, args, stdio_default_executor());
}

std::expected<std::shared_ptr<EnvdRpcClient>, EnvdClientError> EnvdRpcClient::spawn_stdio(
    const std::filesystem::path& program, const std::vector<std::string>& args, asio::any_io_executor executor) {
  auto channel = StdioChannel::spawn(program, args, std::move(executor));
  if (!channel) return base::forward_error(std::move(channel));
  return std::make_shared<EnvdRpcClient>(std::move(*channel));
}

EnvdRpcClient::EnvdRpcClient(HttpEndpoint endpoint) : transport_(std::move(endpoint)) {}
EnvdRpcClient::EnvdRpcClient(std::unique_ptr<StdioChannel> channel) : transport_(std::move(channel)) {}
EnvdRpcClient::~EnvdRpcClient() = default;

asio::awaitable<EnvdResult<base::Json>> EnvdRpcClient::call(std::string_view method, EnvdResult<std::string> params) {
  if (!params) co_return base::forward_error(std::move(params));
  const std::uint64_t id = next_id_.fetch_add(1);
  std::string envelope = envd_envelope_text(id, method, *params);
  if (auto* endpoint = std::get_if<HttpEndpoint>(&transport_)) {
    co_return co_await request_http(*endpoint, std::move(envelope));
  }
  co_return co_await std::get<std::unique_ptr<StdioChannel>>(transport_)->request(std::move(envelope));
}

}  // namespace quorvantis::envd
