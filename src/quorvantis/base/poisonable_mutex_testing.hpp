#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test helpers of the poisonable mutex: one poisoned as a failed task leaves it.

#include "quorvantis/base/poisonable_mutex.hpp"

namespace quorvantis::base::testing {

// Fails a task while it holds the cell's mutex, which poisons it.
template <class T>
void poison(PoisonableMutex<T>& cell) {
  struct Failed {};
  try {
    auto guard = cell.lock();
    throw Failed{};
  } catch (const Failed&) {
  }
}

}  // namespace quorvantis::base::testing
