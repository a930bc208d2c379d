#include "quorvantis/model/http_config.hpp"
#include "quorvantis/base/record_codec.hpp"

#include "quorvantis/base/ascii.hpp"

#include <fmt/format.h>

namespace quorvantis::model {
namespace {

constexpr std::string_view kDefaultApiVersion = "v1";
constexpr std::string_view kContentType = "content-type";
constexpr std::string_view kJsonContentType = "application/json";
constexpr std::string_view kAuthorization = "authorization";

std::string_view trim_leading(std::string_view text, char c) {
  const auto start = text.find_first_not_of(c);
  return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

std::string_view trim_trailing(std::string_view text, char c) {
  const auto end = text.find_last_not_of(c);
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// The path of a URL: after the scheme's "://" and the host, before any query or fragment.
std::string_view url_path(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.find('/');
  return slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
}

}  // namespace

HttpModelConfig HttpModelConfig::provider_endpoint(std::string base_url, std::string path) {
  HttpModelConfig config(std::move(base_url), path);
  config.api_version = std::string(kDefaultApiVersion);
  config.provider_path = std::move(path);
  return config;
}

HttpModelConfig& HttpModelConfig::set_endpoint_path(std::string path) {
  endpoint_path = std::move(path);
  api_version.reset();
  provider_path.reset();
  return *this;
}

std::string HttpModelConfig::endpoint_url() const {
  const std::string_view base = trim_trailing(base_url, '/');
  if (api_version && provider_path) {
    const std::string_view provider = trim_leading(*provider_path, '/');
    if (url_path(base_url).find_first_not_of('/') != std::string_view::npos) {
      return fmt::format("{}/{}", base, provider);
    }
    const std::string_view version = trim_trailing(trim_leading(*api_version, '/'), '/');
    if (version.empty()) return fmt::format("{}/{}", base, provider);
    if (provider.empty()) return fmt::format("{}/{}", base, version);
    return fmt::format("{}/{}/{}", base, version, provider);
  }
  return fmt::format("{}/{}", base, trim_leading(endpoint_path, '/'));
}

void extend_headers_case_insensitive(HeaderMap& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& entry) { return base::equals_ignoring_ascii_case(entry.first, name); });
  headers.emplace(std::move(name), std::move(value));
}

void extend_headers_case_insensitive(HeaderMap& headers,
                                     std::span<const std::pair<std::string, std::string>> pairs) {
  for (const auto& [name, value] : pairs) extend_headers_case_insensitive(headers, name, value);
}

void extend_headers_case_insensitive(HeaderMap& headers, const HeaderMap& new_headers) {
  for (const auto& [name, value] : new_headers) extend_headers_case_insensitive(headers, name, value);
}

base::Json merge_extra_body(base::Json body, const base::Json& extra) {
  if (!body.is_object() || !extra.is_object()) return body;
  for (const auto& [key, value] : extra.items()) body[key] = value;
  return body;
}

transport::types::HttpRequest build_http_request(const HttpModelConfig& config,
                                                 const HttpRequestOptions& options, base::Json body) {
  transport::types::HttpRequest request;
  request.headers.emplace(kContentType, kJsonContentType);
  if (config.auth) {
    if (const auto* bearer = std::get_if<BearerAuth>(&*config.auth)) {
      extend_headers_case_insensitive(request.headers, std::string(kAuthorization),
                                      fmt::format("Bearer {}", bearer->token));
      request.credentials.push_back(bearer->token);
    } else {
      const auto& header = std::get<HeaderAuth>(*config.auth);
      extend_headers_case_insensitive(request.headers, header.name, header.value);
      request.credentials.push_back(header.value);
    }
  }
  extend_headers_case_insensitive(request.headers, config.headers);
  extend_headers_case_insensitive(request.headers, options.headers);

  request.body = merge_extra_body(merge_extra_body(std::move(body), config.extra_body), options.extra_body);

  if (const auto timeout_ms = options.timeout_ms ? options.timeout_ms : config.timeout_ms) {
    request.timeout = duration_from_millis(*timeout_ms);
  }
  request.url = options.endpoint_url ? *options.endpoint_url : config.endpoint_url();

  request.metadata = config.metadata.is_object() ? config.metadata : base::Json::object();
  if (options.metadata.is_object()) {
    for (const auto& [key, value] : options.metadata.items()) request.metadata[key] = value;
  }
  return request;
}

}  // namespace quorvantis::model

QUORVANTIS_DEFINE_RECORD(quorvantis::model::HttpRequestOptions);
