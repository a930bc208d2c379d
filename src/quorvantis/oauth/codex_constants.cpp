#include "quorvantis/oauth/codex_constants.hpp"

#include <cstdlib>

namespace quorvantis::oauth {
namespace {

std::string setting(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

}  // namespace

CodexDeployment CodexDeployment::from_environment() {
  return {.issuer = setting(kCodexIssuerVariable),
          .client_id = setting(kCodexClientIdVariable),
          .base_url = setting(kCodexBaseUrlVariable),
          .profile_claim = setting(kCodexProfileClaimVariable),
          .auth_claim = setting(kCodexAuthClaimVariable)};
}

}  // namespace quorvantis::oauth
