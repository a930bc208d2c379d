#include "quorvantis/model/credential_redaction.hpp"

#include <gtest/gtest.h>

namespace quorvantis::model {
namespace {

using base::Json;

const Credentials kKeys = {"sk/1", "tok"};

TEST(CredentialRedaction, Texts) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"Bearer sk/1 and sk/1", "Bearer [REDACTED] and [REDACTED]"},
      {R"({"key":"sk\/1"})", R"({"key":"[REDACTED]"})"},  // as some writers escape it
      {"toktok", "[REDACTED][REDACTED]"},
      {"sk/ 1 and to k", "sk/ 1 and to k"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    redact_credentials(text, kKeys);
    EXPECT_EQ(text, c.expected) << c.text;
  }
  // An empty credential would match everywhere; it is no credential.
  std::string text = "plain";
  redact_credentials(text, {""});
  EXPECT_EQ(text, "plain");
}

TEST(CredentialRedaction, JsonValuesAndKeys) {
  Json body = Json::parse(R"({"a":["x sk/1 y",{"tok":1,"n":2}],"b":"tok","c":3})");
  redact_credentials(body, kKeys);
  EXPECT_EQ(body, Json::parse(R"({"a":["x [REDACTED] y",{"[REDACTED]":1,"n":2}],"b":"[REDACTED]","c":3})"));
}

TEST(CredentialRedaction, ErrorsAndTheErrorsTheyWrap) {
  const auto status = ModelError::provider_status(401, false, Json{{"message", "bad tok"}});
  EXPECT_EQ(redact_credentials(status, kKeys).display(), R"(provider status 401: {"message":"bad [REDACTED]"})");
  const auto exhausted = redact_credentials(ModelError::retry_exhausted(2, status), kKeys);
  EXPECT_EQ(exhausted, ModelError::retry_exhausted(2, ModelError::provider_status(401, false, Json{{"message", "bad [REDACTED]"}})));
  EXPECT_EQ(redact_credentials(ModelError::transport("echo sk/1"), kKeys), ModelError::transport("echo [REDACTED]"));
  EXPECT_EQ(redact_credentials(ModelError::response_parsing("tok"), {}), ModelError::response_parsing("tok"));
}

}  // namespace
}  // namespace quorvantis::model
