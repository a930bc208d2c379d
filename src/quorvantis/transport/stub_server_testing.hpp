#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// The test fixture over the shared loopback stub; apart from the stub itself, which the benches use
// too without the test framework.

#include <gtest/gtest.h>

#include "quorvantis/transport/http_stub_testing.hpp"

namespace quorvantis::transport::testing {

// Base of a suite whose tests share the stub `shared` (one process for the whole binary): each test
// starts from a fresh stub, the scripts and records of earlier tests and earlier repeats forgotten.
template <HttpStub& (*shared)()>
class SharedStubTest : public ::testing::Test {
 protected:
  void SetUp() override { shared().reset(); }
};

}  // namespace quorvantis::transport::testing
