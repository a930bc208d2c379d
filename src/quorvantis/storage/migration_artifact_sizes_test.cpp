// The artifact-size migration on a file the previous schema wrote: sessions, runs, an admission,
// attempts and artifacts stored as before it, then opened by this store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvantis/storage/background_fixture.hpp"
#include "quorvantis/storage/background_records.hpp"
#include "quorvantis/storage/codec.hpp"
#include "quorvantis/storage/column_time.hpp"
#include "quorvantis/storage/management.hpp"
#include "quorvantis/storage/migration_fixture.hpp"
#include "quorvantis/storage/session_records.hpp"

namespace quorvantis::storage {
namespace {

using session::BackgroundArtifactQuota;
using session::BackgroundSubagentArtifact;
using namespace testing;

constexpr std::size_t kBeforeArtifactSizes = kMigrationCount - 1;

BackgroundSubagentArtifact sized_artifact(const std::string& attempt_id, std::size_t bytes) {
  return artifact_of("art-" + attempt_id, attempt_id, std::string(bytes, 'a'));
}

// Every row of every table but the migration bookkeeping and the size table, as the sqlite3 tool
// prints them.
std::string every_row(const std::string& path) {
  std::string rows;
  const auto tables = sqlite3_tool(
      path, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT IN ('quorvantis_schema_migrations', "
            "'background_subagent_artifact_sizes') ORDER BY name;");
  std::size_t start = 0;
  for (auto end = tables.find('\n'); end != std::string::npos; start = end + 1, end = tables.find('\n', start)) {
    const auto table = tables.substr(start, end - start);
    rows += table + ":\n" + sqlite3_tool(path, "SELECT * FROM " + table + " ORDER BY rowid;");
  }
  return rows;
}

// Writes what the previous schema held, through the record functions and the artifact insert the
// store used before the size column.
void write_previous_rows(const std::string& path) {
  auto connection = open_file(path);
  ASSERT_TRUE(connection.execute_batch("BEGIN IMMEDIATE"));
  auto parent = session_at("s1");
  parent.namespace_id = "local";
  ASSERT_TRUE(records::save_session_record(connection, parent));
  const base::ManualClock clock(at(1000));
  auto admitted = management::acquire_run_admission_in_transaction(
      connection, clock,
      {.run = run_at("s1", "r1"),
       .namespace_id = "local",
       .host_instance_id = "host-a",
       .admission_id = "adm-r1",
       .idempotency_key = "key-r1",
       .command_fingerprint = "fp",
       .lease_expires_at = at(5000)});
  ASSERT_TRUE(admitted.has_value()) << admitted.error().display();
  for (const auto& [attempt_id, bytes] : {std::pair{"a1", 30}, std::pair{"a2", 40}}) {
    const auto artifact = sized_artifact(attempt_id, bytes);
    const auto done = finished_as_artifact(acceptance(attempt_id), artifact, at(1005));
    ASSERT_TRUE(background::save_background_record(connection, done, true));
    ASSERT_TRUE(connection.execute(
        "INSERT INTO background_subagent_artifacts (artifact_ref, namespace_id, attempt_id, expires_at, artifact) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        std::string_view(artifact.artifact_ref), std::string_view(artifact.namespace_id),
        std::string_view(artifact.attempt_id), format_column_time(artifact.expires_at),
        sqlite::serialize_json_record(artifact).value()));
  }
  ASSERT_TRUE(connection.execute_batch("COMMIT"));
}

TEST(ArtifactSizeMigration, KeepsEveryRowOfAnOlderFileAndCountsItsArtifacts) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  ASSERT_TRUE(migrate_to(path, kBeforeArtifactSizes).has_value());
  write_previous_rows(path);
  const auto before = every_row(path);
  ASSERT_NE(before.find("adm-r1"), std::string::npos);

  auto clock = std::make_shared<base::ManualClock>(at(1010));
  auto store = SqliteSessionStore::open(path, clock).value();
  EXPECT_EQ(every_row(path), before);
  const auto expiry = format_column_time(at(90000));
  EXPECT_EQ(sqlite3_tool(path, "SELECT artifact_ref, namespace_id, expires_at, size_bytes "
                               "FROM background_subagent_artifact_sizes ORDER BY 1;"),
            "art-a1|local|" + expiry + "|30\nart-a2|local|" + expiry + "|40\n");
  EXPECT_EQ(sqlite3_tool(path, "PRAGMA integrity_check;"), "ok\n");

  // The rows read back through the store, and the admission still fences its run.
  EXPECT_EQ(await(store.load_session(core::SessionId("s1"))).value().active_run_id, core::RunId("r1"));
  EXPECT_EQ(await(store.load_background_subagent_artifact("art-a2")).value(), sized_artifact("a2", 40));
  const auto lease = await(store.load_run_admission({.namespace_id = "local", .session_id = "s1"})).value();
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(await(store.heartbeat_run_admission(*lease, at(6000))).has_value());

  // The 70 bytes stored before count toward the namespace quota.
  const auto artifact = sized_artifact("a3", 30);
  const auto done = finished_as_artifact(start_attempt(store, "a3", "agent-3"), artifact, at(1005));
  const auto commit = [&](std::uint64_t retained) {
    return outcome(await(store.commit_background_subagent_terminal(
        {.record = done, .artifact = artifact, .quota = BackgroundArtifactQuota{30, retained}})));
  };
  EXPECT_EQ(commit(99), "session quota exceeded: background-subagent artifact exceeds host retention quota");
  EXPECT_EQ(commit(100), "ok");
  EXPECT_EQ(sqlite3_tool(path, "SELECT size_bytes FROM background_subagent_artifact_sizes "
                               "WHERE artifact_ref = 'art-a3';"),
            "30\n");
}

}  // namespace
}  // namespace quorvantis::storage
