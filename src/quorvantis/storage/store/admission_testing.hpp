#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Fixtures of the admission, finalization and fenced-write tests: the control fixture's session,
// runs and claims, plus admission commands with fixed expiries and admissions made through the store.

#include <string>

#include <gtest/gtest.h>

#include "quorvantis/storage/store/control_testing.hpp"

namespace quorvantis::storage::testing {

inline constexpr const char* kNamespace = kControlNamespace;

// A lease of the command's defaults lasts until at(1060); the clocks start at at(1000).
inline base::Timestamp lease_end() { return at(1060); }

// Session "s1" exists from the start.
struct Coordination : ControlFixture {
  session::AcquireRunAdmission command(const std::string& session_id, const std::string& run_id,
                                       const std::string& admission_id = "a1") {
    return session::AcquireRunAdmission{.run = run_at(session_id, run_id),
                                        .namespace_id = kNamespace,
                                        .host_instance_id = "host-1",
                                        .admission_id = admission_id,
                                        .idempotency_key = "key-" + run_id,
                                        .command_fingerprint = "fp-" + run_id,
                                        .lease_expires_at = lease_end()};
  }
  session::RunAdmissionReceipt admit(session::AcquireRunAdmission command) {
    auto receipt = await(first.acquire_run_admission(std::move(command)));
    EXPECT_TRUE(receipt.has_value()) << (receipt ? "" : receipt.error().display());
    return receipt.value_or(session::RunAdmissionReceipt{});
  }
  session::SessionRecord session(const std::string& session_id) {
    return await(first.load_session(core::SessionId(session_id))).value();
  }
};

}  // namespace quorvantis::storage::testing
