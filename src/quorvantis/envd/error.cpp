#include "quorvantis/envd/error.hpp"

namespace quorvantis::envd {

namespace {

using EnvironmentKind = environment::EnvironmentError::Kind;

// The two enumerations list their kinds in different orders, so each is named here.
EnvironmentKind environment_kind_of(EnvdError::Kind kind) {
  switch (kind) {
    case EnvdError::Kind::invalid_request:
      return EnvironmentKind::invalid_request;
    case EnvdError::Kind::access_denied:
      return EnvironmentKind::access_denied;
    case EnvdError::Kind::not_found:
      return EnvironmentKind::not_found;
    case EnvdError::Kind::unsupported:
      return EnvironmentKind::unsupported;
    case EnvdError::Kind::provider_failed:
      return EnvironmentKind::provider_failed;
  }
  return EnvironmentKind::provider_failed;
}

EnvdError::Kind envd_kind_of(EnvironmentKind kind) {
  switch (kind) {
    case EnvironmentKind::invalid_request:
      return EnvdError::Kind::invalid_request;
    case EnvironmentKind::access_denied:
      return EnvdError::Kind::access_denied;
    case EnvironmentKind::not_found:
      return EnvdError::Kind::not_found;
    case EnvironmentKind::unsupported:
      return EnvdError::Kind::unsupported;
    case EnvironmentKind::provider_failed:
      return EnvdError::Kind::provider_failed;
  }
  return EnvdError::Kind::provider_failed;
}

}  // namespace

EnvdError EnvdError::from_environment(const environment::EnvironmentError& error) {
  return {envd_kind_of(error.kind()), error.message()};
}

environment::EnvironmentError EnvdError::to_environment() const& { return {environment_kind_of(kind_), message_}; }

environment::EnvironmentError EnvdError::to_environment() && {
  return {environment_kind_of(kind_), std::move(message_)};
}

}  // namespace quorvantis::envd
