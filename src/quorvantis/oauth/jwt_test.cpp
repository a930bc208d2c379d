#include "quorvantis/oauth/jwt.hpp"

#include <gtest/gtest.h>

#include "quorvantis/oauth/oauth_testing.hpp"

namespace quorvantis::oauth {
namespace {

using base::Json;

// Id tokens minted by PyJWT, with the tests' own claim keys.
std::string token(const std::string& name) { return test_support::minted_id_token(name); }
const ClaimKeys& kKeys = test_support::kTestClaimKeys;

// "email|user|account|plan|fedramp", "-" for an absent field.
std::string summary(const OAuthAccount& a) {
  const auto text = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  return text(a.email) + "|" + text(a.chatgpt_user_id) + "|" + text(a.chatgpt_account_id) + "|" +
         text(a.chatgpt_plan_type) + "|" + (a.chatgpt_account_is_fedramp ? "true" : "false");
}

TEST(AccountFromIdToken, ClaimTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"full", "ann@example.test|user-1|acct-1|plus|true"},
      {"email_from_profile", "profile@example.test|-|-|-|false"},
      {"user_id_fallback", "-|legacy-user|-|-|false"},
      {"blank_strings_count", " |-| |-|false"},
      {"plan_value", "-|-|-|pro|false"},
      {"plan_raw_value_empty", "-|-|-|-|false"},
      {"plan_name_after_non_strings", "-|-|-|team|false"},
      {"plan_number", "-|-|-|-|false"},
      {"fedramp_text", "-|-|-|-|false"},
      {"no_auth_claim", "ann@example.test|-|-|-|false"},
      {"claims_not_objects", "-|-|-|-|false"},
      {"padding_none", "ann@example.test|user-1|acct-1|-|false"},
      {"padding_one", "ann@example.test|user-1|acct-1|-|false"},
      {"padding_two", "ann@example.test|user-1|acct-1|-|false"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    auto account = account_from_id_token(token(name), kKeys);
    ASSERT_TRUE(account) << account.error().display();
    EXPECT_EQ(summary(*account), expected);
  }
  // Other claim keys see no namespaced claims at all.
  EXPECT_EQ(summary(account_from_id_token(token("full")).value()), "ann@example.test|-|-|-|false");
}

TEST(DecodeJwtPayload, Failures) {
  const std::string payload = token("padding_none");
  const auto middle = payload.substr(payload.find('.') + 1, payload.rfind('.') - payload.find('.') - 1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"two.segments", "invalid JWT payload: invalid JWT format"},
      {"a." + middle + ".c.d", "invalid JWT payload: invalid JWT format"},
      {"a..c", "invalid JWT payload: invalid JWT format"},
      {"", "invalid JWT payload: invalid JWT format"},
      {token("remainder_one"), "invalid JWT payload: invalid byte 61, offset "},
      {token("standard_alphabet"), "invalid JWT payload: invalid byte 43, offset 0"},
      {token("array_payload"), "invalid JWT payload: JWT payload is not an object"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto claims = decode_jwt_payload(text);
    ASSERT_FALSE(claims);
    EXPECT_TRUE(claims.error().display().starts_with(expected)) << claims.error().display();
  }
  auto not_json = decode_jwt_payload(token("payload_not_json"));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind(), OAuthError::Kind::json);
  EXPECT_EQ(decode_jwt_payload(token("padding_two")).value().at("email"), "ann@example.test");
}

OAuthProviderRecord issued_record() {
  OAuthProviderRecord record;
  record.issuer = "https://issuer.example.test";
  record.client_id = "client-1";
  record.token_endpoint = "https://issuer.example.test/oauth/token";
  record.tokens = {"id-1", "access-1", "refresh-1"};
  record.account.email = "ann@example.test";
  return record;
}

TEST(OAuthProviderRecord, StatusAndRedactedValues) {
  OAuthProviderRecord record = issued_record();
  EXPECT_EQ(record.status_value(), Json::parse(R"({
    "account": {"chatgpt_account_is_fedramp": false, "email": "ann@example.test"},
    "base_url": null, "client_id": "client-1", "has_access_token": true, "has_refresh_token": true,
    "issuer": "https://issuer.example.test", "last_refresh_at": null, "revoke_endpoint": null, "scopes": [],
    "token_endpoint": "https://issuer.example.test/oauth/token"})"));
  EXPECT_EQ(record.redacted_value()["tokens"],
            (Json{{"id_token", "<redacted>"}, {"access_token", "<redacted>"}, {"refresh_token", "<redacted>"}}));
  EXPECT_EQ(record.redacted_value()["issuer"], "https://issuer.example.test");

  record.tokens = {std::nullopt, " \t", " "};
  record.last_refresh_at = base::parse_rfc3339("2026-01-02T03:04:05Z");
  const Json status = record.status_value();
  EXPECT_EQ(status["has_access_token"], false);
  EXPECT_EQ(status["has_refresh_token"], false);
  EXPECT_EQ(status["last_refresh_at"], "2026-01-02T03:04:05Z");
  record.tokens = {std::nullopt, "only", std::nullopt};
  EXPECT_EQ(record.redacted_value()["tokens"], (Json{{"access_token", "<redacted>"}}));
}

TEST(OAuthProviderRecord, RefreshedTokensKeepWhatIsNotGiven) {
  const OAuthProviderRecord record = issued_record();
  base::ManualClock clock(*base::parse_rfc3339("2026-03-04T05:06:07Z"));
  const auto next = record.with_refreshed_tokens(std::nullopt, "access-2", std::nullopt, std::nullopt, clock);
  EXPECT_EQ(next.tokens, (OAuthTokens{"id-1", "access-2", "refresh-1"}));
  EXPECT_EQ(next.account, record.account);
  EXPECT_EQ(next.last_refresh_at, clock.now());
  EXPECT_EQ(record.tokens.access_token, "access-1");
  OAuthAccount other;
  other.chatgpt_account_id = "acct-9";
  const auto all = record.with_refreshed_tokens("id-2", "access-3", "refresh-2", other, clock);
  EXPECT_EQ(all.tokens, (OAuthTokens{"id-2", "access-3", "refresh-2"}));
  EXPECT_EQ(all.account, other);
}

}  // namespace
}  // namespace quorvantis::oauth
