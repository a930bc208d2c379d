#pragma once
// The Codex backend's own request rules, as plain functions: its identification and account
// headers, session and thread routing headers from the request metadata, the header names a caller
// may not override, and the patches of a Responses body and of a Responses request sent over a
// websocket. The bearer client applies them to every request of the provider "codex".

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/base/time.hpp"
#include "quorvantis/model/http_request.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/oauth/records.hpp"

namespace quorvantis::oauth::headers {

using HeaderMap = std::map<std::string, std::string>;
using transport::types::HttpRequest;

inline constexpr std::string_view kOriginator = "quorvantis";
inline constexpr std::string_view kCodexResponsesPath = "/backend-api/codex/responses";
inline constexpr std::string_view kWebsocketBetaToken = "responses_websockets=2026-02-06";
inline constexpr std::string_view kSessionIdMetadata = "provider.codex.session_id";
inline constexpr std::string_view kThreadIdMetadata = "provider.codex.thread_id";
inline constexpr std::string_view kStreamTransportMetadata = "quorvantis.response_stream_transport";
inline constexpr std::string_view kStartMsMetadata = "x-codex-ws-stream-request-start-ms";
// Compared ignoring ASCII case.
inline constexpr std::string_view kReservedHeaders[] = {"version",   "originator",         "authorization",
                                                        "x-openai-fedramp", "chatgpt-account-id", "proxy-authorization"};

// "originator", the account's id and FedRAMP headers, then the extra headers; a reserved name among
// the extras fails, naming the first in byte order as spelled.
std::expected<HeaderMap, model::ModelError> build_codex_headers(const OAuthAccount& account,
                                                                const std::optional<HeaderMap>& extra = std::nullopt);
std::expected<void, model::ModelError> validate_safe_extra_headers(const HeaderMap& headers);
// The routing ids of a non-empty session id (two spellings) and thread id (two spellings and the
// client request id).
HeaderMap build_session_headers(const std::optional<std::string>& session_id,
                                const std::optional<std::string>& thread_id);
HeaderMap trace_session_headers(const HttpRequest& request);
// Whether the URL's path, without trailing slashes, is exactly the Codex Responses path.
bool is_codex_responses_path(std::string_view url);
// Whole milliseconds since the Unix epoch in decimal; "0" before it.
std::string unix_time_millis_string(const base::Clock& clock = *base::system_clock());
// On the Codex path: a falsy "instructions" becomes "", "store" becomes false.
void patch_codex_responses_body(HttpRequest& request);
// On the Codex path for a request marked "websocket": the beta token added once, and the start time
// added to "client_metadata" when absent.
void patch_codex_websocket_request(HttpRequest& request, const base::Clock& clock = *base::system_clock());

}  // namespace quorvantis::oauth::headers
