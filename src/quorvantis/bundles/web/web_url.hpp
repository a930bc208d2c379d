#pragma once
// The URLs the web tools accept: absolute http(s) URLs read the way a browser reads them (the
// WHATWG URL steps for special schemes), so that what the model pasted from a page reaches the
// same resource. The serialisation is what goes to libcurl and into results.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quorvantis/tools/error.hpp"

namespace quorvantis::bundles {

enum class WebHostKind { domain, ipv4, ipv6 };

struct WebUrl {
  std::string href;    // the whole URL, normalised
  std::string scheme;  // lower case, without ":"
  std::string host;    // a domain in ASCII, a dotted IPv4 address, or an IPv6 address in brackets
  WebHostKind host_kind = WebHostKind::domain;
  std::uint16_t port = 0;  // the effective port: the default one of the scheme when none was given
  std::array<std::uint8_t, 16> address{};  // an IPv4 (first four bytes) or IPv6 host's bytes

  // The host as a resolver or a socket takes it: without the brackets of an IPv6 address.
  std::string bare_host() const;
};

// Parses an absolute URL. A scheme other than http and https is only recognised (its URL is not
// read further); the error is a short description of what is wrong.
std::expected<WebUrl, std::string> parse_web_url(std::string_view text);

// The checks of the web tools: the URL parses, its scheme is http or https and it has a host;
// otherwise feedback of `tool_name` that says how to write one.
std::expected<WebUrl, tools::ToolError> validate_http_url(std::string_view tool_name, std::string_view text);

}  // namespace quorvantis::bundles
