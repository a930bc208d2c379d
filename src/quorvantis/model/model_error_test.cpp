#include "quorvantis/model/model_error.hpp"

#include <gtest/gtest.h>

namespace quorvantis::model {
namespace {

TEST(ModelError, DisplayAndPublicTexts) {
  const struct {
    ModelError error;
    const char* display;
    const char* public_message;
  } cases[] = {
      {ModelError::message_mapping("bad part"), "message mapping failed: bad part",
       "model request could not be constructed"},
      {ModelError::response_parsing("eof"), "response parsing failed: eof",
       "provider response could not be parsed"},
      {ModelError::transport("reset"), "transport failed: reset", "model transport failed"},
      {ModelError::real_model_request_blocked("https://h/v1/models/m:generateContent?key=secret#x"),
       "real model request blocked for https://h/v1/models/m:generateContent", "real model request blocked"},
      {ModelError::provider_status(429, true, "slow down"), "provider status 429: \"slow down\"",
       "provider status 429"},
      {ModelError::provider_status(500, false, base::Json{{"error", {{"message", "boom"}}}}),
       R"(provider status 500: {"error":{"message":"boom"}})", "provider status 500"},
      {ModelError::retry_exhausted(3, ModelError::transport("reset")),
       "retry attempts exhausted after 3 attempts: transport failed: reset",
       "retry attempts exhausted after 3 attempts: model transport failed"},
      {ModelError::cancelled("stop"), "model request cancelled: stop", "model request cancelled"},
      {ModelError::unsupported_response("model stream did not produce a final result"),
       "unsupported provider response: model stream did not produce a final result",
       "provider returned an unsupported response"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.public_message(), c.public_message);
  }
}

TEST(ModelError, BodyWithInvalidUtf8StillDisplays) {
  const auto error = ModelError::provider_status(502, false,
                                                 std::string("\xff"
                                                             "x"));
  EXPECT_EQ(error.display(), "provider status 502: \"\xEF\xBF\xBDx\"");
}

TEST(ModelError, EqualityFollowsNestedSources) {
  const auto a = ModelError::retry_exhausted(2, ModelError::provider_status(503, false, "x"));
  EXPECT_EQ(a, ModelError::retry_exhausted(2, ModelError::provider_status(503, false, "x")));
  EXPECT_NE(a, ModelError::retry_exhausted(2, ModelError::provider_status(503, true, "x")));
  EXPECT_NE(ModelError::transport("x"), ModelError::unsupported_response("x"));
  ASSERT_NE(a.source(), nullptr);
  EXPECT_EQ(a.source()->status(), 503);
  EXPECT_EQ(ModelError::transport("x").source(), nullptr);
}

TEST(UrlForLogs, CutsQueryAndFragment) {
  EXPECT_EQ(url_for_logs("https://h/p?key=k&x=1"), "https://h/p");
  EXPECT_EQ(url_for_logs("https://h/p#frag?"), "https://h/p");
  EXPECT_EQ(url_for_logs("https://h/p"), "https://h/p");
}

}  // namespace
}  // namespace quorvantis::model
