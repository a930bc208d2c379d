#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test hooks of the in-process service: its counter set, its journal's lists reached (to poison them).

#include <cstdint>

#include "quorvantis/envd/local_envd.hpp"

namespace quorvantis::envd {

struct LocalEnvdTesting {
  static void set_state_version(LocalEnvd& service, std::uint64_t value) {
    service.state_version_->store(value);
  }
  static LocalEnvd::OperationList& operations(LocalEnvd& service) { return *service.operations_; }
  static LocalEnvd::EffectList& effects(LocalEnvd& service) { return *service.effects_; }
};

}  // namespace quorvantis::envd
