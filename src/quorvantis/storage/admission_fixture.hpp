#pragma once
// Fixtures of the admission, control and resume-claim tests: sessions of one namespace on two hosts,
// runs in a given status, seeded resume claims and admission commands with fixed expiries.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quorvantis/session/claim.hpp"
#include "quorvantis/storage/codec.hpp"
#include "quorvantis/storage/column_time.hpp"
#include "quorvantis/storage/coordination_fixture.hpp"

namespace quorvantis::storage::testing {

inline constexpr const char* kNamespace = "ns";

// A lease of the command's defaults lasts until at(1060); the clocks start at at(1000).
inline base::Timestamp lease_end() { return at(1060); }

struct Coordination : TwoHosts {
  void add_session(const std::string& session_id) {
    auto session = session_at(session_id);
    session.namespace_id = kNamespace;
    ASSERT_TRUE(await(first.save_session(session)).has_value());
  }

  // A run stored directly (unfenced), in `status`; terminal statuses carry a valid outcome.
  session::RunRecord add_run(const std::string& session_id, const std::string& run_id, session::DurableRunStatus status,
                             std::optional<std::string> restore_from = std::nullopt) {
    auto run = run_at(session_id, run_id);
    run.status = status;
    if (status == session::DurableRunStatus::failed) run.terminal_error = session::RunTerminalError{"code", "boom"};
    if (restore_from) run.restore_from_run_id = core::RunId(*restore_from);
    auto stored = first.append_run_allocated(run);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().display());
    return stored.value_or(run);
  }

  void seed_claim(const std::string& session_id, const std::string& run_id, const std::string& claim_id,
                  session::HitlResumeClaimState state) {
    const session::HitlResumeClaim claim{.claim_id = claim_id,
                                         .session_id = core::SessionId(session_id),
                                         .run_id = core::RunId(run_id),
                                         .state = state,
                                         .created_at = at(10)};
    execute(
        "INSERT INTO hitl_resume_claims (session_id, run_id, claim_id, record, created_at) VALUES (?1, ?2, ?3, "
        "?4, ?5)",
        session_id, run_id, claim_id, sqlite::serialize_json_record(claim).value(),
        format_column_time(claim.created_at));
  }
  // The stored claim's state, or "<none>".
  std::string claim_state(const std::string& session_id, const std::string& run_id) {
    return text(
        "SELECT json_extract(record, '$.payload.state') FROM hitl_resume_claims WHERE session_id = ?1 AND "
        "run_id = ?2",
        session_id, run_id);
  }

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
  session::RunRecord run(const std::string& session_id, const std::string& run_id) {
    return await(first.load_run(core::SessionId(session_id), core::RunId(run_id))).value();
  }
  session::SessionRecord session(const std::string& session_id) {
    return await(first.load_session(core::SessionId(session_id))).value();
  }
};

}  // namespace quorvantis::storage::testing
