#include "quorvantis/storage/migrations/migrations.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include <sqlite3.h>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/migrations/migration_hooks.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"

namespace quorvantis::storage {

using session::SessionStoreError;

std::string fnv1a64_checksum(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("fnv1a64:{:016x}", hash);
}

std::string SqliteMigration::checksum() const {
  if (!hook) return fnv1a64_checksum(sql);
  std::string input;
  input.reserve(sql.size() + 6 + hook->size());
  input.append(sql).append("\nhook:").append(*hook);
  return fnv1a64_checksum(input);
}

namespace migrations {

// Built on first use: the SQL texts are defined in another file.
std::span<const SqliteMigration> sqlite_migrations() {
  static const std::array<SqliteMigration, kMigrationCount> kMigrations = {{
    {"20260605_000001_session_stream_store",
     "create durable session, run, checkpoint, stream, approval, deferred tool, and replay tables", kMigrationSql[0],
     std::nullopt},
    {"20260711_000002_namespaced_evidence_tables",
     "create collision-safe durable evidence tables and per-run state tables", kMigrationSql[1],
     "typed-legacy-backfill-v1"},
    {"20260711_000003_split_display_and_replay_families",
     "separate display archive records from typed replay event records", kMigrationSql[2], "display-backfill-v2"},
    {"20260712_000004_evidence_outbox_and_resume_claims",
     "add sealed evidence digests, transactional stream publication outbox, and exclusive HITL resume claims",
     kMigrationSql[3], "evidence-digest-backfill-v2"},
    {"20260714_000005_agent_session_management",
     "add revision/idempotency, deletion fence, run admission lease, fencing, and control receipt storage",
     kMigrationSql[4], std::nullopt},
    {"20260714_000006_async_subagent_delivery",
     "add durable background-subagent execution, delivery, retention, and continuation linkage", kMigrationSql[5],
     std::nullopt},
    {"20260715_000007_background_terminal_fingerprint",
     "persist canonical background-subagent terminal commit fingerprints", kMigrationSql[6], std::nullopt},
    {"20260718_000008_local_store_imports", "track idempotent imports from legacy project-local session databases",
     kMigrationSql[7], std::nullopt},
    {"20260718_000009_incremental_local_store_imports",
     "track source provenance per imported session for incremental legacy evidence imports", kMigrationSql[8],
     std::nullopt},
    {"20260718_000010_durable_replay_source_selection",
     "persist immutable replay evidence-family selection per scope", kMigrationSql[9], std::nullopt},
    {"20260718_000011_local_store_import_tombstones",
     "prevent physically deleted legacy imports from being recreated", kMigrationSql[10], std::nullopt},
    {"20260721_000012_durable_host_events",
     "add canonical durable host-event records, deterministic publication outbox, and monotonic positions",
     kMigrationSql[11], std::nullopt},
    {"20260721_000013_stable_keyset_pages",
     "add stable updated-time and identity indexes for bounded session and HITL pagination", kMigrationSql[12],
     std::nullopt},
    {"20260721_000014_model_selection_receipts",
     "add authority-bound model selections and durable idempotent mutation receipts", kMigrationSql[13],
     std::nullopt},
    {"20260721_000015_interaction_mutation_receipts",
     "add authority-scoped idempotent receipts for atomic approval, deferred, and clarification mutations",
     kMigrationSql[14], std::nullopt},
    {"20260721_000016_environment_aggregate",
     "add durable authority-bound environment attachments, mounts, and atomic mutation receipts", kMigrationSql[15],
     std::nullopt},
    {"20260721_000017_durable_run_control_effects",
     "atomically bind run control receipts to durable steering and interrupt intents", kMigrationSql[16],
     std::nullopt},
    {"20260724_000018_session_run_provenance_v2",
     "rewrite durable session and run records with typed workspace and runtime-config provenance v2 envelopes",
     kMigrationSql[17], "session-run-provenance-v2"},
    {"20260725_000019_transcript_host_events",
     "admit safe incremental transcript changes into the durable host-event log and outbox", kMigrationSql[18],
     std::nullopt},
  }};
  return kMigrations;
}

namespace {

// A migration that builds of this store applied for a while and then dropped: a file that carries
// one still opens, the objects it made are left as they are and nothing reads or writes them, and
// it is never applied to another file. Its checksum is still verified, as a known migration's is.
struct RetiredMigration {
  std::string_view id;
  std::string_view checksum;
};

constexpr std::array<RetiredMigration, 1> kRetiredMigrations = {{
    // A table of artifact sizes beside the artifacts, with an index; the quota check no longer
    // needs it (transactions/artifact_sizes.hpp).
    {"20260726_000020_background_artifact_sizes", "fnv1a64:74063fbd5202b0ad"},
}};

struct HookBinding {
  std::string_view migration_id;
  StoreResult<void> (*run)(sqlite::Connection&);
};

constexpr std::array<HookBinding, 4> kHooks = {{
    {"20260711_000002_namespaced_evidence_tables", &backfill_namespaced_evidence_tables},
    {"20260711_000003_split_display_and_replay_families", &backfill_display_message_records},
    {"20260712_000004_evidence_outbox_and_resume_claims", &backfill_run_evidence_digests},
    {"20260724_000018_session_run_provenance_v2", &rewrite_session_and_run_provenance_v2},
}};

const SqliteMigration* find_migration(std::span<const SqliteMigration> known, std::string_view id) {
  const auto it = std::ranges::find(known, id, &SqliteMigration::id);
  return it == known.end() ? nullptr : &*it;
}

// The checksum an applied row must carry: its known migration's, or its retired one's; none for an
// id this program has never had.
std::optional<std::string> expected_checksum(std::span<const SqliteMigration> known, std::string_view id) {
  if (const auto* migration = find_migration(known, id)) return migration->checksum();
  const auto retired = std::ranges::find(kRetiredMigrations, id, &RetiredMigration::id);
  if (retired != kRetiredMigrations.end()) return std::string(retired->checksum);
  return std::nullopt;
}

using hooks::mapped;

std::string statement_on(TableName table, std::string_view before, std::string_view after = {}) {
  std::string sql(before);
  sql.append(table.view()).append(after);
  return sql;
}

// Status reads the checksum column only where it exists; a table that predates it lists its rows
// without one.
StoreResult<std::vector<SqliteAppliedMigration>> load_records(sqlite::Connection& connection, bool with_checksum) {
  auto statement = connection.prepare(statement_on(
      kMigrationTable, with_checksum ? "SELECT id, description, checksum, applied_at FROM "
                                     : "SELECT id, description, NULL, applied_at FROM ",
      " ORDER BY applied_at ASC, id ASC"));
  if (!statement) return mapped(std::move(statement.error()));
  std::vector<SqliteAppliedMigration> records;
  for (;;) {
    auto row = statement->step();
    if (!row) return mapped(std::move(row.error()));
    if (!*row) break;
    auto id = statement->text(0);
    auto description = statement->text(1);
    auto checksum = statement->optional_text(2);
    auto applied_at = statement->optional_text(3);
    if (!id) return mapped(std::move(id.error()));
    if (!description) return mapped(std::move(description.error()));
    if (!checksum) return mapped(std::move(checksum.error()));
    if (!applied_at) return mapped(std::move(applied_at.error()));
    records.push_back({std::move(*id), std::move(*description), std::move(*checksum), std::move(*applied_at)});
  }
  return records;
}

StoreResult<std::vector<std::string>> apply_in_transaction(sqlite::Connection& connection,
                                                           std::span<const SqliteMigration> known,
                                                           const base::Clock& clock) {
  if (auto created = connection.execute_batch(statement_on(
          kMigrationTable, "CREATE TABLE IF NOT EXISTS ",
          " (id TEXT PRIMARY KEY, description TEXT NOT NULL, checksum TEXT, applied_at TEXT NOT NULL)"));
      !created) {
    return mapped(std::move(created.error()));
  }
  auto has_checksum = table_has_column(connection, kMigrationTable, "checksum");
  if (!has_checksum) return base::forward_error(std::move(has_checksum));
  if (!*has_checksum) {
    if (auto added = connection.execute_batch(statement_on(kMigrationTable, "ALTER TABLE ", " ADD COLUMN checksum TEXT"));
        !added) {
      return mapped(std::move(added.error()));
    }
  }
  if (auto valid = validate_and_backfill_migration_checksums(connection, known); !valid) {
    return base::forward_error(std::move(valid));
  }
  auto applied_ids = load_applied_migrations(connection);
  if (!applied_ids) return base::forward_error(std::move(applied_ids));

  auto insert = connection.prepare(statement_on(kMigrationTable, "INSERT INTO ",
                                                " (id, description, checksum, applied_at) VALUES (?1, ?2, ?3, ?4)"));
  if (!insert) return mapped(std::move(insert.error()));
  std::vector<std::string> applied;
  for (const auto& migration : known) {
    if (applied_ids->contains(std::string(migration.id))) continue;
    if (auto done = connection.execute_batch(migration.sql); !done) return mapped(std::move(done.error()));
    const auto hook = std::ranges::find(kHooks, migration.id, &HookBinding::migration_id);
    if (hook != kHooks.end()) {
      if (auto done = hook->run(connection); !done) return base::forward_error(std::move(done));
    }
    const auto checksum = migration.checksum();
    const auto applied_at = format_column_time(clock.now());
    insert->reset();
    if (auto bound = insert->bind_all(migration.id, migration.description, std::string_view(checksum),
                                      std::string_view(applied_at));
        !bound) {
      return mapped(std::move(bound.error()));
    }
    if (auto done = insert->execute(); !done) return mapped(std::move(done.error()));
    applied.emplace_back(migration.id);
  }
  return applied;
}

// Switching a new file to WAL upgrades a read lock to a write lock, where the engine answers busy
// at once instead of waiting (it cannot tell a deadlock from a race). Two runners opening one new
// file meet exactly there, so the switch is retried for as long as the busy timeout would wait.
sqlite::Result<void> switch_to_wal(sqlite::Connection& connection) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + sqlite::kDefaultBusyTimeout;
  for (;;) {
    auto done = connection.execute_batch("PRAGMA journal_mode = WAL;\nPRAGMA foreign_keys = ON;");
    if (done || done.error().primary_code() != SQLITE_BUSY || steady_clock::now() >= deadline) return done;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

}  // namespace

StoreResult<std::vector<std::string>> apply_sqlite_migrations(sqlite::Connection& connection) {
  return apply_sqlite_migrations(connection, sqlite_migrations(), *base::system_clock());
}

StoreResult<std::vector<std::string>> apply_sqlite_migrations(sqlite::Connection& connection,
                                                              std::span<const SqliteMigration> known,
                                                              const base::Clock& clock) {
  if (auto pragmas = switch_to_wal(connection); !pragmas) return mapped(std::move(pragmas.error()));
  // The write lock is taken before anything is read, so runners on one file serialise here.
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) return mapped(std::move(begun.error()));
  auto applied = apply_in_transaction(connection, known, clock);
  if (applied) {
    if (auto committed = connection.execute_batch("COMMIT"); !committed) applied = mapped(std::move(committed.error()));
  }
  if (!applied && !connection.autocommit()) (void)connection.execute_batch("ROLLBACK");
  return applied;
}

StoreResult<std::vector<std::string>> migrate_sqlite_database(const std::string& path) {
  auto connection = sqlite::Connection::open(path);
  if (!connection) return mapped(std::move(connection.error()));
  return apply_sqlite_migrations(*connection);
}

StoreResult<SqliteMigrationStatus> sqlite_migration_status(const std::string& path) {
  auto connection = sqlite::Connection::open(path);
  if (!connection) return mapped(std::move(connection.error()));
  return sqlite_migration_status_for_connection(*connection);
}

StoreResult<SqliteMigrationStatus> sqlite_migration_status_for_connection(sqlite::Connection& connection) {
  return sqlite_migration_status_for_connection(connection, sqlite_migrations());
}

StoreResult<SqliteMigrationStatus> sqlite_migration_status_for_connection(sqlite::Connection& connection,
                                                                          std::span<const SqliteMigration> known) {
  SqliteMigrationStatus status;
  auto exists = table_exists(connection, kMigrationTable);
  if (!exists) return base::forward_error(std::move(exists));
  status.migration_table_exists = *exists;
  if (*exists) {
    auto has_checksum = table_has_column(connection, kMigrationTable, "checksum");
    if (!has_checksum) return base::forward_error(std::move(has_checksum));
    auto records = load_records(connection, *has_checksum);
    if (!records) return base::forward_error(std::move(records));
    status.applied = std::move(*records);
  }
  for (const auto& migration : known) {
    const bool applied = std::ranges::any_of(status.applied, [&](const auto& row) { return row.id == migration.id; });
    if (!applied) {
      status.pending.push_back({std::string(migration.id), std::string(migration.description), migration.checksum()});
    }
  }
  status.latest_migration = std::string(sqlite_migrations().back().id);
  status.current = applied_migration_checksums_valid(status.applied, known) && status.pending.empty();
  return status;
}

StoreResult<bool> table_exists(sqlite::Connection& connection, TableName table) {
  auto statement = connection.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!statement) return mapped(std::move(statement.error()));
  if (auto bound = statement->bind_all(table.view()); !bound) return mapped(std::move(bound.error()));
  auto row = statement->step();
  if (!row) return mapped(std::move(row.error()));
  if (!*row) return mapped(sqlite::Error::no_rows());
  auto count = statement->integer(0);
  if (!count) return mapped(std::move(count.error()));
  return *count > 0;
}

StoreResult<bool> table_has_column(sqlite::Connection& connection, TableName table, std::string_view column) {
  auto exists = table_exists(connection, table);
  if (!exists || !*exists) return exists;
  auto statement = connection.prepare(statement_on(table, "PRAGMA table_info(", ")"));
  if (!statement) return mapped(std::move(statement.error()));
  for (;;) {
    auto row = statement->step();
    if (!row) return mapped(std::move(row.error()));
    if (!*row) return false;
    auto name = statement->text(1);
    if (!name) return mapped(std::move(name.error()));
    if (*name == column) return true;
  }
}

StoreResult<std::set<std::string>> load_applied_migrations(sqlite::Connection& connection) {
  auto statement = connection.prepare(statement_on(kMigrationTable, "SELECT id FROM "));
  if (!statement) return mapped(std::move(statement.error()));
  std::set<std::string> ids;
  for (;;) {
    auto row = statement->step();
    if (!row) return mapped(std::move(row.error()));
    if (!*row) return ids;
    auto id = statement->text(0);
    if (!id) return mapped(std::move(id.error()));
    ids.insert(std::move(*id));
  }
}

StoreResult<std::vector<SqliteAppliedMigration>> load_applied_migration_records(sqlite::Connection& connection) {
  return load_records(connection, true);
}

StoreResult<void> validate_and_backfill_migration_checksums(sqlite::Connection& connection,
                                                           std::span<const SqliteMigration> known) {
  auto records = load_applied_migration_records(connection);
  if (!records) return base::forward_error(std::move(records));
  for (const auto& record : *records) {
    const auto expected = expected_checksum(known, record.id);
    if (!expected) {
      return std::unexpected(SessionStoreError::failed("database contains unsupported future migration " + record.id));
    }
    const auto& computed = *expected;
    if (!record.checksum) {
      if (auto done = connection.execute(statement_on(kMigrationTable, "UPDATE ", " SET checksum = ?1 WHERE id = ?2"),
                                         std::string_view(computed), std::string_view(record.id));
          !done) {
        return mapped(std::move(done.error()));
      }
    } else if (*record.checksum != computed) {
      return std::unexpected(SessionStoreError::failed(
          fmt::format("migration checksum mismatch for {}: expected {}, found {}", record.id, computed, *record.checksum)));
    }
  }
  return {};
}

bool applied_migration_checksums_valid(std::span<const SqliteAppliedMigration> records,
                                       std::span<const SqliteMigration> known) {
  return std::ranges::all_of(records, [&](const SqliteAppliedMigration& record) {
    const auto expected = expected_checksum(known, record.id);
    return expected && record.checksum && *record.checksum == *expected;
  });
}

}  // namespace migrations
}  // namespace quorvantis::storage
