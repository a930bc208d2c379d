#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test helpers of the run locks: a lock let go of as a killed process lets go of it.

#include <unistd.h>

#include "quorvantis/storage/transactions/run_locks.hpp"

namespace quorvantis::storage {

struct RunLocksTesting {
  // The kernel's part of a process's death: the lock is dropped, its file is left where it is.
  static void die(RunLock& lock) {
    ::close(lock.descriptor_);
    lock.descriptor_ = -1;
  }
  static int descriptor(const RunLock& lock) { return lock.descriptor_; }
};

}  // namespace quorvantis::storage
