// The data hook of migration 3: display messages and display snapshots used to live in the replay
// log's tables; they move to the tables the stream archive reads. A row that disagrees with one
// already there stops the migration instead of being lost; snapshots of the replay log stay.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/storage/migrations/migration_hooks.hpp"
#include "quorvantis/storage/migrations/migrations.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::storage::migrations {

using hooks::failed;
using hooks::integer_column;
using hooks::mapped;
using hooks::text_column;

namespace {

// Both forms of a stored event: bare (version 0) and inside its envelope.
constexpr std::string_view kIsDisplayEvent =
    "json_extract(record, '$.event.kind') = 'display_message'\n"
    "OR json_extract(record, '$.payload.event.kind') = 'display_message'";

// Whether a text the snapshot reader refused was meant as a display snapshot all the same.
bool looks_like_display_snapshot(std::string_view text) {
  const auto object = payload_object(text);
  if (!object) return false;
  if (object->contains("revision")) return true;
  const auto schema = object->find("schema");
  return schema != object->end() && schema->second.is_string() &&
         schema->second.get<std::string>() == stream::ReplaySnapshot::kSchema;
}

}  // namespace

StoreResult<void> move_legacy_display_snapshots(sqlite::Connection& connection) {
  auto exists = table_exists(connection, "replay_snapshot_records");
  if (!exists) return base::forward_error(std::move(exists));
  if (!*exists) return {};
  auto rows = hooks::read_rows<std::string, std::string, std::string>(
      connection, "SELECT scope, record, updated_at FROM replay_snapshot_records ORDER BY scope");
  if (!rows) return base::forward_error(std::move(rows));
  std::vector<std::string> moved;
  for (const auto& [row_scope, record, updated_at] : *rows) {
    auto snapshot = core::from_versioned_json<stream::ReplaySnapshot>(record);
    if (!snapshot) {
      // Text of some other kind is not ours to judge: it stays where it is.
      if (looks_like_display_snapshot(record)) return failed(snapshot.error().display());
      continue;
    }
    const stream::ReplayScope scope(row_scope);
    if (!snapshot->scope) snapshot->scope = scope;
    if (*snapshot->scope != scope) return failed("snapshot scope mismatch while splitting display scope " + row_scope);
    // A snapshot of the replay log itself.
    if (snapshot->cursor && snapshot->cursor->family == stream::ReplayCursorFamily::replay_event) continue;
    if (auto valid = snapshot->validate(stream::ReplayCursorFamily::display, scope); !valid) {
      return failed(valid.error().display());
    }
    auto text = sqlite::serialize_json_record(*snapshot);
    if (!text) return base::forward_error(std::move(text));
    auto inserted = sqlite::execute_statement(
        connection, "INSERT OR IGNORE INTO display_snapshot_records (scope, record, updated_at)\nVALUES (?1, ?2, ?3)",
        row_scope, *text, updated_at);
    if (!inserted) return base::forward_error(std::move(inserted));
    if (*inserted == 0) {
      auto stored_text =
          sqlite::query_text(connection, "SELECT record FROM display_snapshot_records WHERE scope = ?1", row_scope);
      if (!stored_text) return base::forward_error(std::move(stored_text));
      auto stored = sqlite::deserialize_json_record<stream::ReplaySnapshot>(*stored_text);
      if (!stored) return base::forward_error(std::move(stored));
      if (!sqlite::same_record_value(*stored, *snapshot)) {
        return failed("migration payload conflict while splitting display snapshot for scope " + row_scope);
      }
    }
    moved.push_back(row_scope);
  }
  for (const auto& scope : moved) {
    auto deleted = sqlite::execute_statement(connection, "DELETE FROM replay_snapshot_records WHERE scope = ?1", scope);
    if (!deleted) return base::forward_error(std::move(deleted));
  }
  return {};
}

StoreResult<void> backfill_display_message_records(sqlite::Connection& connection) {
  auto exists = table_exists(connection, "replay_events");
  if (!exists) return base::forward_error(std::move(exists));
  if (!*exists) return move_legacy_display_snapshots(connection);
  auto rows = hooks::read_rows<std::string, std::int64_t, std::string, std::string>(
      connection, fmt::format("SELECT scope, sequence_no, record, created_at\nFROM replay_events\nWHERE {}\n"
                              "ORDER BY scope, sequence_no",
                              kIsDisplayEvent));
  if (!rows) return base::forward_error(std::move(rows));
  for (const auto& [scope, sequence_no, record, created_at] : *rows) {
    auto event = sqlite::deserialize_json_record<stream::ReplayEvent>(record);
    if (!event) return base::forward_error(std::move(event));
    if (!std::holds_alternative<stream::ReplayDisplayMessage>(event->event)) {
      return failed(fmt::format("display backfill selected a non-display replay event for scope {} at sequence {}",
                                scope, sequence_no));
    }
    auto text = sqlite::serialize_json_record(*event);
    if (!text) return base::forward_error(std::move(text));
    auto inserted = sqlite::execute_statement(
        connection,
        "INSERT OR IGNORE INTO display_message_records\n(scope, sequence_no, record, created_at)\nVALUES (?1, ?2, ?3, ?4)",
        scope, sequence_no, *text, created_at);
    if (!inserted) return base::forward_error(std::move(inserted));
    if (*inserted > 0) continue;
    auto stored_text = sqlite::query_text(
        connection, "SELECT record FROM display_message_records\nWHERE scope = ?1 AND sequence_no = ?2", scope,
        sequence_no);
    if (!stored_text) return base::forward_error(std::move(stored_text));
    auto stored = sqlite::deserialize_json_record<stream::ReplayEvent>(*stored_text);
    if (!stored) return base::forward_error(std::move(stored));
    if (!sqlite::same_record_value(*stored, *event)) {
      return failed(fmt::format("migration payload conflict while splitting display scope {} at sequence {}", scope,
                                sequence_no));
    }
  }
  auto deleted = connection.execute_batch(fmt::format("DELETE FROM replay_events\nWHERE {}", kIsDisplayEvent));
  if (!deleted) return mapped(std::move(deleted.error()));
  return move_legacy_display_snapshots(connection);
}

}  // namespace quorvantis::storage::migrations
