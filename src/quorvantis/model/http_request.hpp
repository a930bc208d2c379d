#pragma once
// The outgoing request of a model call: filled by `build_http_request`, sent by the HTTP client.
// Model requests are always JSON requests carrying `body`, so there is no method field. The body is
// shared by the request's copies (one per attempt) and written once as the text every attempt sends.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/shared_json.hpp"
#include "quorvantis/core/cancellation_token.hpp"

namespace quorvantis::transport::types {

struct HttpRequest {
  std::string url;
  std::optional<std::chrono::nanoseconds> timeout;
  std::map<std::string, std::string> headers;
  base::SharedJson body;
  base::Json metadata = base::Json::object();
  core::CancellationToken cancellation_token;
  // The secret values the headers carry (the key, the bearer token), never sent on their own: the
  // transports keep them out of every error they build from the reply.
  std::vector<std::string> credentials;
};

}  // namespace quorvantis::transport::types
