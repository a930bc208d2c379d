#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test hooks of the in-memory replay log: a body run inside its locked section.

#include <functional>

#include "quorvantis/stream/in_memory_replay_log.hpp"

namespace quorvantis::stream {

struct InMemoryReplayLogTesting {
  // For tests of what an exception escaping the locked section leaves behind.
  static void run_locked(InMemoryReplayEventLog& log, const std::function<void()>& body) {
    log.run_locked(body);
  }
};

}  // namespace quorvantis::stream
