// The data hooks of migrations 4 and 18. Migration 4 seals every run that already exists with a
// marker in place of an evidence digest: such a run was never committed as one sealed unit, and a
// computed digest never equals the marker, so it can never be sealed later. Migration 18 rewrites
// every session and run record as a version-2 envelope with typed, validated provenance; a record
// recognisably of its kind that does not decode stops the migration, other text is left alone.

#include <array>
#include <string>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/storage/migrations/migration_hooks.hpp"
#include "quorvantis/storage/migrations/migrations.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"

namespace quorvantis::storage::migrations {

using hooks::failed;
using hooks::mapped;
using hooks::text_column;

namespace {

constexpr std::string_view kLegacyUnsealed = "legacy-unsealed:v1";

// One table of records the provenance hook rewrites.
struct RecordTable {
  // Selects the key columns, then the record.
  std::string_view select;
  int key_columns;
  // Binds the new record to ?1 and the keys to ?2, ?3.
  std::string_view update;
  // Keys by which an undecodable object is still recognised as a record of this kind.
  std::array<std::string_view, 3> marker_keys;
  std::string_view invalid_provenance;
};

constexpr RecordTable kSessionTable = {
    "SELECT session_id, record FROM session_records", 1, "UPDATE session_records SET record = ?1 WHERE session_id = ?2",
    {"session_id", "workspace", "namespace_id"}, "invalid session workspace provenance: "};
constexpr RecordTable kRunTable = {"SELECT session_id, run_id, record FROM run_records", 2,
                                   "UPDATE run_records SET record = ?1 WHERE session_id = ?2 AND run_id = ?3",
                                   {"run_id", "conversation_id", "config_snapshot"},
                                   "invalid run config provenance: "};

bool recognisably_a_record(std::string_view text, const RecordTable& table) {
  if (looks_like_versioned_envelope(text)) return true;
  const auto object = payload_object(text);
  if (!object) return false;
  for (const auto key : table.marker_keys) {
    if (object->contains(std::string(key))) return true;
  }
  return false;
}

// Every row is read (and its new text made) before the first update of the table.
template <class T>
StoreResult<void> rewrite_records(sqlite::Connection& connection, const RecordTable& table) {
  struct Rewritten {
    std::vector<std::string> keys;
    std::string text;
  };
  std::vector<Rewritten> rewritten;
  auto read = hooks::for_each_row(connection, table.select, [&](const sqlite::Statement& statement) -> StoreResult<void> {
    Rewritten row;
    for (int column = 0; column < table.key_columns; ++column) {
      auto key = text_column(statement, column);
      if (!key) return base::forward_error(std::move(key));
      row.keys.push_back(std::move(*key));
    }
    auto record_text = text_column(statement, table.key_columns);
    if (!record_text) return base::forward_error(std::move(record_text));
    auto record = core::from_versioned_json<T>(*record_text);
    if (!record) {
      if (recognisably_a_record(*record_text, table)) return failed(record.error().display());
      return {};
    }
    if (auto valid = record->validate_provenance(); !valid) {
      return failed(std::string(table.invalid_provenance).append(valid.error()));
    }
    auto text = sqlite::serialize_json_record(*record);
    if (!text) return base::forward_error(std::move(text));
    row.text = std::move(*text);
    rewritten.push_back(std::move(row));
    return {};
  });
  if (!read) return read;
  for (const auto& row : rewritten) {
    auto update = connection.cached(table.update);
    if (!update) return mapped(std::move(update.error()));
    auto& statement = **update;
    auto bound = statement.bind(1, std::string_view(row.text));
    for (std::size_t i = 0; bound && i < row.keys.size(); ++i) {
      bound = statement.bind(static_cast<int>(i) + 2, std::string_view(row.keys[i]));
    }
    if (!bound) return mapped(std::move(bound.error()));
    auto done = statement.execute();
    statement.reset();
    if (!done) return mapped(std::move(done.error()));
  }
  return {};
}

}  // namespace

StoreResult<void> backfill_run_evidence_digests(sqlite::Connection& connection) {
  // The record is read (a NULL one fails) and not looked at.
  auto seals = hooks::read_rows<std::string, std::string, std::string, std::string>(
      connection, "SELECT session_id, run_id, record, updated_at FROM run_records");
  if (!seals) return base::forward_error(std::move(seals));
  auto insert = connection.prepare(
      "INSERT OR IGNORE INTO run_evidence_commits\n(session_id, run_id, digest, created_at) VALUES (?1, ?2, ?3, ?4)");
  if (!insert) return mapped(std::move(insert.error()));
  // A run sealed already keeps its digest.
  for (const auto& [session_id, run_id, record, updated_at] : *seals) {
    insert->reset();
    if (auto bound = insert->bind_all(std::string_view(session_id), std::string_view(run_id), kLegacyUnsealed,
                                      std::string_view(updated_at));
        !bound) {
      return mapped(std::move(bound.error()));
    }
    if (auto done = insert->execute(); !done) return mapped(std::move(done.error()));
  }
  return {};
}

StoreResult<void> rewrite_session_and_run_provenance_v2(sqlite::Connection& connection) {
  if (auto sessions = rewrite_records<session::SessionRecord>(connection, kSessionTable); !sessions) return sessions;
  return rewrite_records<session::RunRecord>(connection, kRunTable);
}

}  // namespace quorvantis::storage::migrations
