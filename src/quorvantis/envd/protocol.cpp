#include "quorvantis/envd/protocol.hpp"

#include <string>

namespace quorvantis::envd {

inline constexpr std::string_view kMissingEnvdIdentityMessage = "missing envd protocol identity";

core::ProtocolIdentity envd_protocol_identity() {
  return core::ProtocolIdentity(std::string(kEnvdProtocolName), kEnvdProtocolMajor,
                                std::string(kEnvdProtocolRevision))
      .with_features({"environment.lifecycle", "files", "commands", "processes"});
}

EnvdResult<void> validate_envd_protocol(const core::ProtocolIdentity& peer) {
  if (auto checked = peer.validate(kEnvdProtocolName, kEnvdProtocolMajor); !checked) {
    return std::unexpected(EnvdError::invalid_request(checked.error().display()));
  }
  return {};
}

EnvdResult<void> validate_envd_initialize(const request::InitializeEnvdRequest& request) {
  if (!request.protocol) return std::unexpected(EnvdError::invalid_request(std::string(kMissingEnvdIdentityMessage)));
  return validate_envd_protocol(*request.protocol);
}

}  // namespace quorvantis::envd
