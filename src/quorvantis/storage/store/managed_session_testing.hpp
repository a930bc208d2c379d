#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Fixtures of the managed-session tests: the commands with fixed keys and fingerprints, and direct
// writes of what would otherwise own a session (admission rows, background attempts).

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quorvantis/session/run_control.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage::testing {

// A command on session s1 based on `expected_revision`, changing nothing yet.
inline session::UpdateManagedSession change(std::uint64_t expected_revision, const std::string& key = "k-update") {
  return {.session_id = core::SessionId("s1"), .idempotency_key = key, .expected_revision = expected_revision};
}

struct ManagedFixture : StoreFixture {
  session::StoreResult<session::SessionRecord> create(session::SessionRecord record,
                                                      const std::string& key = "k-create",
                                                      const std::string& fingerprint = "fp-create") {
    return await(store.create_session_idempotent(std::move(record), key, fingerprint));
  }
  session::StoreResult<session::SessionRecord> update(session::UpdateManagedSession command,
                                                      const std::string& fingerprint = "fp-update") {
    return await(store.update_managed_session(std::move(command), fingerprint));
  }
  session::StoreResult<session::SessionRecord> fence(std::uint64_t revision, const std::string& key = "k-delete",
                                                     const std::string& fingerprint = "fp-delete",
                                                     const std::string& session_id = "s1") {
    return await(store.acquire_session_deletion_fence(core::SessionId(session_id), revision, "fence-1", "ops", key,
                                                      fingerprint));
  }
  session::StoreResult<session::SessionRecord> tombstone(const std::string& fence_id = "fence-1",
                                                         const std::string& session_id = "s1") {
    return await(store.tombstone_session(core::SessionId(session_id), fence_id));
  }
  session::StoreResult<std::optional<session::SessionRecord>> receipt(const std::string& key,
                                                                      const std::string& fingerprint,
                                                                      const std::string& namespace_id = "local") {
    return await(store.load_session_mutation_receipt(namespace_id, key, fingerprint));
  }
  session::StoreResult<session::SessionContinuationFence> continuation(const std::string& namespace_id = "local",
                                                                       const std::string& session_id = "s1") {
    return await(store.session_continuation_fence(namespace_id, core::SessionId(session_id)));
  }
  session::SessionRecord load(const std::string& session_id = "s1") {
    return await(store.load_session(core::SessionId(session_id))).value();
  }

  // A finished run of s1 that background attempts can name as their parent.
  void seed_finished_run(const std::string& run_id = "r0") {
    ASSERT_TRUE(await(store.append_run(run_at("s1", run_id))).has_value());
    ASSERT_TRUE(await(store.update_run_status(core::SessionId("s1"), core::RunId(run_id),
                                              session::DurableRunStatus::completed, std::nullopt))
                    .has_value());
  }
  // A background attempt of s1 under run r0 in `status`, its owner lease ending at `lease_expires_at`.
  void seed_attempt(const std::string& status, base::Timestamp lease_expires_at) {
    execute(
        "INSERT INTO background_subagent_records (attempt_id, namespace_id, parent_session_id, parent_run_id, "
        "agent_id, execution_status, delivery_status, retention_status, owner_host_instance_id, owner_generation, "
        "owner_heartbeat_at, owner_lease_expires_at, record, accepted_at, updated_at) VALUES ('a1', 'local', 's1', "
        "'r0', 'agent-1', ?1, 'pending', 'retained', 'host-a', 1, ?2, ?3, '{}', ?2, ?2)",
        std::string_view(status), std::string_view(format_column_time(at(0))),
        std::string_view(format_column_time(lease_expires_at)));
  }
  // The admission row of a run of s1 whose lease ends at `lease_expires_at`, as an admission
  // leaves it until finalized or swept.
  void seed_admission(base::Timestamp lease_expires_at) {
    session::RunAdmissionLease lease{.target = {.namespace_id = "local", .session_id = "s1", .run_id = "r9"},
                                     .admission_id = "adm-1",
                                     .host_instance_id = "host-a",
                                     .fencing_generation = 1,
                                     .lease_expires_at = lease_expires_at,
                                     .heartbeat_at = at(0)};
    const auto record = sqlite::serialize_json_record(lease).value();
    execute(
        "INSERT INTO run_admissions (namespace_id, session_id, run_id, generation, host_instance_id, "
        "lease_expires_at, record) VALUES ('local', 's1', 'r9', 1, 'host-a', ?1, ?2)",
        std::string_view(format_column_time(lease_expires_at)), std::string_view(record));
  }
};

}  // namespace quorvantis::storage::testing
