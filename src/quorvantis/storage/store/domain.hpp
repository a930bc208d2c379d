#pragma once
// How the run evidence commit writes one evidence row: a repeat of the same record is harmless, a
// different record under a taken key is refused. "Same" means equal values (JSON key order ignored,
// 1 not 1.0, times to the nanosecond); equal texts stand for equal values only where the text reads
// back as the value it was written from. Every function here runs inside the caller's transaction
// on the caller's locked connection and never begins, commits or rolls back.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/session/approval.hpp"
#include "quorvantis/session/evidence.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"
#include "quorvantis/stream/replay.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::storage::domain {

// The tables and id columns the statements below are written for; only these names reach SQL.
enum class EvidenceTable {
  approval_records,
  deferred_tool_records,
  run_context_records,
  run_environment_records,
  replay_events,
  display_message_records,
};
enum class IdColumn { approval_id, deferred_id };

std::string_view table_name(EvidenceTable table);
std::string_view column_name(IdColumn column);

// `record_text` is always the caller's encoding of the record offered next to it; time texts are
// column times ("+00:00").
session::StoreResult<void> insert_exact_stream_record(sqlite::Connection& connection, std::string_view session_id,
                                                      std::string_view run_id, std::int64_t sequence,
                                                      std::string_view record_text,
                                                      const stream::AgentStreamRecord& record);
// The same, telling whether the row was new (true) or an equal one was stored (false).
session::StoreResult<bool> insert_or_verify_stream_record(sqlite::Connection& connection,
                                                          std::string_view session_id, std::string_view run_id,
                                                          std::int64_t sequence, std::string_view record_text,
                                                          const stream::AgentStreamRecord& record);
// Looks a taken key up by the checkpoint id, so an id already stored at another sequence is a
// checkpoint conflict. `text_round_trips`: the writer of `record_text` knows it reads back as
// `checkpoint` (else the text is judged on its own). `shared_text`, when given, is `record_text`
// itself, shared: a row inserted with it is known to hold it (see sqlite/row_proofs.hpp), and a
// taken key whose row is known so is judged by that text, unread.
session::StoreResult<void> insert_exact_checkpoint(sqlite::Connection& connection, std::string_view session_id,
                                                   std::string_view run_id, std::int64_t sequence,
                                                   std::string_view checkpoint_id, std::string_view record_text,
                                                   const context::AgentCheckpoint& checkpoint,
                                                   std::string_view created_at, bool text_round_trips = false,
                                                   const std::shared_ptr<const base::LargeString>& shared_text = nullptr);
// The same, telling whether the row was new (true) or an equal one was stored (false).
session::StoreResult<bool> insert_or_verify_checkpoint(sqlite::Connection& connection, std::string_view session_id,
                                                       std::string_view run_id, std::int64_t sequence,
                                                       std::string_view checkpoint_id, std::string_view record_text,
                                                       const context::AgentCheckpoint& checkpoint,
                                                       std::string_view created_at, bool text_round_trips = false,
                                                       const std::shared_ptr<const base::LargeString>& shared_text = nullptr);
// The key a checkpoint row is known under to the connection's row proofs.
std::string checkpoint_row_key(std::string_view session_id, std::string_view run_id, std::string_view checkpoint_id);
session::StoreResult<void> insert_exact_hitl_record(sqlite::Connection& connection, EvidenceTable table,
                                                    IdColumn id_column, std::string_view session_id,
                                                    std::string_view run_id, std::string_view record_id,
                                                    std::string_view record_text,
                                                    const session::ApprovalRecord& record,
                                                    std::string_view updated_at, std::string_view label);
session::StoreResult<void> insert_exact_hitl_record(sqlite::Connection& connection, EvidenceTable table,
                                                    IdColumn id_column, std::string_view session_id,
                                                    std::string_view run_id, std::string_view record_id,
                                                    std::string_view record_text,
                                                    const session::DeferredToolRecord& record,
                                                    std::string_view updated_at, std::string_view label);
session::StoreResult<void> insert_exact_versioned_run_record(sqlite::Connection& connection, EvidenceTable table,
                                                             std::string_view session_id, std::string_view run_id,
                                                             std::string_view record_text,
                                                             const context::ResumableState& record,
                                                             std::string_view updated_at, std::string_view label);
// For a record kept as plain JSON (the run's environment state).
session::StoreResult<void> insert_exact_opaque_run_record(sqlite::Connection& connection, EvidenceTable table,
                                                          std::string_view session_id, std::string_view run_id,
                                                          std::string_view record_text, const base::Json& value,
                                                          std::string_view updated_at, std::string_view label);
// `family` only names the stream in the conflict text ("replay", "display").
session::StoreResult<void> insert_exact_replay_event(sqlite::Connection& connection, EvidenceTable table,
                                                     std::string_view family, std::string_view scope,
                                                     std::int64_t sequence, std::string_view record_text,
                                                     const stream::ReplayEvent& event, std::string_view created_at);
session::StoreResult<void> insert_exact_display_snapshot(sqlite::Connection& connection, std::string_view scope,
                                                         std::string_view record_text,
                                                         const stream::ReplaySnapshot& snapshot,
                                                         std::string_view updated_at);

// A stored pending approval takes its resolved form; nothing else about it may change.
session::StoreResult<void> replace_resolved_approval(sqlite::Connection& connection,
                                                     const session::ApprovalRecord& approval,
                                                     std::string_view record_text);
// A stored pending or waiting deferred tool takes its resolved form (metadata may change too).
session::StoreResult<void> replace_resolved_deferred_tool(sqlite::Connection& connection,
                                                          const session::DeferredToolRecord& deferred,
                                                          std::string_view record_text);

session::CheckpointRef checkpoint_ref(const context::AgentCheckpoint& checkpoint, base::Timestamp created_at);
// No cursor of the commit may move back behind the stored run's or the session's of the same
// family and scope.
session::StoreResult<void> validate_cursor_progression(const session::RunEvidenceCommit& commit,
                                                       const std::optional<session::RunRecord>& stored_run,
                                                       const session::SessionRecord& session);

}  // namespace quorvantis::storage::domain
