#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Helpers of the composite provider's tests: scripted children and mounts in one line.

#include <memory>
#include <string>

#include "quorvantis/environment/composite_provider.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::environment::testing {

inline std::shared_ptr<ScriptedEnvironmentProvider> scripted(std::string id, ScriptedEnvironmentProvider::Script script = {}) {
  return std::make_shared<ScriptedEnvironmentProvider>(std::move(id), std::move(script));
}

inline EnvironmentMount mount(std::string id, std::shared_ptr<EnvironmentProvider> provider,
                              EnvironmentMountMode mode = EnvironmentMountMode::read_write, bool is_default = false,
                              bool for_shell = false) {
  auto m = EnvironmentMount::create(std::move(id), std::move(provider)).value();
  m.mode = mode;
  m.is_default = is_default;
  m.default_for_shell = for_shell;
  return m;
}

}  // namespace quorvantis::environment::testing
