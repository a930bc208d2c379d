#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Fixtures of the run-control and resume-claim tests: one session of one namespace on two hosts,
// runs stored in a given status, and admission leases and resume claims seeded as rows, so a test
// can put the session's admission in any state it needs.

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "quorvantis/session/claim.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/store/coordination_testing.hpp"

namespace quorvantis::storage::testing {

inline constexpr const char* kControlNamespace = "ns";

struct ControlFixture : TwoHosts {
  ControlFixture() { add_session("s1"); }

  void add_session(const std::string& session_id) {
    auto session = session_at(session_id);
    session.namespace_id = kControlNamespace;
    ASSERT_TRUE(await(first.save_session(session)).has_value());
  }

  // A run stored unfenced, in `status`; a failed run carries a diagnostic.
  session::RunRecord add_run(const std::string& session_id, const std::string& run_id,
                             session::DurableRunStatus status = session::DurableRunStatus::running,
                             std::optional<std::string> restore_from = std::nullopt) {
    auto run = run_at(session_id, run_id);
    run.status = status;
    if (status == session::DurableRunStatus::failed) run.terminal_error = session::RunTerminalError{"code", "boom"};
    if (restore_from) run.restore_from_run_id = core::RunId(*restore_from);
    auto stored = first.append_run_allocated(run);
    EXPECT_TRUE(stored.has_value()) << (stored ? "" : stored.error().display());
    return stored.value_or(run);
  }

  // The session's admission row becomes this lease (until at(1060) unless told otherwise).
  session::RunAdmissionLease seed_lease(const std::string& session_id, const std::string& run_id,
                                        const std::string& admission_id = "a1", std::uint64_t generation = 1,
                                        base::Timestamp expires = at(1060)) {
    session::RunAdmissionLease lease{.target = {kControlNamespace, session_id, run_id},
                                     .admission_id = admission_id,
                                     .host_instance_id = "host-1",
                                     .fencing_generation = generation,
                                     .lease_expires_at = expires,
                                     .heartbeat_at = at(1000),
                                     .command_fingerprint = "fp-" + admission_id,
                                     .idempotency_key = "key-" + admission_id};
    execute("INSERT OR REPLACE INTO run_admissions (namespace_id, session_id, run_id, generation, host_instance_id, "
            "lease_expires_at, record) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            lease.target.namespace_id, session_id, run_id, static_cast<std::int64_t>(generation),
            lease.host_instance_id, format_column_time(expires), sqlite::serialize_json_record(lease).value());
    return lease;
  }

  void seed_claim(const std::string& session_id, const std::string& run_id, const std::string& claim_id,
                  session::HitlResumeClaimState state) {
    const session::HitlResumeClaim claim{.claim_id = claim_id,
                                         .session_id = core::SessionId(session_id),
                                         .run_id = core::RunId(run_id),
                                         .state = state,
                                         .created_at = at(10)};
    execute("INSERT INTO hitl_resume_claims (session_id, run_id, claim_id, record, created_at) VALUES (?1, ?2, ?3, "
            "?4, ?5)",
            session_id, run_id, claim_id, sqlite::serialize_json_record(claim).value(),
            format_column_time(claim.created_at));
  }
  // The stored claim's state, or "<none>".
  std::string claim_state(const std::string& session_id, const std::string& run_id) {
    return text("SELECT json_extract(record, '$.payload.state') FROM hitl_resume_claims WHERE session_id = ?1 AND "
                "run_id = ?2",
                session_id, run_id);
  }

  session::RunRecord run(const std::string& session_id, const std::string& run_id) {
    return await(first.load_run(core::SessionId(session_id), core::RunId(run_id))).value();
  }
};

}  // namespace quorvantis::storage::testing
