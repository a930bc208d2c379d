#pragma once
// Where and how a model provider is reached over HTTP, the per-request overrides, and the one place
// that combines them with a JSON body into an `HttpRequest`.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/model/http_request.hpp"
#include "quorvantis/model/retry.hpp"

namespace quorvantis::model {

using HeaderMap = std::map<std::string, std::string>;

// Sends "authorization: Bearer <token>".
struct BearerAuth {
  std::string token;
  bool operator==(const BearerAuth&) const = default;
};
// Sends one header, e.g. "x-api-key" with the key.
struct HeaderAuth {
  std::string name;
  std::string value;
  bool operator==(const HeaderAuth&) const = default;
};
using AuthConfig = std::variant<BearerAuth, HeaderAuth>;

// Which body field carries the token limit in the OpenAI-style wire formats.
enum class MaxTokensField : std::uint8_t {
  automatic = 0,  // chat completions: "max_completion_tokens" for provider "openai", else "max_tokens";
                  // responses: "max_output_tokens"
  max_tokens = 1,
  max_output_tokens = 2,
  max_completion_tokens = 3,
  omit = 4,  // the limit is not written
};

// Per-request HTTP overrides (the `http` member of the request parameters).
struct HttpRequestOptions {
  HeaderMap headers;
  base::Json extra_body = base::Json::object();
  std::optional<std::string> endpoint_url;  // replaces the configured URL as is
  std::optional<std::uint64_t> timeout_ms;
  base::Json metadata = base::Json::object();
  bool operator==(const HttpRequestOptions&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using O = HttpRequestOptions;
    return std::make_tuple(field("headers", &O::headers).defaulted().skip_if_empty(),
                           field("extra_body", &O::extra_body).defaulted().skip_if_empty(),
                           field("endpoint_url", &O::endpoint_url), field("timeout_ms", &O::timeout_ms),
                           field("metadata", &O::metadata).defaulted().skip_if_empty());
  }
};

struct HttpModelConfig {
  std::optional<std::uint64_t> timeout_ms;
  std::string base_url;
  std::string endpoint_path;  // joined to the base URL when no provider path is set
  RetryPolicy retry_policy;
  std::optional<std::string> api_version;    // e.g. "v1" or "v1beta"
  std::optional<std::string> provider_path;  // the endpoint below the version, e.g. "messages"
  std::optional<AuthConfig> auth;
  HeaderMap headers;
  base::Json extra_body = base::Json::object();
  base::Json metadata = base::Json::object();
  MaxTokensField max_tokens_field = MaxTokensField::automatic;

  HttpModelConfig(std::string base_url, std::string endpoint_path)
      : base_url(std::move(base_url)), endpoint_path(std::move(endpoint_path)) {}

  // A provider endpoint under version "v1": `path` is both the endpoint path and the provider path.
  static HttpModelConfig provider_endpoint(std::string base_url, std::string path);

  // Joins `path` to the base URL as given from now on: the version and provider path are cleared.
  HttpModelConfig& set_endpoint_path(std::string path);

  // The base URL without trailing slashes, "/", and the relative path. The version is inserted only
  // when the base URL has no path of its own.
  std::string endpoint_url() const;
};

// Adds each pair, first removing every header whose name equals it ignoring ASCII case; the new pair
// keeps its own spelling. Pairs are applied in order.
void extend_headers_case_insensitive(HeaderMap& headers, std::string name, std::string value);
void extend_headers_case_insensitive(HeaderMap& headers,
                                     std::span<const std::pair<std::string, std::string>> pairs);
void extend_headers_case_insensitive(HeaderMap& headers, const HeaderMap& new_headers);

// The body with `extra`'s top-level entries set over it; a body that is not an object is unchanged.
base::Json merge_extra_body(base::Json body, const base::Json& extra);

transport::types::HttpRequest build_http_request(const HttpModelConfig& config,
                                                 const HttpRequestOptions& options, base::Json body);

}  // namespace quorvantis::model

QUORVANTIS_DECLARE_RECORD(quorvantis::model::HttpRequestOptions);
