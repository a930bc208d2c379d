#include "quorvantis/bundles/web/web_url.hpp"

#include <idn2.h>

#include <charconv>
#include <vector>

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/ipv6_address_rule.hpp>
#include <fmt/format.h>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/bundles/helpers.hpp"

namespace quorvantis::bundles {

namespace {

// The percent-encode sets of the URL steps, over bytes: C0 controls and everything above "~" are
// in each of them.
enum class WebUrlEncodeSet { fragment, special_query, path, userinfo };

bool web_url_encodes(WebUrlEncodeSet set, unsigned char c) {
  if (c < 0x20 || c > 0x7E) return true;
  const std::string_view fragment = " \"<>`";
  const std::string_view query = " \"#<>'";
  const std::string_view path = " \"#<>?`{}";
  const std::string_view userinfo = " \"#<>?`{}/:;=@[\\]^|";
  switch (set) {
    case WebUrlEncodeSet::fragment: return fragment.find(static_cast<char>(c)) != std::string_view::npos;
    case WebUrlEncodeSet::special_query: return query.find(static_cast<char>(c)) != std::string_view::npos;
    case WebUrlEncodeSet::path: return path.find(static_cast<char>(c)) != std::string_view::npos;
    case WebUrlEncodeSet::userinfo: return userinfo.find(static_cast<char>(c)) != std::string_view::npos;
  }
  return false;
}

std::string web_url_encode(std::string_view text, WebUrlEncodeSet set) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (web_url_encodes(set, c)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

int web_url_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string web_url_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && web_url_hex_value(text[i + 1]) >= 0 && web_url_hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(web_url_hex_value(text[i + 1]) * 16 + web_url_hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 host in decimal, octal ("0" prefix) or hexadecimal ("0x" prefix).
std::optional<std::uint64_t> web_url_ipv4_number(std::string_view part) {
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = web_url_hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * radix + digit;
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // too large anyway; no overflow
  }
  return value;
}

bool web_url_is_number_label(std::string_view label) {
  if (label.empty()) return false;
  if (label.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    return label.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

std::vector<std::string_view> web_url_split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of(separators, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// A host that ends in a number is an IPv4 address in one of the number forms browsers accept.
std::expected<std::uint32_t, std::string> web_url_parse_ipv4(std::string_view host) {
  auto parts = web_url_split(host, ".");
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string("invalid IPv4 address"));
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto number = part.empty() ? std::nullopt : web_url_ipv4_number(part);
    if (!number) return std::unexpected(std::string("invalid IPv4 address"));
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string("invalid IPv4 address"));
  }
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) {
    return std::unexpected(std::string("invalid IPv4 address"));
  }
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// The shortest form: lower-case pieces without leading zeros, the first longest run of two or
// more zero pieces as "::".
std::string web_url_ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] * 256u + bytes[2 * i + 1];
  int best_start = -1;
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ':';
  }
  return out + "]";
}

bool web_url_forbidden_domain_byte(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// The host of a special URL: an IPv6 literal, an IPv4 address in any number form, or a domain
// mapped to ASCII by UTS #46 (non-transitional, as browsers do).
std::expected<void, std::string> web_url_parse_host(std::string_view input, WebUrl& url) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::unexpected(std::string("invalid IPv6 address"));
    auto parsed = boost::urls::grammar::parse(input.substr(1, input.size() - 2), boost::urls::ipv6_address_rule);
    if (!parsed) return std::unexpected(std::string("invalid IPv6 address"));
    const auto bytes = parsed->to_bytes();
    std::copy(bytes.begin(), bytes.end(), url.address.begin());
    url.host = web_url_ipv6_text(url.address);
    url.host_kind = WebHostKind::ipv6;
    return {};
  }
  if (input.empty()) return std::unexpected(std::string("empty host"));
  const std::string decoded = web_url_percent_decode(input);
  bool needs_idna = false;
  for (const char c : decoded) needs_idna = needs_idna || static_cast<unsigned char>(c) >= 0x80;
  for (const auto label : web_url_split(decoded, ".")) {
    needs_idna = needs_idna || (label.size() >= 4 && base::equals_ignoring_ascii_case(label.substr(0, 4), "xn--"));
  }
  std::string domain;
  if (needs_idna) {
    char* mapped = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(decoded.c_str()),
                                  reinterpret_cast<uint8_t**>(&mapped), IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    if (rc != IDN2_OK) return std::unexpected(fmt::format("invalid international domain name ({})", idn2_strerror(rc)));
    domain = mapped;
    idn2_free(mapped);
  } else {
    domain = base::ascii_lowercase(decoded);
  }
  if (domain.empty()) return std::unexpected(std::string("empty host"));
  for (const char c : domain) {
    if (web_url_forbidden_domain_byte(static_cast<unsigned char>(c))) {
      return std::unexpected(std::string("invalid domain character"));
    }
  }
  auto labels = web_url_split(domain, ".");
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  if (web_url_is_number_label(labels.back())) {
    auto address = web_url_parse_ipv4(domain);
    if (!address) return base::forward_error(std::move(address));
    for (int i = 0; i < 4; ++i) url.address[i] = static_cast<std::uint8_t>(*address >> (8 * (3 - i)));
    url.host = fmt::format("{}.{}.{}.{}", url.address[0], url.address[1], url.address[2], url.address[3]);
    url.host_kind = WebHostKind::ipv4;
    return {};
  }
  url.host = std::move(domain);
  url.host_kind = WebHostKind::domain;
  return {};
}

bool web_url_single_dot(std::string_view segment) {
  return segment == "." || base::equals_ignoring_ascii_case(segment, "%2e");
}

bool web_url_double_dot(std::string_view segment) {
  if (segment == "..") return true;
  const std::string lower = base::ascii_lowercase(segment);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path with "\" read as "/", dot segments applied and bytes outside the path set encoded;
// never empty.
std::string web_url_path(std::string_view input) {
  if (input.empty()) return "/";
  std::vector<std::string> segments;
  const auto pieces = web_url_split(input.substr(1), "/\\");
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    if (web_url_double_dot(pieces[i])) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (web_url_single_dot(pieces[i])) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(web_url_encode(pieces[i], WebUrlEncodeSet::path));
    }
  }
  std::string path;
  for (const auto& segment : segments) path += "/" + segment;
  return path.empty() ? "/" : path;
}

}  // namespace

std::string WebUrl::bare_host() const {
  if (host_kind == WebHostKind::ipv6) return host.substr(1, host.size() - 2);
  return host;
}

std::expected<WebUrl, std::string> parse_web_url(std::string_view raw) {
  // Leading and trailing controls and spaces go, and so do tabs and line breaks anywhere.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (const char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  const std::size_t colon = text.find(':');
  const auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  bool has_scheme = colon != std::string::npos && colon > 0 && base::ascii_lower(text[0]) >= 'a' &&
                    base::ascii_lower(text[0]) <= 'z';
  for (std::size_t i = 0; has_scheme && i < colon; ++i) has_scheme = is_scheme_char(text[i]);
  if (!has_scheme) return std::unexpected(std::string("relative URL without a base"));

  WebUrl url;
  url.scheme = base::ascii_lowercase(std::string_view(text).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") {
    url.href = text;
    return url;
  }

  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  std::string userinfo;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const std::size_t split = credentials.find(':');
    const std::string user = web_url_encode(credentials.substr(0, split), WebUrlEncodeSet::userinfo);
    const std::string password =
        split == std::string_view::npos ? std::string()
                                        : web_url_encode(credentials.substr(split + 1), WebUrlEncodeSet::userinfo);
    if (!user.empty() || !password.empty()) userinfo = user + (password.empty() ? "" : ":" + password) + "@";
    if (authority.empty()) return std::unexpected(std::string("invalid credentials"));
  }

  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  if (port_colon != std::string_view::npos) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  if (auto host = web_url_parse_host(host_text, url); !host) return base::forward_error(std::move(host));

  const std::uint16_t default_port = url.scheme == "https" ? 443 : 80;
  url.port = default_port;
  if (port_text && !port_text->empty()) {
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
    if (error != std::errc() || end != port_text->data() + port_text->size() || value > 65535) {
      return std::unexpected(std::string("invalid port number"));
    }
    url.port = static_cast<std::uint16_t>(value);
  }

  const std::size_t query_start = rest.find('?');
  const std::size_t fragment_start = rest.find('#');
  const std::size_t path_end = std::min(query_start, fragment_start);
  url.href = url.scheme + "://" + userinfo + url.host;
  if (url.port != default_port) url.href += fmt::format(":{}", url.port);
  url.href += web_url_path(rest.substr(0, path_end));
  if (query_start != std::string_view::npos && query_start < fragment_start) {
    url.href += "?" + web_url_encode(rest.substr(query_start + 1, fragment_start == std::string_view::npos
                                                                        ? std::string_view::npos
                                                                        : fragment_start - query_start - 1),
                                     WebUrlEncodeSet::special_query);
  }
  if (fragment_start != std::string_view::npos) {
    url.href += "#" + web_url_encode(rest.substr(fragment_start + 1), WebUrlEncodeSet::fragment);
  }
  return url;
}

std::expected<WebUrl, tools::ToolError> validate_http_url(std::string_view tool_name, std::string_view text) {
  auto url = parse_web_url(text);
  if (!url) {
    return std::unexpected(tool_feedback(
        tool_name, fmt::format("invalid URL: {}. Use a full http:// or https:// URL with a host.", url.error())));
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(
        tool_feedback(tool_name, "only http and https URLs are supported. Use a full http:// or https:// URL."));
  }
  if (url->host.empty()) {
    return std::unexpected(
        tool_feedback(tool_name, "URL host is required. Use a full http:// or https:// URL with a host."));
  }
  return std::move(*url);
}

}  // namespace quorvantis::bundles
