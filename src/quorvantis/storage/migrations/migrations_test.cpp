#include "quorvantis/storage/migrations/migrations.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/storage.hpp"

namespace quorvantis::storage {
namespace {

using testing::ScratchDir;
using testing::sqlite3_tool;

std::vector<std::string> known_ids() {
  std::vector<std::string> ids;
  for (const auto& migration : migrations::sqlite_migrations()) ids.emplace_back(migration.id);
  return ids;
}

sqlite::Connection open(const std::string& path) {
  auto connection = sqlite::Connection::open(path);
  EXPECT_TRUE(connection.has_value());
  return std::move(*connection);
}

TEST(MigrationChecksum, IsFnv1a64OfTheTextAndTheHookName) {
  EXPECT_EQ(fnv1a64_checksum(""), "fnv1a64:cbf29ce484222325");
  EXPECT_EQ(fnv1a64_checksum("a"), "fnv1a64:af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_checksum("abc"), "fnv1a64:e71fa2190541574b");
  const SqliteMigration plain{"id", "d", "abc", std::nullopt};
  const SqliteMigration hooked{"id", "d", "abc", "h"};
  EXPECT_EQ(plain.checksum(), "fnv1a64:e71fa2190541574b");
  EXPECT_EQ(hooked.checksum(), fnv1a64_checksum("abc\nhook:h"));
  EXPECT_NE(hooked.checksum(), (SqliteMigration{"id", "d", "abc", "g"}).checksum());
}

// Released texts never change: a database that applied one keeps its checksum for good.
TEST(MigrationChecksum, ReleasedMigrationsKeepTheirChecksums) {
  const std::vector<std::string> expected = {
      "fnv1a64:33f6e236a4459ee2", "fnv1a64:843dbdd95e0082bb", "fnv1a64:946a2e6cfaa12c86", "fnv1a64:7eaa3c27ee5a0dc9",
      "fnv1a64:64b536ff707d5938", "fnv1a64:fe1213761ce05a63", "fnv1a64:b0e8cb10753486f6", "fnv1a64:feccf8537979b5eb",
      "fnv1a64:f7b83dd304e39d3c", "fnv1a64:ae7fbdb96317d820", "fnv1a64:3937c2fbf31b1802", "fnv1a64:ff2df162daf75470",
      "fnv1a64:bfdc12940d2ff24c", "fnv1a64:9134adc40cdb0b47", "fnv1a64:bbe2feb58176242c", "fnv1a64:dfb3211e981573e5",
      "fnv1a64:2befd15db2ac330b", "fnv1a64:ad9379dae525b3f2", "fnv1a64:f0f86833b2414807",
  };
  std::vector<std::string> actual;
  for (const auto& migration : migrations::sqlite_migrations()) actual.push_back(migration.checksum());
  EXPECT_EQ(actual, expected);
}

TEST(Migrations, ANewFileGetsAllNineteenOnceAndTheToolReadsTheResult) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  auto before = migrations::sqlite_migration_status(path);
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(before->migration_table_exists);
  EXPECT_FALSE(before->current);
  EXPECT_EQ(before->pending.size(), 19U);
  EXPECT_EQ(before->latest_migration, "20260725_000019_transcript_host_events");

  EXPECT_EQ(migrations::migrate_sqlite_database(path), known_ids());
  EXPECT_EQ(migrations::migrate_sqlite_database(path), std::vector<std::string>{});

  EXPECT_EQ(sqlite3_tool(path, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(sqlite3_tool(path, "PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(sqlite3_tool(path, "PRAGMA foreign_key_check;"), "");
  std::string expected_rows;
  for (const auto& pending : before->pending) expected_rows += pending.id + "|" + pending.checksum + "\n";
  EXPECT_EQ(sqlite3_tool(path, "SELECT id, checksum FROM quorvantis_schema_migrations ORDER BY id;"), expected_rows);
  EXPECT_EQ(sqlite3_tool(path, "SELECT COUNT(*), COUNT(checksum) FROM quorvantis_schema_migrations;"), "19|19\n");
  const std::regex offset_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00\n)");
  const auto times = sqlite3_tool(path, "SELECT DISTINCT applied_at FROM quorvantis_schema_migrations;");
  EXPECT_TRUE(std::regex_search(times, offset_time)) << times;
  EXPECT_EQ(times.find('Z'), std::string::npos);

  auto after = migrations::sqlite_migration_status(path);
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->current);
  EXPECT_TRUE(after->pending.empty());
  EXPECT_EQ(after->applied.size(), 19U);
}

constexpr std::string_view kRetiredId = "20260726_000020_background_artifact_sizes";
constexpr std::string_view kRetiredRow =
    "INSERT INTO quorvantis_schema_migrations VALUES ('20260726_000020_background_artifact_sizes', "
    "'index background-subagent artifact sizes so retention quota checks read no artifact payload', "
    "'fnv1a64:74063fbd5202b0ad', '2026-07-26T00:00:00+00:00');";

// A database in a given state, built through the runner and then edited behind its back.
struct Fixture {
  std::string name;
  std::string setup;  // run by the sqlite3 tool after the first `migrated` migrations were applied
  std::size_t migrated;
  std::string open_error;  // empty: the open succeeds
  std::vector<std::string> applied_now;
  bool current_before;
};

TEST(Migrations, RunnerStates) {
  const auto ids = known_ids();
  const std::vector<std::string> five_on(ids.begin() + 4, ids.end());
  const auto tampered = "fnv1a64:0000000000000001";
  const std::vector<Fixture> fixtures = {
      {"current", "", kMigrationCount, "", {}, true},
      {"partial", "", 4, "", five_on, false},
      {"no checksum column",
       "CREATE TABLE t AS SELECT id, description, applied_at FROM quorvantis_schema_migrations;"
       "DROP TABLE quorvantis_schema_migrations;"
       "ALTER TABLE t RENAME TO quorvantis_schema_migrations;",
       kMigrationCount, "", {}, false},
      {"null checksum",
       "UPDATE quorvantis_schema_migrations SET checksum = NULL WHERE id = '20260721_000013_stable_keyset_pages';",
       kMigrationCount, "", {}, false},
      {"tampered checksum",
       fmt::format("UPDATE quorvantis_schema_migrations SET checksum = '{}' WHERE id = '{}';", tampered, ids[6]),
       kMigrationCount,
       fmt::format("session store failed: migration checksum mismatch for {}: expected {}, found {}", ids[6],
                   migrations::sqlite_migrations()[6].checksum(), tampered),
       {}, false},
      {"unknown future id",
       "INSERT INTO quorvantis_schema_migrations VALUES "
       "('20270101_000020_from_the_future', 'later', 'fnv1a64:0000000000000000', '2027-01-01T00:00:00+00:00');",
       kMigrationCount,
       "session store failed: database contains unsupported future migration 20270101_000020_from_the_future", {},
       false},
      // A migration earlier builds applied and this one dropped: its row and its table stay, nothing
      // more is applied, and its checksum is held to the one those builds wrote.
      {"retired migration",
       std::string(kRetiredRow) + "CREATE TABLE background_subagent_artifact_sizes (artifact_ref TEXT PRIMARY KEY);",
       kMigrationCount, "", {}, true},
      {"retired migration, other checksum",
       std::string(kRetiredRow) +
           fmt::format("UPDATE quorvantis_schema_migrations SET checksum = '{}' WHERE id = '{}';", tampered,
                       kRetiredId),
       kMigrationCount,
       fmt::format("session store failed: migration checksum mismatch for {}: expected fnv1a64:74063fbd5202b0ad, "
                   "found {}",
                   kRetiredId, tampered),
       {}, false},
  };
  for (const auto& fixture : fixtures) {
    SCOPED_TRACE(fixture.name);
    const ScratchDir dir;
    const auto path = dir.file("store.db");
    {
      auto connection = open(path);
      const auto first = migrations::sqlite_migrations().first(fixture.migrated);
      ASSERT_TRUE(migrations::apply_sqlite_migrations(connection, first, *base::system_clock()).has_value());
    }
    if (!fixture.setup.empty()) sqlite3_tool(path, fixture.setup);

    auto status = migrations::sqlite_migration_status(path);
    ASSERT_TRUE(status.has_value()) << status.error().display();
    EXPECT_EQ(status->current, fixture.current_before);
    const auto dump = sqlite3_tool(path, ".dump");

    auto connection = open(path);
    auto applied = migrations::apply_sqlite_migrations(connection);
    if (!fixture.open_error.empty()) {
      ASSERT_FALSE(applied.has_value());
      EXPECT_EQ(applied.error().display(), fixture.open_error);
      EXPECT_EQ(sqlite3_tool(path, ".dump"), dump);
      EXPECT_TRUE(connection.autocommit());
      continue;
    }
    ASSERT_TRUE(applied.has_value()) << applied.error().display();
    EXPECT_EQ(*applied, fixture.applied_now);
    auto after = migrations::sqlite_migration_status(path);
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->current);
    EXPECT_EQ(sqlite3_tool(path, "SELECT COUNT(*) FROM quorvantis_schema_migrations WHERE checksum IS NULL;"), "0\n");
  }
}

TEST(Migrations, StatusListsRowsOfATableWithoutChecksumsAndChangesNothing) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  sqlite3_tool(path,
               "CREATE TABLE quorvantis_schema_migrations (id TEXT PRIMARY KEY, description TEXT NOT NULL, "
               "applied_at TEXT NOT NULL);"
               "INSERT INTO quorvantis_schema_migrations VALUES "
               "('20260605_000001_session_stream_store', 'first', '2026-06-05T00:00:00+00:00');");
  const auto dump = sqlite3_tool(path, ".dump");
  auto status = migrations::sqlite_migration_status(path);
  ASSERT_TRUE(status.has_value()) << status.error().display();
  ASSERT_EQ(status->applied.size(), 1u);
  EXPECT_EQ(status->applied[0].checksum, std::nullopt);
  EXPECT_EQ(status->applied[0].applied_at, "2026-06-05T00:00:00+00:00");
  EXPECT_EQ(status->pending.size(), kMigrationCount - 1);
  EXPECT_FALSE(status->current);
  EXPECT_EQ(sqlite3_tool(path, ".dump"), dump);
}

TEST(Migrations, AFailingMigrationUndoesTheWholeRun) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  auto connection = open(path);
  ASSERT_TRUE(migrations::apply_sqlite_migrations(connection, migrations::sqlite_migrations().first(4),
                                                  *base::system_clock()));
  const auto dump = sqlite3_tool(path, ".dump");

  std::vector<SqliteMigration> known(migrations::sqlite_migrations().begin(), migrations::sqlite_migrations().end());
  known.push_back({"20260801_000020_broken", "fails", "\n        CREATE TABLE broken (;\n    ", std::nullopt});
  auto applied = migrations::apply_sqlite_migrations(connection, known, *base::system_clock());
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().kind(), session::SessionStoreError::Kind::Failed);
  EXPECT_TRUE(connection.autocommit());
  EXPECT_EQ(sqlite3_tool(path, ".dump"), dump);
}

TEST(Migrations, TwoProcessesMigratingOneNewFileApplyEachOnce) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto migrated = migrations::migrate_sqlite_database(path);
      if (!migrated) std::fprintf(stderr, "child: %s\n", migrated.error().display().c_str());
      ::_exit(migrated.has_value() ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const auto pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(sqlite3_tool(path, "SELECT COUNT(*) FROM quorvantis_schema_migrations;"), "19\n");
}

}  // namespace
}  // namespace quorvantis::storage
