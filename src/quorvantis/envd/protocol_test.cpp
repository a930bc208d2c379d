#include "quorvantis/envd/protocol.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvantis::envd {
namespace {

TEST(EnvdProtocol, IdentityIsTheEnvdProtocol) {
  const auto identity = envd_protocol_identity();
  EXPECT_EQ(identity.name, "quorvantis.envd");
  EXPECT_EQ(identity.major, 2u);
  EXPECT_EQ(identity.revision, "2026-07-23");
  EXPECT_EQ(identity.features, (std::vector<std::string>{"environment.lifecycle", "files", "commands", "processes"}));
  EXPECT_TRUE(validate_envd_protocol(identity).has_value());
}

TEST(EnvdProtocol, IdentityChecks) {
  struct Case {
    const char* name;
    std::optional<core::ProtocolIdentity> peer;
    const char* error;  // empty: passes
  };
  const Case cases[] = {
      {"letter case differs", core::ProtocolIdentity("Quorvantis.envd", 2, "2026-07-23"),
       "expected protocol quorvantis.envd, received Quorvantis.envd"},
      {"another major", core::ProtocolIdentity("quorvantis.envd", 3, "2026-07-23"),
       "unsupported quorvantis.envd major 3; supported major is 2"},
      {"name checked before major", core::ProtocolIdentity("other", 3, "x"),
       "expected protocol quorvantis.envd, received other"},
      {"another revision, other features", core::ProtocolIdentity("quorvantis.envd", 2, "1999-01-01").with_features({"x"}),
       ""},
      {"no features", core::ProtocolIdentity("quorvantis.envd", 2, ""), ""},
      {"no identity", std::nullopt, "missing envd protocol identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = validate_envd_initialize({.protocol = c.peer, .client_name = "tests"});
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(checked.has_value());
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), EnvdError::invalid_request(c.error));
    EXPECT_EQ(checked.error().display(), c.error);
    if (c.peer) {
      EXPECT_EQ(validate_envd_protocol(*c.peer).error(), checked.error());
    }
  }
}

TEST(EnvdErrors, KindsMatchEnvironmentKindsByName) {
  using environment::EnvironmentError;
  const std::pair<EnvdError, EnvironmentError> cases[] = {
      {EnvdError::invalid_request("a"), EnvironmentError::invalid_request("a")},
      {EnvdError::access_denied("b"), EnvironmentError::access_denied("b")},
      {EnvdError::not_found("c"), EnvironmentError::not_found("c")},
      {EnvdError::unsupported("d"), EnvironmentError::unsupported("d")},
      {EnvdError::provider_failed("e"), EnvironmentError::provider_failed("e")},
  };
  for (const auto& [envd, env] : cases) {
    EXPECT_EQ(envd.to_environment(), env);
    EXPECT_EQ(EnvdError(envd).to_environment(), env);
    EXPECT_EQ(EnvdError::from_environment(env), envd);
    EXPECT_EQ(envd.display(), envd.message());
  }
}

}  // namespace
}  // namespace quorvantis::envd
