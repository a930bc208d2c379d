#include "quorvantis/model/model_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::model {
namespace {

TEST(ModelError, DisplayAndPublicTexts) {
  struct Case {
    ModelError error;
    std::string display;
    std::string public_message;
  };
  const std::vector<Case> cases = {
      {ModelError::message_mapping("m"), "message mapping failed: m", "model request could not be constructed"},
      {ModelError::response_parsing("p"), "response parsing failed: p", "provider response could not be parsed"},
      {ModelError::transport("t"), "transport failed: t", "model transport failed"},
      {ModelError::real_model_request_blocked("https://x"), "real model request blocked for https://x",
       "real model request blocked"},
      {ModelError::provider_status(429, true, "slow down"), R"(provider status 429: "slow down")",
       "provider status 429"},
      {ModelError::provider_status(500, false, base::Json{{"b", 1}, {"a", 2}}), R"(provider status 500: {"a":2,"b":1})",
       "provider status 500"},
      {ModelError::retry_exhausted(3, ModelError::transport("reset")),
       "retry attempts exhausted after 3 attempts: transport failed: reset",
       "retry attempts exhausted after 3 attempts: model transport failed"},
      {ModelError::cancelled("stop"), "model request cancelled: stop", "model request cancelled"},
      {ModelError::unsupported_response("u"), "unsupported provider response: u",
       "provider returned an unsupported response"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.public_message(), c.public_message);
  }
}

TEST(ModelError, Equality) {
  EXPECT_EQ(ModelError::retry_exhausted(2, ModelError::cancelled("a")),
            ModelError::retry_exhausted(2, ModelError::cancelled("a")));
  EXPECT_NE(ModelError::retry_exhausted(2, ModelError::cancelled("a")),
            ModelError::retry_exhausted(2, ModelError::cancelled("b")));
  EXPECT_NE(ModelError::transport("a"), ModelError::response_parsing("a"));
}

}  // namespace
}  // namespace quorvantis::model
