#pragma once
// The Codex OAuth provider's deployment: its issuer, the public client id of the application, the
// backend's base URL and the keys of the two namespaced claims in its id tokens. No value is built
// in: the application supplies them through the environment. Tests use their own values through
// the profile.

#include <string>
#include <string_view>

namespace quorvantis::oauth {

inline constexpr std::string_view kCodexProviderName = "codex";

inline constexpr std::string_view kCodexIssuerVariable = "QUORVANTIS_CODEX_ISSUER";
inline constexpr std::string_view kCodexClientIdVariable = "QUORVANTIS_CODEX_CLIENT_ID";
inline constexpr std::string_view kCodexBaseUrlVariable = "QUORVANTIS_CODEX_BASE_URL";
inline constexpr std::string_view kCodexProfileClaimVariable = "QUORVANTIS_CODEX_PROFILE_CLAIM";
inline constexpr std::string_view kCodexAuthClaimVariable = "QUORVANTIS_CODEX_AUTH_CLAIM";

struct CodexDeployment {
  std::string issuer;
  std::string client_id;
  std::string base_url;
  std::string profile_claim;
  std::string auth_claim;

  // Read from the environment on each call; an unset variable leaves its value empty.
  static CodexDeployment from_environment();
};

}  // namespace quorvantis::oauth
