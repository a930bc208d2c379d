// A database file this store wrote at an earlier migration list, kept in tests/data/storage, opened
// by the store of today: every row stays as stored and reads back through the store. The file holds
// two sessions, their runs, a finalized and a live admission, and two background attempts, one with
// its result in an artifact. Its builds also applied a 20th migration, since dropped, that added a
// table of artifact sizes: the file still opens, and that table is left as it is. `write_upgrade_rows`
// made it; the disabled test at the end writes such a file at today's migrations (into the path it
// prints) when it is run by name:
//   quorvantis_storage_tests --gtest_also_run_disabled_tests --gtest_filter='UpgradeFixture.*'
// A file made later is not the one of an upgrade: commit a new file beside this one rather than
// replacing it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quorvantis/storage/migrations/migrations.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"
#include "quorvantis/storage/store/background_testing.hpp"

namespace quorvantis::storage {
namespace {

using namespace testing;

const std::filesystem::path kFixture =
    std::filesystem::path(__FILE__).parent_path() / "../../../../tests/data/storage/store_at_migration_20.db";

session::AcquireRunAdmission admission_command(const std::string& session_id, const std::string& run_id) {
  return {.run = run_at(session_id, run_id),
          .namespace_id = "local",
          .host_instance_id = "host-a",
          .admission_id = "adm-" + run_id,
          .idempotency_key = "key-" + run_id,
          .command_fingerprint = "fp-" + run_id,
          .lease_expires_at = at(5000)};
}

// Through the store's own operations, at fixed times: session s1 with run r1 admitted and finalized
// and run r2 admitted and still running, session s2 with one plain completed run, and under s1/r1
// attempt a1 completed into artifact art-a1 and attempt a2 completed inline.
void write_upgrade_rows(SqliteSessionStore& store) {
  auto s1 = session_at("s1");
  s1.namespace_id = "local";
  ASSERT_EQ(outcome(await(store.save_session(s1))), "ok");
  const auto r1 = await(store.acquire_run_admission(admission_command("s1", "r1")));
  ASSERT_EQ(outcome(r1), "ok");
  ASSERT_EQ(outcome(await(store.finalize_run_admission(
                r1->lease, {.output_preview = "done", .status = session::DurableRunStatus::completed}))),
            "ok");
  ASSERT_EQ(outcome(await(store.acquire_run_admission(admission_command("s1", "r2")))), "ok");

  ASSERT_EQ(outcome(await(store.save_session(session_at("s2")))), "ok");
  ASSERT_EQ(outcome(await(store.append_run(run_at("s2", "r1")))), "ok");
  ASSERT_EQ(outcome(await(store.update_run_status(core::SessionId("s2"), core::RunId("r1"),
                                                  session::DurableRunStatus::completed, "plain"))),
            "ok");

  const auto artifact = artifact_of("art-a1", "a1", "the answer, kept out of line");
  const auto done = finished_as_artifact(start_attempt(store, "a1"), artifact, at(1005));
  ASSERT_EQ(outcome(await(store.commit_background_subagent_terminal(
                {.record = done, .artifact = artifact, .quota = session::BackgroundArtifactQuota{1000, 1000}}))),
            "ok");
  finish_attempt(store, "a2", "agent-2");
}

// Every row of every table, the migration bookkeeping included, as the sqlite3 tool prints them.
std::string every_row(const std::string& path) {
  std::string rows;
  const auto tables = sqlite3_tool(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;");
  std::size_t start = 0;
  for (auto end = tables.find('\n'); end != std::string::npos; start = end + 1, end = tables.find('\n', start)) {
    const auto table = tables.substr(start, end - start);
    rows += table + ":\n" + sqlite3_tool(path, "SELECT * FROM " + table + " ORDER BY rowid;");
  }
  return rows;
}

TEST(UpgradeFixture, TheStoreKeepsEveryRowOfAFileItWroteBefore) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  std::filesystem::copy_file(kFixture, path);
  const auto before = every_row(path);
  // What the file holds, read by the outside tool.
  EXPECT_EQ(sqlite3_tool(path, "SELECT COUNT(*) FROM quorvantis_schema_migrations;"), "20\n");
  EXPECT_EQ(sqlite3_tool(path, "SELECT session_id, json_extract(record, '$.payload.active_run_id') "
                               "FROM session_records ORDER BY 1;"),
            "s1|r2\ns2|\n");
  EXPECT_EQ(sqlite3_tool(path, "SELECT session_id, run_id, json_extract(record, '$.payload.status') "
                               "FROM run_records ORDER BY 1, 2;"),
            "s1|r1|completed\ns1|r2|queued\ns2|r1|completed\n");
  EXPECT_EQ(sqlite3_tool(path, "SELECT session_id, run_id, generation FROM run_admissions ORDER BY 1;"),
            "s1|r2|2\n");
  EXPECT_EQ(sqlite3_tool(path, "SELECT idempotency_key FROM run_admission_receipts ORDER BY 1;"),
            "key-r1\nkey-r2\n");
  EXPECT_EQ(sqlite3_tool(path, "SELECT attempt_id FROM background_subagent_records ORDER BY 1;"), "a1\na2\n");
  EXPECT_EQ(sqlite3_tool(path, "SELECT artifact_ref, attempt_id FROM background_subagent_artifacts;"),
            "art-a1|a1\n");

  EXPECT_EQ(sqlite3_tool(path, "SELECT artifact_ref, size_bytes FROM background_subagent_artifact_sizes;"),
            "art-a1|28\n");

  const auto status = migrations::sqlite_migration_status(path);
  ASSERT_EQ(outcome(status), "ok");
  EXPECT_TRUE(status->current);
  EXPECT_TRUE(status->pending.empty());
  EXPECT_EQ(status->applied.size(), 20U);
  EXPECT_EQ(status->latest_migration, "20260725_000019_transcript_host_events");

  auto clock = std::make_shared<base::ManualClock>(at(1010));
  auto store = SqliteSessionStore::open(path, clock).value();
  EXPECT_EQ(every_row(path), before);
  EXPECT_EQ(sqlite3_tool(path, "PRAGMA integrity_check;"), "ok\n");

  // Read back through the store.
  const auto s1 = await(store.load_session(core::SessionId("s1")));
  ASSERT_EQ(outcome(s1), "ok");
  EXPECT_EQ(s1->namespace_id, "local");
  EXPECT_EQ(s1->active_run_id, core::RunId("r2"));
  EXPECT_EQ(outcome(await(store.load_session(core::SessionId("s2")))), "ok");
  const auto runs = await(store.list_runs(core::SessionId("s1")));
  ASSERT_EQ(outcome(runs), "ok");
  ASSERT_EQ(runs->size(), 2U);
  EXPECT_EQ((*runs)[0].output_preview, "done");
  EXPECT_EQ((*runs)[0].status, session::DurableRunStatus::completed);
  const auto plain = await(store.load_run(core::SessionId("s2"), core::RunId("r1")));
  ASSERT_EQ(outcome(plain), "ok");
  EXPECT_EQ(plain->output_preview, "plain");
  for (const auto* run : {"r1", "r2"}) {
    const auto receipt = await(store.load_run_admission_receipt("local", std::string("key-") + run,
                                                                std::string("fp-") + run));
    ASSERT_EQ(outcome(receipt), "ok") << run;
    ASSERT_TRUE(receipt->has_value()) << run;
    EXPECT_EQ((*receipt)->lease.admission_id, std::string("adm-") + run);
  }
  EXPECT_EQ(await(store.load_background_subagent_artifact("art-a1")).value(),
            artifact_of("art-a1", "a1", "the answer, kept out of line"));
  const auto a1 = await(store.load_background_subagent("a1"));
  ASSERT_EQ(outcome(a1), "ok");
  EXPECT_EQ(a1->retention_status, Retention::artifact);
  EXPECT_EQ(a1->result_ref.value().artifact_ref, "art-a1");
  const auto a2 = await(store.load_background_subagent("a2"));
  ASSERT_EQ(outcome(a2), "ok");
  EXPECT_EQ(a2->result_ref.value().content, "the answer");

  // The live admission still fences its run: it beats and then ends it.
  const auto lease = await(store.load_run_admission({.namespace_id = "local", .session_id = "s1"})).value();
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ(lease->target.run_id, "r2");
  const auto beat = await(store.heartbeat_run_admission(*lease, at(6000)));
  ASSERT_EQ(outcome(beat), "ok");
  EXPECT_EQ(outcome(await(store.finalize_run_admission(
                *beat, {.output_preview = "later", .status = session::DurableRunStatus::completed}))),
            "ok");
  EXPECT_EQ(await(store.load_session(core::SessionId("s1"))).value().active_run_id, std::nullopt);

  // A new artifact counts the stored one against the quota (28 + 30 bytes); the size table of the
  // dropped migration is not written.
  const auto artifact = artifact_of("art-a3", "a3", std::string(30, 'z'));
  const auto done = finished_as_artifact(start_attempt(store, "a3", "agent-3"), artifact, at(1010));
  const auto commit = [&](std::uint64_t retained) {
    return await(store.commit_background_subagent_terminal(
        {.record = done, .artifact = artifact, .quota = session::BackgroundArtifactQuota{30, retained}}));
  };
  EXPECT_EQ(outcome(commit(57)), "session quota exceeded: background-subagent artifact exceeds host retention quota");
  EXPECT_EQ(outcome(commit(58)), "ok");
  EXPECT_EQ(sqlite3_tool(path, "SELECT artifact_ref FROM background_subagent_artifact_sizes;"), "art-a1\n");
}

// Writes such a file at today's migrations, into a scratch file whose path it prints; commit it
// beside the others by hand.
TEST(UpgradeFixture, DISABLED_WritesTheFixture) {
  const auto path = std::filesystem::temp_directory_path() /
                    fmt::format("store_at_migration_{}.db", migrations::sqlite_migrations().size());
  std::filesystem::remove(path);
  {
    // Small pages keep the file, mostly empty tables and indexes, small.
    auto raw = sqlite::Connection::open(path.string()).value();
    ASSERT_TRUE(raw.execute_batch("PRAGMA page_size = 1024; VACUUM;").has_value());
  }
  {
    auto clock = std::make_shared<base::ManualClock>(at(1000));
    auto store = SqliteSessionStore::open(path.string(), clock).value();
    write_upgrade_rows(store);
  }
  // The last connection closed folded the log into the file; nothing else is needed beside it.
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  std::printf("fixture written to %s\n", path.c_str());
}

}  // namespace
}  // namespace quorvantis::storage
