#include "quorvantis/environment/policy.hpp"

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

}  // namespace quorvantis::environment
