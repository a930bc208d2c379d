#pragma once
// The process-wide switch in front of every path that would contact a model provider. It starts on;
// tests turn it off to prove that nothing leaves the process.

#include <atomic>

namespace quorvantis::model::guard {

// Every provider-bound send reads it first and fails with "real model request blocked" when off.
extern std::atomic<bool> ALLOW_REAL_MODEL_REQUESTS;

}  // namespace quorvantis::model::guard
