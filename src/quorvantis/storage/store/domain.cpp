#include "quorvantis/storage/store/domain.hpp"

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/fields.hpp"
#include "quorvantis/core/lifecycle.hpp"
#include "quorvantis/storage/kept/history_decoding.hpp"
#include "quorvantis/storage/kept/record_texts.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/row_proofs.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::domain {

namespace {

using session::SessionStoreError;
using session::StoreResult;

constexpr std::string_view kInsertStream =
    "INSERT OR IGNORE INTO stream_records (session_id, run_id, sequence_no, record)\nVALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kLookupStream =
    "SELECT record FROM stream_records\nWHERE session_id = ?1 AND run_id = ?2 AND sequence_no = ?3";
constexpr std::string_view kInsertCheckpoint =
    "INSERT OR IGNORE INTO checkpoint_records\n(session_id, run_id, sequence_no, checkpoint_id, record, created_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kLookupCheckpoint =
    "SELECT record FROM checkpoint_records\nWHERE session_id = ?1 AND run_id = ?2 AND checkpoint_id = ?3";
constexpr std::string_view kInsertSnapshot =
    "INSERT OR IGNORE INTO display_snapshot_records (scope, record, updated_at)\nVALUES (?1, ?2, ?3)";
constexpr std::string_view kLookupSnapshot = "SELECT record FROM display_snapshot_records WHERE scope = ?1";
constexpr std::string_view kLookupApproval =
    "SELECT record FROM approval_records\nWHERE session_id = ?1 AND run_id = ?2 AND approval_id = ?3";
constexpr std::string_view kUpdateApproval =
    "UPDATE approval_records SET record = ?1, updated_at = ?2\nWHERE session_id = ?3 AND run_id = ?4 AND approval_id = ?5";
constexpr std::string_view kLookupDeferred =
    "SELECT record FROM deferred_tool_records\nWHERE session_id = ?1 AND run_id = ?2 AND deferred_id = ?3";
constexpr std::string_view kUpdateDeferred =
    "UPDATE deferred_tool_records SET record = ?1, updated_at = ?2\n"
    "WHERE session_id = ?3 AND run_id = ?4 AND deferred_id = ?5";

// Whether the stored text holds the same value as `offered`. A record holding a history reads its
// messages through the texts decoded before.
template <class T>
auto same_record(const sqlite::Connection& connection, const T& offered) {
  return [texts = connection.kept_texts(), &offered](std::string_view text) -> StoreResult<bool> {
    auto stored = [texts, text] {
      if constexpr (requires { HistoryPlace<T>::path; }) {
        return deserialize_record_with_history<T>(texts != nullptr ? &texts->decoded : nullptr, text);
      } else {
        return sqlite::deserialize_json_record<T>(text);
      }
    }();
    if (!stored) return base::forward_error(std::move(stored));
    return sqlite::same_record_value(*stored, offered);
  };
}

// A row of a table whose rows the connection vouches for (see sqlite/row_proofs.hpp): its key, and the
// offered text shared, when the caller holds it so (null otherwise).
struct ProvenRow {
  sqlite::RowProofs& proofs;
  sqlite::ProvenTable table;
  std::string key;
  const std::shared_ptr<const base::LargeString>& text;
};

// The one exact-insert rule: insert when the key is free (true); else the stored record must be
// the same (false). The stored text is read where the engine holds it, or not at all when the row
// is known to hold a text this connection wrote (`proven`). A stored text byte for byte the
// offered one is that record when the offered text reads back as a record written as the same
// text (`offered_round_trips`, or a text free of what could read back otherwise): evidence written
// again then costs no decoding. Any other text is decoded and compared by value.
template <class Same, class Conflict, class... Insert, class... Lookup>
StoreResult<bool> insert_or_verify(sqlite::Connection& connection, std::string_view insert_sql,
                                   const std::tuple<Insert...>& insert, std::string_view lookup_sql,
                                   const std::tuple<Lookup...>& lookup, std::string_view offered_text, Same same,
                                   Conflict conflict, bool offered_round_trips = false,
                                   const ProvenRow* proven = nullptr) {
  const auto before = proven != nullptr ? proven->proofs.changes(proven->table) : 0;
  auto changed = std::apply(
      [&](const auto&... values) { return sqlite::execute_statement(connection, insert_sql, values...); }, insert);
  if (!changed) return base::forward_error(std::move(changed));
  if (*changed > 0) {
    if (proven != nullptr && proven->text) {
      proven->proofs.prove_changed(proven->table, before, proven->key, proven->text);
    }
    return true;
  }
  const bool by_text = offered_round_trips || sqlite::plainly_round_trips(offered_text);
  const auto judge = [&](std::string_view text) -> StoreResult<bool> {
    const bool same_text =
        (text.data() == offered_text.data() && text.size() == offered_text.size()) || text == offered_text;
    if (by_text && same_text) return true;
    return same(text);
  };
  const auto verdict_of = [&](StoreResult<bool> equal) -> StoreResult<bool> {
    if (!equal) return base::forward_error(std::move(equal));
    if (!*equal) return std::unexpected(SessionStoreError::failed(conflict()));
    return false;
  };
  if (proven != nullptr) {
    if (const auto text = proven->proofs.text_of_key(proven->table, proven->key)) return verdict_of(judge(*text));
  }
  auto read = [&](const sqlite::Statement& row) -> sqlite::Result<StoreResult<bool>> {
    auto text = row.text_view(0);
    if (!text) return base::forward_error(std::move(text));
    return judge(*text);
  };
  auto verdict = std::apply(
      [&](const auto&... values) { return sqlite::query_first_row(connection, lookup_sql, read, values...); }, lookup);
  if (!verdict) return base::forward_error(std::move(verdict));
  if (!*verdict) return std::unexpected(sqlite::map_sqlite_session_error(sqlite::Error::no_rows()));
  return verdict_of(std::move(**verdict));
}

template <class... Args>
StoreResult<void> insert_exact(Args&&... args) {
  auto inserted = insert_or_verify(std::forward<Args>(args)...);
  if (!inserted) return base::forward_error(std::move(inserted));
  return {};
}

template <class T>
StoreResult<void> insert_exact_hitl(sqlite::Connection& connection, EvidenceTable table, IdColumn id_column,
                                    std::string_view session_id, std::string_view run_id, std::string_view record_id,
                                    std::string_view record_text, const T& record, std::string_view updated_at,
                                    std::string_view label) {
  const auto insert = fmt::format(
      "INSERT OR IGNORE INTO {}\n(session_id, run_id, {}, record, updated_at)\nVALUES (?1, ?2, ?3, ?4, ?5)",
      table_name(table), column_name(id_column));
  const auto lookup = fmt::format("SELECT record FROM {}\nWHERE session_id = ?1 AND run_id = ?2 AND {} = ?3",
                                  table_name(table), column_name(id_column));
  return insert_exact(connection, insert, std::tuple(session_id, run_id, record_id, record_text, updated_at), lookup,
                      std::tuple(session_id, run_id, record_id), record_text, same_record(connection, record), [&] {
                        return fmt::format("{} conflict for session {} run {} and id {}", label, session_id, run_id,
                                           record_id);
                      });
}

template <class Same>
StoreResult<void> insert_exact_run_record(sqlite::Connection& connection, EvidenceTable table,
                                          std::string_view session_id, std::string_view run_id,
                                          std::string_view record_text, Same same, std::string_view updated_at,
                                          std::string_view label) {
  const auto insert = fmt::format(
      "INSERT OR IGNORE INTO {} (session_id, run_id, record, updated_at)\nVALUES (?1, ?2, ?3, ?4)", table_name(table));
  const auto lookup = fmt::format("SELECT record FROM {} WHERE session_id = ?1 AND run_id = ?2", table_name(table));
  return insert_exact(connection, insert, std::tuple(session_id, run_id, record_text, updated_at), lookup,
                      std::tuple(session_id, run_id), record_text, std::move(same), [&] {
                        return fmt::format("{} conflict for session {} and run {}", label, session_id, run_id);
                      });
}

// The stored record of a replace-resolved rule; not found is the not-found kind with the id alone.
template <class T>
StoreResult<T> load_replaceable(sqlite::Connection& connection, std::string_view lookup, const T& record,
                                const std::string& id) {
  auto text = sqlite::query_optional_text(connection, lookup, record.session_id, record.run_id, id);
  if (!text) return base::forward_error(std::move(text));
  if (!*text) return std::unexpected(SessionStoreError::not_found(id));
  return sqlite::deserialize_json_record<T>(**text);
}

template <class T>
StoreResult<void> replace_resolved(sqlite::Connection& connection, std::string_view update, const T& record,
                                   const std::string& id, std::string_view record_text, const std::string& conflict) {
  auto changed = sqlite::execute_statement(connection, update, record_text,
                                           format_column_time(record.updated_at), record.session_id,
                                           record.run_id, id);
  if (!changed) return base::forward_error(std::move(changed));
  if (*changed != 1) return std::unexpected(SessionStoreError::failed(conflict));
  return {};
}

}  // namespace

std::string_view table_name(EvidenceTable table) {
  switch (table) {
    case EvidenceTable::approval_records: return "approval_records";
    case EvidenceTable::deferred_tool_records: return "deferred_tool_records";
    case EvidenceTable::run_context_records: return "run_context_records";
    case EvidenceTable::run_environment_records: return "run_environment_records";
    case EvidenceTable::replay_events: return "replay_events";
    case EvidenceTable::display_message_records: return "display_message_records";
  }
  return "";
}

std::string_view column_name(IdColumn column) {
  return column == IdColumn::approval_id ? "approval_id" : "deferred_id";
}

StoreResult<void> insert_exact_stream_record(sqlite::Connection& connection, std::string_view session_id,
                                             std::string_view run_id, std::int64_t sequence,
                                             std::string_view record_text, const stream::AgentStreamRecord& record) {
  auto inserted = insert_or_verify_stream_record(connection, session_id, run_id, sequence, record_text, record);
  if (!inserted) return base::forward_error(std::move(inserted));
  return {};
}

StoreResult<bool> insert_or_verify_stream_record(sqlite::Connection& connection, std::string_view session_id,
                                                 std::string_view run_id, std::int64_t sequence,
                                                 std::string_view record_text,
                                                 const stream::AgentStreamRecord& record) {
  return insert_or_verify(connection, kInsertStream, std::tuple(session_id, run_id, sequence, record_text), kLookupStream,
                      std::tuple(session_id, run_id, sequence), record_text, same_record(connection, record), [&] {
                        return fmt::format("stream record conflict for session {} run {} at sequence {}", session_id,
                                           run_id, sequence);
                      });
}

StoreResult<bool> insert_or_verify_checkpoint(sqlite::Connection& connection, std::string_view session_id,
                                              std::string_view run_id, std::int64_t sequence,
                                              std::string_view checkpoint_id, std::string_view record_text,
                                              const context::AgentCheckpoint& checkpoint,
                                              std::string_view created_at, bool text_round_trips,
                                              const std::shared_ptr<const base::LargeString>& shared_text) {
  std::optional<ProvenRow> proven;
  if (auto* proofs = connection.row_proofs()) {
    proven.emplace(ProvenRow{.proofs = *proofs,
                             .table = sqlite::ProvenTable::checkpoint_records,
                             .key = checkpoint_row_key(session_id, run_id, checkpoint_id),
                             .text = shared_text});
  }
  return insert_or_verify(
      connection, kInsertCheckpoint,
      std::tuple(session_id, run_id, sequence, checkpoint_id, record_text, created_at), kLookupCheckpoint,
      std::tuple(session_id, run_id, checkpoint_id), record_text, same_record(connection, checkpoint), [&] {
        return fmt::format("checkpoint conflict for session {} run {} at sequence {} checkpoint {}", session_id,
                           run_id, sequence, checkpoint_id);
      },
      text_round_trips, proven ? &*proven : nullptr);
}

StoreResult<void> insert_exact_checkpoint(sqlite::Connection& connection, std::string_view session_id,
                                          std::string_view run_id, std::int64_t sequence,
                                          std::string_view checkpoint_id, std::string_view record_text,
                                          const context::AgentCheckpoint& checkpoint, std::string_view created_at,
                                          bool text_round_trips, const std::shared_ptr<const base::LargeString>& shared_text) {
  auto inserted = insert_or_verify_checkpoint(connection, session_id, run_id, sequence, checkpoint_id, record_text,
                                              checkpoint, created_at, text_round_trips, shared_text);
  if (!inserted) return base::forward_error(std::move(inserted));
  return {};
}

std::string checkpoint_row_key(std::string_view session_id, std::string_view run_id, std::string_view checkpoint_id) {
  std::string key;
  key.reserve(session_id.size() + run_id.size() + checkpoint_id.size() + 2);
  key.append(session_id).push_back('\0');
  key.append(run_id).push_back('\0');
  key.append(checkpoint_id);
  return key;
}

StoreResult<void> insert_exact_hitl_record(sqlite::Connection& connection, EvidenceTable table, IdColumn id_column,
                                           std::string_view session_id, std::string_view run_id,
                                           std::string_view record_id, std::string_view record_text,
                                           const session::ApprovalRecord& record, std::string_view updated_at,
                                           std::string_view label) {
  return insert_exact_hitl(connection, table, id_column, session_id, run_id, record_id, record_text, record,
                           updated_at, label);
}

StoreResult<void> insert_exact_hitl_record(sqlite::Connection& connection, EvidenceTable table, IdColumn id_column,
                                           std::string_view session_id, std::string_view run_id,
                                           std::string_view record_id, std::string_view record_text,
                                           const session::DeferredToolRecord& record, std::string_view updated_at,
                                           std::string_view label) {
  return insert_exact_hitl(connection, table, id_column, session_id, run_id, record_id, record_text, record,
                           updated_at, label);
}

StoreResult<void> insert_exact_versioned_run_record(sqlite::Connection& connection, EvidenceTable table,
                                                    std::string_view session_id, std::string_view run_id,
                                                    std::string_view record_text,
                                                    const context::ResumableState& record,
                                                    std::string_view updated_at, std::string_view label) {
  return insert_exact_run_record(connection, table, session_id, run_id, record_text, same_record(connection, record), updated_at,
                                 label);
}

StoreResult<void> insert_exact_opaque_run_record(sqlite::Connection& connection, EvidenceTable table,
                                                 std::string_view session_id, std::string_view run_id,
                                                 std::string_view record_text, const base::Json& value,
                                                 std::string_view updated_at, std::string_view label) {
  auto same = [&value](std::string_view text) -> StoreResult<bool> {
    auto stored = base::parse_json_last_key_wins(text);
    if (!stored) return std::unexpected(sqlite::map_display_session_error(stored.error().message));
    return base::exact_equal(*stored, value);
  };
  return insert_exact_run_record(connection, table, session_id, run_id, record_text, same, updated_at, label);
}

StoreResult<void> insert_exact_replay_event(sqlite::Connection& connection, EvidenceTable table,
                                            std::string_view family, std::string_view scope, std::int64_t sequence,
                                            std::string_view record_text, const stream::ReplayEvent& event,
                                            std::string_view created_at) {
  const auto insert = fmt::format(
      "INSERT OR IGNORE INTO {} (scope, sequence_no, record, created_at)\nVALUES (?1, ?2, ?3, ?4)", table_name(table));
  const auto lookup = fmt::format("SELECT record FROM {} WHERE scope = ?1 AND sequence_no = ?2", table_name(table));
  return insert_exact(connection, insert, std::tuple(scope, sequence, record_text, created_at), lookup,
                      std::tuple(scope, sequence), record_text, same_record(connection, event), [&] {
                        return fmt::format("{} event conflict for scope {} at sequence {}", family, scope, sequence);
                      });
}

StoreResult<void> insert_exact_display_snapshot(sqlite::Connection& connection, std::string_view scope,
                                                std::string_view record_text, const stream::ReplaySnapshot& snapshot,
                                                std::string_view updated_at) {
  return insert_exact(connection, kInsertSnapshot, std::tuple(scope, record_text, updated_at), kLookupSnapshot,
                      std::tuple(scope), record_text, same_record(connection, snapshot),
                      [&] { return fmt::format("display snapshot conflict for scope {}", scope); });
}

StoreResult<void> replace_resolved_approval(sqlite::Connection& connection, const session::ApprovalRecord& approval,
                                            std::string_view record_text) {
  const auto& id = approval.approval_id;
  if (approval.status == session::ApprovalStatus::pending || !approval.decision) {
    return std::unexpected(SessionStoreError::failed(fmt::format("approval {} is not resolved", id)));
  }
  auto stored = load_replaceable(connection, kLookupApproval, approval, id);
  if (!stored) return base::forward_error(std::move(stored));
  if (sqlite::same_record_value(*stored, approval)) return {};
  const auto conflict = fmt::format("approval transition conflict for {}", id);
  const auto& a = *stored;
  const auto& b = approval;
  const bool replaceable =
      a.status == session::ApprovalStatus::pending && a.approval_id == b.approval_id &&
      a.session_id == b.session_id && a.run_id == b.run_id && a.action_id == b.action_id &&
      a.action_name == b.action_name && base::exact_equal(a.request, b.request) &&
      base::exact_equal(a.reviewed_arguments, b.reviewed_arguments) && a.created_at == b.created_at &&
      base::exact_equal(a.trace_context, b.trace_context) && base::exact_equal(a.metadata, b.metadata);
  if (!replaceable) return std::unexpected(SessionStoreError::failed(conflict));
  return replace_resolved(connection, kUpdateApproval, approval, id, record_text, conflict);
}

StoreResult<void> replace_resolved_deferred_tool(sqlite::Connection& connection,
                                                 const session::DeferredToolRecord& deferred,
                                                 std::string_view record_text) {
  using session::ExecutionStatus;
  const auto& id = deferred.deferred_id;
  const auto resolved = deferred.status == ExecutionStatus::completed || deferred.status == ExecutionStatus::failed ||
                        deferred.status == ExecutionStatus::cancelled;
  if (!resolved) return std::unexpected(SessionStoreError::failed(fmt::format("deferred tool {} is not resolved", id)));
  auto stored = load_replaceable(connection, kLookupDeferred, deferred, id);
  if (!stored) return base::forward_error(std::move(stored));
  if (sqlite::same_record_value(*stored, deferred)) return {};
  const auto conflict = fmt::format("deferred tool transition conflict for {}", id);
  const auto& a = *stored;
  const auto& b = deferred;
  const bool replaceable = (a.status == ExecutionStatus::pending || a.status == ExecutionStatus::waiting) &&
                           a.deferred_id == b.deferred_id && a.session_id == b.session_id && a.run_id == b.run_id &&
                           a.tool_call_id == b.tool_call_id && a.tool_name == b.tool_name &&
                           base::exact_equal(a.request, b.request) && a.created_at == b.created_at &&
                           base::exact_equal(a.trace_context, b.trace_context);
  if (!replaceable) return std::unexpected(SessionStoreError::failed(conflict));
  return replace_resolved(connection, kUpdateDeferred, deferred, id, record_text, conflict);
}

session::CheckpointRef checkpoint_ref(const context::AgentCheckpoint& checkpoint, base::Timestamp created_at) {
  return session::CheckpointRef{
      .checkpoint_id = checkpoint.checkpoint_id,
      .run_id = checkpoint.run_id,
      .sequence = checkpoint.run_step,
      .node = std::string(core::display_name(checkpoint.node)),
      .storage_ref = std::nullopt,
      .stream_cursor = checkpoint.resume.cursor.stream_cursor,
      .created_at = created_at,
      .metadata = checkpoint.metadata,
  };
}

StoreResult<void> validate_cursor_progression(const session::RunEvidenceCommit& commit,
                                              const std::optional<session::RunRecord>& stored_run,
                                              const session::SessionRecord& session) {
  for (const auto& cursor : commit.stream_cursors) {
    auto check = [&](const std::vector<session::StreamCursorRef>& previous) -> StoreResult<void> {
      for (const auto& earlier : previous) {
        if (auto valid = cursor.validate_progression(earlier); !valid) {
          return std::unexpected(SessionStoreError::failed(valid.error().display()));
        }
      }
      return {};
    };
    if (stored_run) {
      if (auto valid = check(stored_run->stream_cursors); !valid) return valid;
    }
    if (auto valid = check(session.stream_cursors); !valid) return valid;
  }
  return {};
}

}  // namespace quorvantis::storage::domain
