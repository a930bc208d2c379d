#pragma once
// The migration runner: brings a database to the current schema in one immediate transaction,
// verifying the checksum of every migration it already carries; and the read-only status report.

#include <array>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/migrations/schema.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage {

using session::StoreResult;

// A table name written into a statement's text. Only the program's own constants qualify: the
// constructor runs at compile time, so no caller text can reach SQL this way.
class TableName {
 public:
  consteval TableName(const char* name) : name_(name) {}  // NOLINT: implicit from literals
  std::string_view view() const { return name_; }

 private:
  std::string_view name_;
};

// One migration, a constant of the program.
struct SqliteMigration {
  std::string_view id;
  std::string_view description;
  std::string_view sql;
  std::optional<std::string_view> hook;

  // "fnv1a64:" and 16 lower-case hex digits over the SQL, followed by "\nhook:" and the hook's name
  // when it has one.
  std::string checksum() const;
};

// FNV-1a, 64 bits, written "fnv1a64:" and 16 lower-case hex digits.
std::string fnv1a64_checksum(std::string_view bytes);

struct SqliteAppliedMigration {
  std::string id;
  std::string description;
  std::optional<std::string> checksum;
  std::optional<std::string> applied_at;
};

struct SqlitePendingMigration {
  std::string id;
  std::string description;
  std::string checksum;
};

struct SqliteMigrationStatus {
  bool migration_table_exists = false;
  std::vector<SqliteAppliedMigration> applied;
  std::vector<SqlitePendingMigration> pending;
  std::string latest_migration;
  bool current = false;
};

namespace migrations {

inline constexpr TableName kMigrationTable = "quorvantis_schema_migrations";

// The 19 migrations in application order.
std::span<const SqliteMigration> sqlite_migrations();

// Applies every pending migration; returns the ids applied by this call in migration order.
StoreResult<std::vector<std::string>> apply_sqlite_migrations(sqlite::Connection& connection);
// The same over a given list (tests append a failing migration) and clock.
StoreResult<std::vector<std::string>> apply_sqlite_migrations(sqlite::Connection& connection,
                                                              std::span<const SqliteMigration> known,
                                                              const base::Clock& clock);

// Opens the file (created when missing, 5000 ms busy timeout), migrates it and closes it.
StoreResult<std::vector<std::string>> migrate_sqlite_database(const std::string& path);
// Reports without changing anything: no PRAGMA, no table, nothing applied.
StoreResult<SqliteMigrationStatus> sqlite_migration_status(const std::string& path);
StoreResult<SqliteMigrationStatus> sqlite_migration_status_for_connection(sqlite::Connection& connection);
StoreResult<SqliteMigrationStatus> sqlite_migration_status_for_connection(sqlite::Connection& connection,
                                                                          std::span<const SqliteMigration> known);

StoreResult<bool> table_exists(sqlite::Connection& connection, TableName table);
StoreResult<bool> table_has_column(sqlite::Connection& connection, TableName table, std::string_view column);
StoreResult<std::set<std::string>> load_applied_migrations(sqlite::Connection& connection);
StoreResult<std::vector<SqliteAppliedMigration>> load_applied_migration_records(sqlite::Connection& connection);
StoreResult<void> validate_and_backfill_migration_checksums(sqlite::Connection& connection,
                                                           std::span<const SqliteMigration> known);
bool applied_migration_checksums_valid(std::span<const SqliteAppliedMigration> records,
                                       std::span<const SqliteMigration> known);

// The data hooks, bound to their migrations by id.
StoreResult<void> backfill_namespaced_evidence_tables(sqlite::Connection& connection);
StoreResult<void> backfill_display_message_records(sqlite::Connection& connection);
StoreResult<void> backfill_run_evidence_digests(sqlite::Connection& connection);
StoreResult<void> rewrite_session_and_run_provenance_v2(sqlite::Connection& connection);

}  // namespace migrations
}  // namespace quorvantis::storage
