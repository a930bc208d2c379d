#pragma once
// Reading account facts from an OpenID id token. The signature is not checked: the tokens read
// here come straight from the provider's token endpoint over TLS.

#include <expected>
#include <string>
#include <string_view>

#include "quorvantis/base/json.hpp"
#include "quorvantis/oauth/codex_constants.hpp"
#include "quorvantis/oauth/error.hpp"
#include "quorvantis/oauth/records.hpp"

namespace quorvantis::oauth {

inline constexpr std::string_view kInvalidJwtFormat = "invalid JWT format";
inline constexpr std::string_view kJwtPayloadNotObject = "JWT payload is not an object";

// The keys of the provider's namespaced profile and auth claims; an empty key reads no claim.
struct ClaimKeys {
  std::string profile = CodexDeployment::from_environment().profile_claim;
  std::string auth = CodexDeployment::from_environment().auth_claim;
};

// The claims object of a JWT (three base64url segments), unverified.
std::expected<base::Json, OAuthError> decode_jwt_payload(std::string_view token);

std::expected<OAuthAccount, OAuthError> account_from_id_token(std::string_view id_token,
                                                             const ClaimKeys& keys = ClaimKeys());

}  // namespace quorvantis::oauth
