#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Helpers shared by the environment tests.

#include <string>
#include <vector>

#include "quorvantis/environment/types.hpp"

namespace quorvantis::environment::testing {

// The paths of glob matches, in their order.
inline std::vector<std::string> paths_of(const std::vector<FileGlobMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.path);
  return out;
}

}  // namespace quorvantis::environment::testing
