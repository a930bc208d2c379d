#pragma once
// Header-map helpers of the bearer client: the session, thread and request-id headers a caller
// supplies survive, in the caller's spelling, over generated ones, and are never sent twice under
// two spellings. Names compare ignoring ASCII case.

#include <map>
#include <span>
#include <string>
#include <string_view>

namespace quorvantis::oauth {

using HeaderMap = std::map<std::string, std::string>;

// The session family, then the thread family with the client request id: the extracted names.
inline constexpr std::string_view kSessionHeaderNames[] = {"session_id", "session-id"};
inline constexpr std::string_view kThreadHeaderNames[] = {"thread_id", "thread-id", "x-client-request-id"};

// Removes every entry whose name is one of `names`, in any letter case.
void remove_case_insensitive_headers(HeaderMap& headers, std::span<const std::string_view> names);
// Copies of the entries named like one of the five extracted names, in their own spellings.
HeaderMap extract_case_insensitive_headers(const HeaderMap& headers);
// Writes `extracted` back into `headers`: a session spelling replaces both session spellings, a
// thread spelling or the request id replaces all three of that family, and each entry replaces
// every spelling of its own name.
void restore_case_insensitive_headers(HeaderMap& headers, const HeaderMap& extracted);

}  // namespace quorvantis::oauth
