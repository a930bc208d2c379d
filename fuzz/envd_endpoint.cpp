// The envd HTTP endpoint and auth token a caller configures: the text up to the first NUL is the
// endpoint, the rest the token. What is accepted goes verbatim into the request's head, so it must
// not be able to add a line to it.
#include <string>

#include "fuzz_target.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/envd/client.hpp"

using namespace quorvantis;

namespace {

bool fits_request_head(std::string_view text) {
  for (const unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

void check_endpoint(std::string_view text) {
  auto endpoint = envd::parse_http_endpoint(text);
  if (!endpoint) return;
  constexpr std::string_view kScheme = "http://";
  QUORVANTIS_FUZZ_CHECK(text.starts_with(kScheme));
  const std::string_view rest = text.substr(kScheme.size());
  const std::string_view host = rest.substr(0, rest.find('/'));
  QUORVANTIS_FUZZ_CHECK(!host.empty() && endpoint->host == host);
  QUORVANTIS_FUZZ_CHECK(endpoint->path.starts_with('/'));
  // The path is what follows the host's slash behind one slash, or "/rpc" when nothing follows it.
  const std::string_view tail = rest.substr(host.size());
  if (tail.size() <= 1) {
    QUORVANTIS_FUZZ_CHECK(endpoint->path == "/rpc");
  } else {
    const std::string_view after = tail.substr(1);
    QUORVANTIS_FUZZ_CHECK(endpoint->path == (after.starts_with('/') ? std::string(after) : "/" + std::string(after)));
  }
  QUORVANTIS_FUZZ_CHECK(fits_request_head(endpoint->host) && fits_request_head(endpoint->path));
  QUORVANTIS_FUZZ_CHECK(!endpoint->token);
}

void check_token(std::string_view text) {
  auto token = envd::validate_http_auth_token(text);
  const bool blank = base::trim_white_space(text).empty();
  const bool breaks_line = text.find_first_of("\r\n") != std::string_view::npos;
  QUORVANTIS_FUZZ_CHECK(token.has_value() == (!blank && !breaks_line));
  if (token) QUORVANTIS_FUZZ_CHECK(*token == text);
}

}  // namespace

int fuzz_envd_endpoint(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t nul = text.find('\0');
  check_endpoint(text.substr(0, nul));
  if (nul != std::string_view::npos) check_token(text.substr(nul + 1));
  // The factory answers as its two steps do, the endpoint's failure first.
  const auto client = envd::EnvdRpcClient::http_with_optional_token(
      text.substr(0, nul), nul == std::string_view::npos ? std::nullopt : std::optional(std::string(text.substr(nul + 1))));
  const auto endpoint = envd::parse_http_endpoint(text.substr(0, nul));
  if (!endpoint) {
    QUORVANTIS_FUZZ_CHECK(!client && client.error() == endpoint.error());
  } else if (nul == std::string_view::npos) {
    QUORVANTIS_FUZZ_CHECK(client.has_value());
  } else {
    const auto token = envd::validate_http_auth_token(text.substr(nul + 1));
    QUORVANTIS_FUZZ_CHECK(client.has_value() == token.has_value());
    if (!token) QUORVANTIS_FUZZ_CHECK(client.error() == token.error());
  }
  return 0;
}

QUORVANTIS_FUZZ_TARGET(envd_endpoint)
