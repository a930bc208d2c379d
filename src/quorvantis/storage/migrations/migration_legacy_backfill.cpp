// The data hook of migration 2: carries the rows of older databases (the tables kept before the
// migrations existed, and migration 1's own tables) into the namespaced tables. It changes no older
// table. A row whose key is already in the target is never overwritten: identical content is
// accepted, differing content, or a row the target cannot take, stops the migration.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/session/run_record.hpp"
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

constexpr std::string_view kSameRun = "target.session_id = source.session_id AND target.run_id = source.run_id";

// Of several legacy context states of one run, the latest one (the highest rowid on a tie) is the
// state the run resumes from; the others are older saves.
constexpr std::string_view kLatestContextState =
    "NOT EXISTS (SELECT 1 FROM context_states AS later\n"
    "WHERE later.session_id = source.session_id AND later.run_id = source.run_id\n"
    "AND (later.created_at > source.created_at\n"
    "OR (later.created_at = source.created_at AND later.rowid > source.rowid)))";

enum CopyIndex : std::size_t {
  kSessions,
  kRuns,
  kRawStreamRecords,
  kContextStates,
  kApprovals,
  kDeferredTools,
  kReplaySnapshots,
};

// In the order of `CopyIndex`.
constexpr std::array<CompatibleTableBackfill, 7> kCompatibleCopies = {{
    {"sessions", "session_records", {"record_json"}, "session_id, record, created_at, updated_at", "session_id",
     ", created_at, updated_at", "target.session_id = source.session_id", {}},
    {"runs", "run_records", {"record_json"}, "session_id, run_id, record, sequence_no, created_at, updated_at",
     "session_id, run_id", ", sequence_no, created_at, updated_at", kSameRun, {}},
    {"raw_stream_records", "stream_records", {"record_json"}, "session_id, run_id, sequence_no, record",
     "session_id, run_id, sequence_no", "",
     "target.session_id = source.session_id AND target.run_id = source.run_id AND target.sequence_no = "
     "source.sequence_no",
     {}},
    {"context_states", "run_context_records", {"state_json"}, "session_id, run_id, record, updated_at",
     "session_id, run_id", ", created_at", kSameRun, kLatestContextState},
    {"approvals", "approval_records", {"record", "record_json"}, "session_id, run_id, approval_id, record, updated_at",
     "session_id, run_id, approval_id", ", updated_at",
     "target.session_id = source.session_id AND target.run_id = source.run_id AND target.approval_id = "
     "source.approval_id",
     {}},
    {"deferred_tools", "deferred_tool_records", {"record", "record_json"},
     "session_id, run_id, deferred_id, record, updated_at", "session_id, run_id, deferred_id", ", updated_at",
     "target.session_id = source.session_id AND target.run_id = source.run_id AND target.deferred_id = "
     "source.deferred_id",
     {}},
    {"replay_snapshots", "replay_snapshot_records", {"record", "snapshot_json"}, "scope, record, updated_at", "scope",
     ", updated_at", "target.scope = source.scope", {}},
}};

// Display-message step: each legacy message becomes a display replay event of its run's scope, at
// the legacy row's sequence.
StoreResult<void> backfill_display_messages(sqlite::Connection& connection) {
  auto usable = table_has_column(connection, "display_messages", "message_json");
  if (!usable) return base::forward_error(std::move(usable));
  if (!*usable) return {};
  auto rows = hooks::read_rows<std::string, std::int64_t, std::string, std::string>(
      connection,
      "SELECT run_id, sequence_no, message_json, created_at\nFROM display_messages\n"
      "ORDER BY session_id, run_id, sequence_no");
  if (!rows) return base::forward_error(std::move(rows));
  for (const auto& [run_id, sequence_no, message_text, created_at] : *rows) {
    auto message = base::from_json_text<stream::DisplayMessage>(message_text);
    if (!message) {
      return failed(fmt::format("invalid legacy display message for run {} at sequence {}: {}", run_id, sequence_no,
                                message.error().message));
    }
    const auto scope = stream::run_scope(run_id);
    const auto event = stream::ReplayEvent::display(scope, std::move(*message));
    auto text = sqlite::serialize_json_record(event);
    if (!text) return base::forward_error(std::move(text));
    auto inserted = sqlite::execute_statement(
        connection, "INSERT OR IGNORE INTO replay_events (scope, sequence_no, record, created_at)\nVALUES (?1, ?2, ?3, ?4)",
        scope.str(), sequence_no, *text, created_at);
    if (!inserted) return base::forward_error(std::move(inserted));
    if (*inserted > 0) continue;
    auto stored_text = sqlite::query_text(connection, "SELECT record FROM replay_events WHERE scope = ?1 AND sequence_no = ?2",
                                          scope.str(), sequence_no);
    if (!stored_text) return base::forward_error(std::move(stored_text));
    auto stored = sqlite::deserialize_json_record<stream::ReplayEvent>(*stored_text);
    if (!stored) return base::forward_error(std::move(stored));
    if (!sqlite::same_record_value(*stored, event)) {
      return failed(fmt::format("migration payload conflict while backfilling display message for scope {} at sequence {}",
                                scope.str(), sequence_no));
    }
  }
  return {};
}

// One checkpoint row, validated, with the canonical text that will be stored for it.
struct CheckpointRow {
  std::string session_id;
  std::string run_id;
  std::int64_t sequence_no = 0;
  std::string checkpoint_id;
  std::string created_at;
  std::optional<context::AgentCheckpoint> checkpoint;  // none: a matching reference, nothing stored
  std::string canonical;
};

StoreResult<void> validate_checkpoint_row(CheckpointRow& row, std::string_view payload, bool legacy_layout) {
  auto checkpoint = core::from_versioned_json<context::AgentCheckpoint>(payload);
  if (checkpoint) {
    auto step = sqlite::checked_sql_integer(checkpoint->run_step);
    if (!step) return base::forward_error(std::move(step));
    if (checkpoint->checkpoint_id.str() != row.checkpoint_id || checkpoint->run_id.str() != row.run_id ||
        *step != row.sequence_no) {
      return failed("legacy AgentCheckpoint identity mismatch for " + row.checkpoint_id);
    }
    auto canonical = sqlite::serialize_json_record(*checkpoint);
    if (!canonical) return base::forward_error(std::move(canonical));
    row.canonical = std::move(*canonical);
    row.checkpoint = std::move(*checkpoint);
    return {};
  }
  if (!legacy_layout) {
    return failed(fmt::format("invalid storage-v1 AgentCheckpoint payload for {}: {}", row.checkpoint_id,
                              checkpoint.error().display()));
  }
  auto reference = base::from_json_text<session::CheckpointRef>(payload);
  if (!reference) {
    return failed(fmt::format("unsupported legacy checkpoint payload for {}: AgentCheckpoint={}; CheckpointRef={}",
                              row.checkpoint_id, checkpoint.error().display(), reference.error().message));
  }
  const auto sequence = sqlite::to_sql_integer(reference->sequence);
  if (!sequence || *sequence != row.sequence_no || reference->run_id.str() != row.run_id ||
      reference->checkpoint_id.str() != row.checkpoint_id) {
    return failed("legacy CheckpointRef identity mismatch for " + row.checkpoint_id);
  }
  return {};
}

// Checkpoint step: every row is validated before the first is written; a reference without a
// checkpoint body stores nothing.
StoreResult<void> backfill_checkpoints(sqlite::Connection& connection) {
  auto exists = table_exists(connection, "checkpoints");
  if (!exists) return base::forward_error(std::move(exists));
  if (!*exists) return {};
  auto storage_v1 = table_has_column(connection, "checkpoints", "record");
  if (!storage_v1) return base::forward_error(std::move(storage_v1));
  bool legacy_layout = false;
  if (!*storage_v1) {
    auto legacy = table_has_column(connection, "checkpoints", "checkpoint_json");
    if (!legacy) return base::forward_error(std::move(legacy));
    if (!*legacy) return failed("recognized checkpoints table has no supported payload column");
    legacy_layout = true;
  }
  const auto select = fmt::format(
      "SELECT session_id, run_id, sequence_no, checkpoint_id, {}, created_at\n"
      "FROM checkpoints ORDER BY session_id, run_id, sequence_no, checkpoint_id",
      legacy_layout ? "checkpoint_json" : "record");
  auto read = hooks::read_rows<std::string, std::string, std::int64_t, std::string, std::string, std::string>(
      connection, select);
  if (!read) return base::forward_error(std::move(read));
  std::vector<CheckpointRow> rows;
  for (auto& [session_id, run_id, sequence_no, checkpoint_id, payload, created_at] : *read) {
    CheckpointRow row;
    row.session_id = std::move(session_id);
    row.run_id = std::move(run_id);
    row.sequence_no = sequence_no;
    row.checkpoint_id = std::move(checkpoint_id);
    row.created_at = std::move(created_at);
    if (auto valid = validate_checkpoint_row(row, payload, legacy_layout); !valid) return valid;
    if (row.checkpoint) rows.push_back(std::move(row));
  }
  for (const auto& row : rows) {
    auto inserted = sqlite::execute_statement(
        connection,
        "INSERT OR IGNORE INTO checkpoint_records\n(session_id, run_id, sequence_no, checkpoint_id, record, "
        "created_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        row.session_id, row.run_id, row.sequence_no, row.checkpoint_id, row.canonical, row.created_at);
    if (!inserted) return base::forward_error(std::move(inserted));
    if (*inserted > 0) continue;
    auto stored_text = sqlite::query_text(
        connection, "SELECT record FROM checkpoint_records\nWHERE session_id = ?1 AND run_id = ?2 AND checkpoint_id = ?3",
        row.session_id, row.run_id, row.checkpoint_id);
    if (!stored_text) return base::forward_error(std::move(stored_text));
    auto stored = core::from_versioned_json<context::AgentCheckpoint>(*stored_text);
    if (!stored) {
      return failed(fmt::format("invalid canonical AgentCheckpoint payload for {}: {}", row.checkpoint_id,
                                stored.error().display()));
    }
    if (!sqlite::same_record_value(*stored, *row.checkpoint)) {
      return failed("migration payload conflict while backfilling checkpoint " + row.checkpoint_id);
    }
  }
  return {};
}

}  // namespace

StoreResult<void> backfill_compatible_table(sqlite::Connection& connection, const CompatibleTableBackfill& copy) {
  auto exists = table_exists(connection, copy.legacy);
  if (!exists) return base::forward_error(std::move(exists));
  if (!*exists) return {};
  std::optional<std::string_view> payload;
  for (const auto candidate : copy.candidates) {
    if (candidate.empty()) continue;
    auto present = table_has_column(connection, copy.legacy, candidate);
    if (!present) return base::forward_error(std::move(present));
    if (*present) {
      payload = candidate;
      break;
    }
  }
  if (!payload) return {};
  const auto legacy = copy.legacy.view();
  const auto target = copy.target.view();
  const std::string and_selected = copy.selection.empty() ? "" : fmt::format("\nAND {}", copy.selection);
  const auto conflict = [&] {
    return failed(fmt::format("migration payload conflict while backfilling {} into {}", legacy, target));
  };
  auto differing = hooks::query_count(
      connection, fmt::format("SELECT COUNT(*) FROM {} AS source\nJOIN {} AS target ON {}\n"
                              "WHERE source.{} <> target.record{}",
                              legacy, target, copy.join, *payload, and_selected));
  if (!differing) return base::forward_error(std::move(differing));
  if (*differing > 0) return conflict();
  const auto copied = connection.execute_batch(
      fmt::format("INSERT OR IGNORE INTO {} ({})\nSELECT {}, {}{}\nFROM {} AS source{}", target, copy.target_columns,
                  copy.key_columns, *payload, copy.suffix, legacy,
                  copy.selection.empty() ? "" : fmt::format("\nWHERE {}", copy.selection)));
  if (!copied) return mapped(std::move(copied.error()));
  // The copy skips every row the target refuses, not only repeats: a run whose number is taken in
  // its session, a NULL payload. Such a row would be lost (or orphan its run's rows), so it stops
  // the migration like a differing row.
  auto missing = hooks::query_count(
      connection, fmt::format("SELECT COUNT(*) FROM {} AS source\n"
                              "WHERE NOT EXISTS (SELECT 1 FROM {} AS target WHERE {}){}",
                              legacy, target, copy.join, and_selected));
  if (!missing) return base::forward_error(std::move(missing));
  if (*missing > 0) return conflict();
  return {};
}

StoreResult<void> backfill_legacy_display_messages(sqlite::Connection& connection) {
  return backfill_display_messages(connection);
}

StoreResult<void> backfill_legacy_environment_states(sqlite::Connection& connection) {
  auto usable = table_has_column(connection, "environment_states", "state_json");
  if (!usable) return base::forward_error(std::move(usable));
  if (!*usable) return {};
  auto disagreeing = hooks::query_count(
      connection,
      "SELECT COUNT(*) FROM environment_states AS left_state\nJOIN environment_states AS right_state\n"
      "ON left_state.session_id = right_state.session_id\nAND left_state.run_id = right_state.run_id\n"
      "AND left_state.rowid < right_state.rowid\nWHERE left_state.state_json <> right_state.state_json");
  if (!disagreeing) return base::forward_error(std::move(disagreeing));
  if (*disagreeing > 0) return failed("migration payload conflict among legacy environment states");
  auto differing = hooks::query_count(
      connection,
      "SELECT COUNT(*) FROM environment_states AS source\nJOIN run_environment_records AS target\n"
      "ON target.session_id = source.session_id\nAND target.run_id = source.run_id\n"
      "WHERE source.state_json <> target.record");
  if (!differing) return base::forward_error(std::move(differing));
  if (*differing > 0) {
    return failed("migration payload conflict while backfilling environment_states into run_environment_records");
  }
  auto copied = connection.execute_batch(
      "INSERT OR IGNORE INTO run_environment_records\n(session_id, run_id, record, updated_at)\n"
      "SELECT session_id, run_id, state_json, MAX(created_at)\nFROM environment_states\n"
      "GROUP BY session_id, run_id, state_json");
  if (!copied) return mapped(std::move(copied.error()));
  return {};
}

StoreResult<void> backfill_checkpoint_records(sqlite::Connection& connection) {
  return backfill_checkpoints(connection);
}

StoreResult<void> backfill_namespaced_evidence_tables(sqlite::Connection& connection) {
  const auto copy = [&](std::size_t index) { return backfill_compatible_table(connection, kCompatibleCopies[index]); };
  // Runs come before every table whose rows refer to their run.
  const std::array<std::function<StoreResult<void>()>, 10> steps = {
      [&] { return copy(kSessions); },
      [&] { return copy(kRuns); },
      [&] { return copy(kRawStreamRecords); },
      [&] { return backfill_legacy_display_messages(connection); },
      [&] { return copy(kContextStates); },
      [&] { return backfill_legacy_environment_states(connection); },
      [&] { return backfill_checkpoint_records(connection); },
      [&] { return copy(kApprovals); },
      [&] { return copy(kDeferredTools); },
      [&] { return copy(kReplaySnapshots); },
  };
  for (const auto& step : steps) {
    if (auto done = step(); !done) return done;
  }
  return {};
}

std::optional<base::JsonObject> payload_object(std::string_view text) {
  auto parsed = base::parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed->get<base::JsonObject>();
}

bool looks_like_versioned_envelope(std::string_view text) {
  const auto object = payload_object(text);
  return object && (object->contains("schema") || object->contains("version"));
}

}  // namespace quorvantis::storage::migrations
