#include "quorvantis/oauth/codex_headers.hpp"

#include <algorithm>
#include <chrono>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/model/settings_merge.hpp"

namespace quorvantis::oauth::headers {

namespace {

bool is_reserved(std::string_view name) {
  return std::any_of(std::begin(kReservedHeaders), std::end(kReservedHeaders),
                     [&](std::string_view reserved) { return base::equals_ignoring_ascii_case(name, reserved); });
}

model::ModelError reserved_error(std::string_view name) {
  return model::ModelError::transport(fmt::format("extra_headers may not override reserved OAuth/Codex header: {}", name));
}

std::optional<std::string> metadata_text(const HttpRequest& request, std::string_view key) {
  if (!request.metadata.is_object()) return std::nullopt;
  const auto it = request.metadata.find(key);
  if (it == request.metadata.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Missing, null, false, zero, "" and empty containers.
bool is_falsy(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      return true;
    case base::Json::value_t::boolean:
      return !value.get<bool>();
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case base::Json::value_t::string:
    case base::Json::value_t::array:
    case base::Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

}  // namespace

std::expected<HeaderMap, model::ModelError> build_codex_headers(const OAuthAccount& account,
                                                                const std::optional<HeaderMap>& extra) {
  HeaderMap headers{{"originator", std::string(kOriginator)}};
  if (account.chatgpt_account_id) headers["ChatGPT-Account-ID"] = *account.chatgpt_account_id;
  if (account.chatgpt_account_is_fedramp) headers["X-OpenAI-Fedramp"] = "true";
  if (extra) {
    for (const auto& [name, value] : *extra) {
      if (is_reserved(name)) return std::unexpected(reserved_error(name));
      headers.insert_or_assign(name, value);
    }
  }
  return headers;
}

std::expected<void, model::ModelError> validate_safe_extra_headers(const HeaderMap& headers) {
  for (const auto& entry : headers) {
    if (is_reserved(entry.first)) return std::unexpected(reserved_error(entry.first));
  }
  return {};
}

HeaderMap build_session_headers(const std::optional<std::string>& session_id,
                                const std::optional<std::string>& thread_id) {
  HeaderMap headers;
  if (session_id && !session_id->empty()) {
    const std::string routing = model::canonical_codex_routing_id(*session_id);
    headers["session_id"] = routing;
    headers["session-id"] = routing;
  }
  if (thread_id && !thread_id->empty()) {
    const std::string routing = model::canonical_codex_routing_id(*thread_id);
    headers["thread_id"] = routing;
    headers["thread-id"] = routing;
    headers["x-client-request-id"] = routing;
  }
  return headers;
}

HeaderMap trace_session_headers(const HttpRequest& request) {
  return build_session_headers(metadata_text(request, kSessionIdMetadata), metadata_text(request, kThreadIdMetadata));
}

bool is_codex_responses_path(std::string_view url) {
  // Any absolute URL: the fragment, like the query, is not looked at.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  std::string_view path = parsed->encoded_path();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path == kCodexResponsesPath;
}

std::string unix_time_millis_string(const base::Clock& clock) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
  return std::to_string(std::max<std::int64_t>(millis, 0));
}

void patch_codex_responses_body(HttpRequest& request) {
  if (!is_codex_responses_path(request.url) || !request.body.is_object()) return;
  const base::Json& read = request.body;
  const auto instructions = read.find("instructions");
  const bool set_instructions = instructions == read.end() || (is_falsy(*instructions) && *instructions != "");
  const auto store = read.find("store");
  // A body that already reads so is left shared.
  if (!set_instructions && store != read.end() && *store == false) return;
  base::Json& body = request.body.mutate();
  if (set_instructions) body["instructions"] = "";
  body["store"] = false;
}

void patch_codex_websocket_request(HttpRequest& request, const base::Clock& clock) {
  if (!is_codex_responses_path(request.url)) return;
  if (metadata_text(request, kStreamTransportMetadata) != std::optional<std::string>("websocket")) return;

  const auto beta = std::find_if(request.headers.begin(), request.headers.end(), [](const auto& entry) {
    return base::equals_ignoring_ascii_case(entry.first, "openai-beta");
  });
  if (beta == request.headers.end()) {
    request.headers["OpenAI-Beta"] = std::string(kWebsocketBetaToken);
  } else {
    std::string& value = beta->second;
    bool listed = false;
    for (std::size_t start = 0; start <= value.size();) {
      const auto comma = std::min(value.find(',', start), value.size());
      if (base::equals_ignoring_ascii_case(base::trim_white_space(std::string_view(value).substr(start, comma - start)),
                                           kWebsocketBetaToken)) {
        listed = true;
      }
      start = comma + 1;
    }
    if (!listed) {
      if (!base::trim_white_space(value).empty()) value += ", ";
      value += kWebsocketBetaToken;
    }
  }

  if (!request.body.is_object()) return;
  base::Json& body = request.body.mutate();
  auto metadata = body.find("client_metadata");
  if (metadata == body.end()) metadata = body.emplace("client_metadata", base::Json::object()).first;
  if (metadata->is_object() && !metadata->contains(kStartMsMetadata)) {
    (*metadata)[std::string(kStartMsMetadata)] = unix_time_millis_string(clock);
  }
}

}  // namespace quorvantis::oauth::headers
