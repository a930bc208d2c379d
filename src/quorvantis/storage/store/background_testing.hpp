#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Fixtures of the background-subagent tests: a parent session with its run, attempts accepted at
// fixed times, their terminal outcomes, and direct writes of attempt rows the operations would
// refuse to write (legacy and damaged rows, states reached by other paths).

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quorvantis/session/background.hpp"
#include "quorvantis/storage/rows/background_records.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage::testing {

using Execution = session::DurableBackgroundSubagentExecutionStatus;
using Delivery = session::DurableBackgroundSubagentDeliveryStatus;
using Retention = session::DurableBackgroundSubagentRetentionStatus;

inline constexpr auto kOwnerLease = std::chrono::seconds(60);
inline constexpr auto kRetention = std::chrono::hours(24);

// Saves an active session with one run (the parent of the attempts).
inline void seed_parent(SqliteSessionStore& store, const std::string& session_id = "s1",
                        const std::string& run_id = "r1") {
  ASSERT_TRUE(await(store.save_session(session_at(session_id))).has_value());
  ASSERT_TRUE(await(store.append_run(run_at(session_id, run_id))).has_value());
}

// A fresh acceptance at `t` owned by host-a, generation 1, for one minute.
inline session::BackgroundSubagentRecord acceptance(const std::string& attempt_id,
                                                    const std::string& agent_id = "agent-1",
                                                    base::Timestamp t = at(1000),
                                                    const std::string& session_id = "s1") {
  session::BackgroundSubagentRecord record;
  record.attempt_id = attempt_id;
  record.agent_id = agent_id;
  record.subagent_name = "researcher";
  record.namespace_id = "local";
  record.parent_session_id = session_id;
  record.parent_run_id = "r1";
  record.profile = "default";
  record.owner_lease = {.host_instance_id = "host-a", .fencing_generation = 1, .heartbeat_at = t,
                        .lease_expires_at = t + kOwnerLease};
  record.accepted_at = t;
  record.updated_at = t;
  return record;
}

// `record` moved to `status` at `t`.
inline session::BackgroundSubagentRecord advanced(session::BackgroundSubagentRecord record, Execution status,
                                                  base::Timestamp t) {
  record.execution_status = status;
  record.updated_at = t;
  return record;
}

// The terminal outcome of `record` at `t`, its result inline and retained for a day.
inline session::BackgroundSubagentRecord finished(session::BackgroundSubagentRecord record, base::Timestamp t,
                                                  Execution status = Execution::completed,
                                                  const std::string& content = "the answer") {
  record.execution_status = status;
  session::DurableBackgroundSubagentResultRef result;
  if (status == Execution::completed) {
    result.content = content;
    result.digest = session::background_subagent_result_digest(content, std::nullopt);
  } else {
    result.error = content;
    result.digest = session::background_subagent_result_digest(std::nullopt, content);
    if (status == Execution::failed) record.failure_category = "tool_error";
  }
  result.size_bytes = content.size();
  record.result_ref = std::move(result);
  record.retention_status = Retention::inline_;
  record.retention_expires_at = t + kRetention;
  record.terminal_at = t;
  record.updated_at = t;
  return record;
}

// A run of session s1 in `status` (its terminal error set when it failed).
inline void seed_run(const SqliteSessionStore& store, const std::string& run_id, session::DurableRunStatus status,
                     const std::string& session_id = "s1") {
  auto run = run_at(session_id, run_id);
  run.status = status;
  if (status == session::DurableRunStatus::failed) run.terminal_error = session::RunTerminalError{"boom", "it broke"};
  auto guard = store.lock();
  ASSERT_TRUE(guard.has_value());
  auto allocated = records::allocate_or_reuse_run_sequence(**guard, run);
  ASSERT_TRUE(allocated.has_value());
  ASSERT_TRUE(records::save_run_record(**guard, run).has_value());
}

// The session's admission row: a lease of `run_id` until `expires_at`.
inline void seed_admission(const SqliteSessionStore& store, const std::string& run_id, base::Timestamp expires_at,
                           const std::string& session_id = "s1") {
  session::RunAdmissionLease lease{.target = {.namespace_id = "local", .session_id = session_id, .run_id = run_id},
                                   .admission_id = "adm-" + run_id,
                                   .host_instance_id = "host-a",
                                   .fencing_generation = 1,
                                   .lease_expires_at = expires_at,
                                   .heartbeat_at = at(1000),
                                   .command_fingerprint = "fp",
                                   .idempotency_key = "key-" + run_id};
  auto guard = store.lock();
  ASSERT_TRUE(guard.has_value());
  auto changed = (*guard)->execute(
      "INSERT OR REPLACE INTO run_admissions (namespace_id, session_id, run_id, generation, host_instance_id, "
      "lease_expires_at, record) VALUES ('local', ?1, ?2, 1, 'host-a', ?3, ?4)",
      std::string_view(session_id), std::string_view(run_id), format_column_time(expires_at),
      sqlite::serialize_json_record(lease).value());
  ASSERT_TRUE(changed.has_value());
}

// Accepts the attempt (at 1000, as the store's clock reads) and moves it to running at 1002.
inline session::BackgroundSubagentRecord start_attempt(SqliteSessionStore& store, const std::string& attempt_id,
                                                       const std::string& agent_id = "agent-1") {
  const auto record = acceptance(attempt_id, agent_id);
  EXPECT_TRUE(await(store.record_background_subagent_acceptance(record)).has_value());
  const auto starting = advanced(record, Execution::starting, at(1001));
  EXPECT_TRUE(await(store.update_background_subagent_execution(starting)).has_value());
  const auto running = advanced(starting, Execution::running, at(1002));
  EXPECT_TRUE(await(store.update_background_subagent_execution(running)).has_value());
  return running;
}

// A started attempt committed as `status` at `t`; the record as stored.
inline session::BackgroundSubagentRecord finish_attempt(SqliteSessionStore& store, const std::string& attempt_id,
                                                        const std::string& agent_id = "agent-1",
                                                        base::Timestamp t = at(1010),
                                                        Execution status = Execution::completed) {
  const auto done = finished(start_attempt(store, attempt_id, agent_id), t, status);
  auto stored = await(store.record_background_subagent_terminal(done));
  EXPECT_TRUE(stored.has_value()) << stored.error().display();
  return stored.value_or(done);
}

// An artifact of `content` for the attempt, in namespace "local", made at 1000.
inline session::BackgroundSubagentArtifact artifact_of(const std::string& ref, const std::string& attempt_id,
                                                      const std::string& content,
                                                      base::Timestamp expires_at = at(90000)) {
  return {.artifact_ref = ref,
          .namespace_id = "local",
          .attempt_id = attempt_id,
          .content = content,
          .digest = session::background_subagent_result_digest(content, std::nullopt),
          .size_bytes = content.size(),
          .created_at = at(1000),
          .expires_at = expires_at};
}

// `record` (running) completed at `t` with its result kept in `artifact`.
inline session::BackgroundSubagentRecord finished_as_artifact(const session::BackgroundSubagentRecord& record,
                                                              const session::BackgroundSubagentArtifact& artifact,
                                                              base::Timestamp t) {
  auto done = finished(record, t);
  done.result_ref = session::DurableBackgroundSubagentResultRef{
      .artifact_ref = artifact.artifact_ref, .digest = artifact.digest, .size_bytes = artifact.size_bytes};
  done.retention_status = Retention::artifact;
  done.retention_expires_at = artifact.expires_at;
  return done;
}

// Writes `record` over its row (or as a new row) without any check.
inline void write_attempt(const SqliteSessionStore& store, const session::BackgroundSubagentRecord& record,
                          bool insert = false) {
  auto guard = store.lock();
  ASSERT_TRUE(guard.has_value());
  auto saved = background::save_background_record(**guard, record, insert);
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
}

}  // namespace quorvantis::storage::testing
