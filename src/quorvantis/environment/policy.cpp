#include "quorvantis/environment/policy.hpp"

#include <algorithm>

namespace quorvantis::environment {

bool FilePolicy::permits(std::string_view p, AccessMode mode) const {
  if (mode == AccessMode::read ? !allow_read : !allow_write) return false;
  if (allowed_paths.empty()) return true;
  for (const auto& entry : allowed_paths) {
    if (p == entry) return true;
    if (p.size() > entry.size() && p.starts_with(entry) && p[entry.size()] == '/') return true;
  }
  return false;
}

EnvironmentResult<void> ShellPolicy::gate_shell(std::string_view command) const {
  if (!allow_shell || !allowed_programs.empty()) {
    return std::unexpected(EnvironmentError::access_denied(std::string(command)));
  }
  return {};
}

EnvironmentResult<void> ShellPolicy::gate_program(const ProgramCommand& command) const {
  if (!allow_shell) return std::unexpected(EnvironmentError::access_denied(command.display_command()));
  if (allowed_programs.empty()) return {};
  if (std::find(allowed_programs.begin(), allowed_programs.end(), command.program) == allowed_programs.end()) {
    return std::unexpected(EnvironmentError::access_denied(command.display_command()));
  }
  if (!command.environment.empty()) {
    return std::unexpected(
        EnvironmentError::invalid_request("environment overrides are not allowed for allowlisted direct programs"));
  }
  return {};
}

}  // namespace quorvantis::environment
