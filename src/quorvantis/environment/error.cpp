#include "quorvantis/environment/error.hpp"

#include <fmt/format.h>

namespace quorvantis::environment {

namespace {
constexpr std::string_view prefix(EnvironmentError::Kind kind) {
  switch (kind) {
    case EnvironmentError::Kind::access_denied:
      return "environment access denied: ";
    case EnvironmentError::Kind::not_found:
      return "environment resource not found: ";
    case EnvironmentError::Kind::invalid_request:
      return "invalid environment request: ";
    case EnvironmentError::Kind::unsupported:
      return "unsupported environment operation: ";
    case EnvironmentError::Kind::provider_failed:
      return "environment provider failed: ";
  }
  return "environment provider failed: ";
}
}  // namespace

EnvironmentError EnvironmentError::unsupported_by(std::string_view provider_id, std::string_view facility) {
  return unsupported(fmt::format("provider {} does not support {}", provider_id, facility));
}

std::string EnvironmentError::display() const {
  std::string out(prefix(kind_));
  out += message_;
  return out;
}

}  // namespace quorvantis::environment
