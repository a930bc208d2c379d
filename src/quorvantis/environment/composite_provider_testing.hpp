#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test hooks of the composite provider: its registries written or poisoned directly.

#include <string>
#include <utility>

#include "quorvantis/base/poisonable_mutex_testing.hpp"
#include "quorvantis/environment/composite_provider.hpp"

namespace quorvantis::environment {

struct CompositeProviderTesting {
  // Writes the scratch registry directly (tests of the routing rules).
  static EnvironmentResult<void> register_scratch_route(const CompositeEnvironmentProvider& c,
                                                        ScratchRoute route) {
    auto routes = lock_or_poisoned(*c.scratch_routes_);
    if (!routes) return fail(std::move(routes.error()));
    const std::string key = route.mount_id;
    (**routes)[key] = std::move(route);
    return {};
  }

  enum class Registry { processes, scratch };
  // Fails a task while it holds the registry's mutex.
  static void poison(const CompositeEnvironmentProvider& c, Registry registry) {
    if (registry == Registry::processes) {
      base::testing::poison(*c.process_routes_);
    } else {
      base::testing::poison(*c.scratch_routes_);
    }
  }
};

}  // namespace quorvantis::environment
