#include "quorvantis/oauth/headers.hpp"

#include <gtest/gtest.h>

namespace quorvantis::oauth {
namespace {

TEST(CaseInsensitiveHeaders, Extract) {
  const std::vector<std::pair<HeaderMap, HeaderMap>> cases = {
      {{{"Session-Id", "s1"}, {"authorization", "Bearer x"}, {"X-Client-Request-Id", "r1"}},
       {{"Session-Id", "s1"}, {"X-Client-Request-Id", "r1"}}},
      {{{"session_id", "a"}, {"session-id", "b"}, {"THREAD_ID", "t"}}, {{"session_id", "a"}, {"session-id", "b"}, {"THREAD_ID", "t"}}},
      {{{"accept", "x"}, {"session", "y"}}, {}},
  };
  for (const auto& [headers, expected] : cases) {
    EXPECT_EQ(extract_case_insensitive_headers(headers), expected);
  }
}

TEST(CaseInsensitiveHeaders, Remove) {
  HeaderMap headers{{"THREAD_ID", "1"}, {"Thread-Id", "2"}, {"thread_id", "3"}, {"x-client-request-id", "4"}, {"accept", "5"}};
  const std::string_view names[] = {"thread_id", "thread-id"};
  remove_case_insensitive_headers(headers, names);
  EXPECT_EQ(headers, (HeaderMap{{"accept", "5"}, {"x-client-request-id", "4"}}));
}

TEST(CaseInsensitiveHeaders, Restore) {
  struct Case {
    std::string title;
    HeaderMap headers;
    HeaderMap extracted;
    HeaderMap expected;
  };
  const std::vector<Case> cases = {
      {"a session spelling replaces both",
       {{"session_id", "old"}, {"Session-Id", "older"}, {"thread_id", "t"}},
       {{"session-id", "new"}},
       {{"session-id", "new"}, {"thread_id", "t"}}},
      {"the request id replaces the thread family",
       {{"thread_id", "t"}, {"x-client-request-id", "old"}, {"accept", "a"}},
       {{"x-client-request-id", "new"}},
       {{"accept", "a"}, {"x-client-request-id", "new"}}},
      {"a thread spelling replaces the request id", {{"X-Client-Request-Id", "r"}}, {{"Thread-Id", "t"}}, {{"Thread-Id", "t"}}},
      {"nothing to restore", {{"session_id", "s"}}, {}, {{"session_id", "s"}}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.title);
    restore_case_insensitive_headers(c.headers, c.extracted);
    EXPECT_EQ(c.headers, c.expected);
  }
}

}  // namespace
}  // namespace quorvantis::oauth
