#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Fixtures of the migration hook tests: database files as older builds left them. No older program
// exists to write such files, so they are made here: "a database at migration N" carries the
// texts of migrations 1..N and their bookkeeping rows (with checksums), and the legacy tables are
// the layouts kept before the migrations existed, payloads in `*_json` columns.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "quorvantis/core/protocol.hpp"
#include "quorvantis/storage/migrations/migrations.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"

namespace quorvantis::storage::testing {

// Times the rows of older files carry.
inline const std::string kT1 = "2026-06-01T00:00:01+00:00";
inline const std::string kT2 = "2026-06-01T00:00:02+00:00";

// The legacy tables, empty, by name.
inline const std::map<std::string, std::string>& legacy_table_sql() {
  static const std::map<std::string, std::string> kTables = {
      {"sessions",
       "CREATE TABLE sessions (session_id TEXT PRIMARY KEY, record_json TEXT NOT NULL, created_at TEXT NOT NULL, "
       "updated_at TEXT NOT NULL);"},
      {"runs",
       "CREATE TABLE runs (session_id TEXT NOT NULL, run_id TEXT NOT NULL, record_json TEXT NOT NULL, "
       "sequence_no INTEGER NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
       "PRIMARY KEY (session_id, run_id));"},
      {"raw_stream_records",
       "CREATE TABLE raw_stream_records (session_id TEXT NOT NULL, run_id TEXT NOT NULL, sequence_no INTEGER NOT NULL, "
       "record_json TEXT NOT NULL, PRIMARY KEY (session_id, run_id, sequence_no));"},
      {"display_messages",
       "CREATE TABLE display_messages (session_id TEXT NOT NULL, run_id TEXT NOT NULL, sequence_no INTEGER NOT NULL, "
       "message_json TEXT NOT NULL, created_at TEXT NOT NULL, PRIMARY KEY (session_id, run_id, sequence_no));"},
      {"context_states",
       "CREATE TABLE context_states (session_id TEXT NOT NULL, run_id TEXT NOT NULL, state_json TEXT NOT NULL, "
       "created_at TEXT NOT NULL);"},
      {"environment_states",
       "CREATE TABLE environment_states (session_id TEXT NOT NULL, run_id TEXT NOT NULL, state_json TEXT NOT NULL, "
       "created_at TEXT NOT NULL);"},
      {"checkpoints",
       "CREATE TABLE checkpoints (session_id TEXT NOT NULL, run_id TEXT NOT NULL, sequence_no INTEGER NOT NULL, "
       "checkpoint_id TEXT NOT NULL, checkpoint_json TEXT NOT NULL, created_at TEXT NOT NULL, "
       "PRIMARY KEY (session_id, run_id, sequence_no, checkpoint_id));"},
      {"approvals",
       "CREATE TABLE approvals (session_id TEXT NOT NULL, run_id TEXT NOT NULL, approval_id TEXT NOT NULL, "
       "record_json TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (session_id, run_id, approval_id));"},
      {"deferred_tools",
       "CREATE TABLE deferred_tools (session_id TEXT NOT NULL, run_id TEXT NOT NULL, deferred_id TEXT NOT NULL, "
       "record_json TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (session_id, run_id, deferred_id));"},
      {"replay_snapshots",
       "CREATE TABLE replay_snapshots (scope TEXT PRIMARY KEY, snapshot_json TEXT NOT NULL, "
       "updated_at TEXT NOT NULL);"},
  };
  return kTables;
}

// The script creating the named legacy tables; every one of them when no name is given. Four of
// them share their names with tables of migration 1, so a file holding those is one from before it.
inline std::string legacy_tables(std::initializer_list<std::string_view> names = {}) {
  std::string script;
  for (const auto& [name, sql] : legacy_table_sql()) {
    if (names.size() == 0 || std::ranges::find(names, name) != names.end()) script += sql + "\n";
  }
  return script;
}

inline sqlite::Connection open_file(const std::string& path) {
  auto connection = sqlite::Connection::open(path);
  EXPECT_TRUE(connection.has_value());
  return std::move(*connection);
}

// Writes the texts of migrations 1..`n` and their bookkeeping rows into the file, as the runner
// left it at that point, then `extra_sql` (older tables, say). No hook runs.
inline void build_database_at_migration(const std::string& path, std::size_t n, std::string_view extra_sql = {}) {
  auto connection = open_file(path);
  ASSERT_TRUE(connection.execute_batch("BEGIN IMMEDIATE"));
  ASSERT_TRUE(connection.execute_batch(
      "CREATE TABLE quorvantis_schema_migrations (id TEXT PRIMARY KEY, description TEXT NOT NULL, checksum TEXT, "
      "applied_at TEXT NOT NULL)"));
  for (const auto& migration : migrations::sqlite_migrations().first(n)) {
    ASSERT_TRUE(connection.execute_batch(migration.sql));
    ASSERT_TRUE(connection.execute(
        "INSERT INTO quorvantis_schema_migrations (id, description, checksum, applied_at) VALUES (?1, ?2, ?3, ?4)",
        migration.id, migration.description, migration.checksum(), std::string_view("2026-07-01T00:00:00+00:00")));
  }
  if (!extra_sql.empty()) {
    ASSERT_TRUE(connection.execute_batch(extra_sql));
  }
  ASSERT_TRUE(connection.execute_batch("COMMIT"));
}

// Runs `sql` on the file with the values bound to ?1, ?2, ...
template <class... Values>
void write_row(const std::string& path, std::string_view sql, const Values&... values) {
  auto connection = open_file(path);
  auto written = connection.execute(sql, values...);
  ASSERT_TRUE(written.has_value()) << written.error().display();
}

// Applies migrations up to and including number `n`, as an open would with a shorter list.
inline session::StoreResult<std::vector<std::string>> migrate_to(const std::string& path, std::size_t n) {
  auto connection = open_file(path);
  return migrations::apply_sqlite_migrations(connection, migrations::sqlite_migrations().first(n),
                                             *base::system_clock());
}

inline bool migration_pending(const std::string& path, std::size_t number) {
  auto status = migrations::sqlite_migration_status(path);
  EXPECT_TRUE(status.has_value());
  const auto id = migrations::sqlite_migrations()[number - 1].id;
  for (const auto& pending : status->pending) {
    if (pending.id == id) return true;
  }
  return false;
}

// One fixture of a hook test: a file at migration `from` with `tables` and `rows` written, then
// migrated through migration `to`.
struct HookCase {
  std::string name;
  std::size_t from;
  std::string tables;
  std::function<void(const std::string& path)> rows;
  // Empty: the migration succeeds, and `check` looks at the file.
  std::string error;
  std::function<void(const std::string& path)> check;
};

// Runs the case. A refusal must give `error` and leave the file as it was: the same dump, and
// every migration after `from` still pending.
inline void run_hook_case(const HookCase& c, std::size_t to) {
  SCOPED_TRACE(c.name);
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  build_database_at_migration(path, c.from, c.tables);
  if (c.rows) c.rows(path);
  const auto before = sqlite3_tool(path, ".dump");
  const auto applied = migrate_to(path, to);
  if (!c.error.empty()) {
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().display(), c.error);
    EXPECT_EQ(sqlite3_tool(path, ".dump"), before);
    for (std::size_t number = c.from + 1; number <= to; ++number) EXPECT_TRUE(migration_pending(path, number)) << number;
    return;
  }
  ASSERT_TRUE(applied.has_value()) << applied.error().display();
  if (c.check) c.check(path);
}

// The store's error for `text` that does not decode as a T.
template <class T>
std::string decoder_text(std::string_view text) {
  return "session store failed: " + core::from_versioned_json<T>(text).error().display();
}

// Column 0 of every row of `sql`, one line each, as the sqlite3 tool prints it.
inline std::string tool_rows(const std::string& path, const std::string& sql) { return sqlite3_tool(path, sql + ";"); }

}  // namespace quorvantis::storage::testing
