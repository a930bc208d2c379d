#pragma once
// The envd protocol identity and the two checks made on it: the client's on a service's answer to
// `initialize`, and the service's on an `initialize` request.

#include <cstdint>
#include <string_view>

#include "quorvantis/core/protocol.hpp"
#include "quorvantis/envd/error.hpp"
#include "quorvantis/envd/request.hpp"

namespace quorvantis::envd {

inline constexpr std::string_view kEnvdProtocolName = "quorvantis.envd";
inline constexpr std::uint32_t kEnvdProtocolMajor = 2;
inline constexpr std::string_view kEnvdProtocolRevision = "2026-07-23";

// "quorvantis.envd", major 2, this revision, with the lifecycle, files, commands and processes
// features.
core::ProtocolIdentity envd_protocol_identity();

// The peer's name, then its major version; revision and features are not compared. A failure is
// `invalid_request` with the identity check's text.
EnvdResult<void> validate_envd_protocol(const core::ProtocolIdentity& peer);

// A request without an identity fails before anything else is checked.
EnvdResult<void> validate_envd_initialize(const request::InitializeEnvdRequest& request);

}  // namespace quorvantis::envd
