#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test hooks of the in-memory provider: another policy, and a collection poisoned.

#include <string>
#include <utility>

#include "quorvantis/base/poisonable_mutex_testing.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace quorvantis::environment {

struct VirtualProviderTesting {
  // A provider under another policy (tests of the command gate; builders keep the fixed one).
  static VirtualEnvironmentProvider create_with_policy(std::string id, EnvironmentPolicy policy) {
    auto p = VirtualEnvironmentProvider::create(std::move(id));
    p.policy_ = std::move(policy);
    return p;
  }

  enum class Collection { text_files, byte_files, directories, shell_outputs, processes, resources };
  // Fails a task while it holds the collection's mutex.
  static void poison(const VirtualEnvironmentProvider& p, Collection collection) {
    switch (collection) {
      case Collection::text_files: base::testing::poison(*p.text_files); break;
      case Collection::byte_files: base::testing::poison(*p.byte_files); break;
      case Collection::directories: base::testing::poison(*p.directories); break;
      case Collection::shell_outputs: base::testing::poison(*p.shell_outputs); break;
      case Collection::processes: base::testing::poison(*p.processes); break;
      case Collection::resources: base::testing::poison(*p.resources); break;
    }
  }
};

}  // namespace quorvantis::environment
