#pragma once
// The fixed facts of the Codex OAuth provider that no configuration supplies: its issuer, the
// public client id of the Codex application, the backend's base URL and the keys of the two
// namespaced claims in its id tokens. Tests use their own values through the profile.

#include <string_view>

namespace quorvantis::oauth {

inline constexpr std::string_view kCodexProviderName = "codex";
inline constexpr std::string_view kCodexIssuer = "https://auth.openai.com";
inline constexpr std::string_view kCodexClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
inline constexpr std::string_view kCodexBaseUrl = "https://chatgpt.com/backend-api/codex";
inline constexpr std::string_view kCodexProfileClaim = "https://api.openai.com/profile";
inline constexpr std::string_view kCodexAuthClaim = "https://api.openai.com/auth";

}  // namespace quorvantis::oauth
