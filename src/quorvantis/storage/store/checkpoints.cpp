// The checkpoint operations of the SQLite store. A checkpoint row is inserted once; a repeat of the
// same checkpoint is verified and succeeds without touching the run (so callers may retry), a
// different one under the same id is refused. The run's reference names the checkpoint inserted
// last, whatever its sequence.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/kept/checkpoint_texts.hpp"
#include "quorvantis/storage/kept/history_decoding.hpp"
#include "quorvantis/storage/kept/history_texts.hpp"
#include "quorvantis/storage/kept/record_texts.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/row_proofs.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/domain.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

namespace {

using context::AgentCheckpoint;
using session::DurableRunStatus;
using session::SessionStoreError;

// The order is found over the rows' keys alone and each record read by its row after: sorted
// with them, every record would be copied through the sorter (and its temporary file, for one of
// a long history) before being read. The listing stays open while the records are read, so they
// all come from one snapshot.
constexpr std::string_view kListCheckpointRows =
    "SELECT rowid, checkpoint_id FROM checkpoint_records\nWHERE session_id = ?1 AND run_id = ?2\n"
    "ORDER BY sequence_no ASC, created_at ASC, rowid ASC";
constexpr std::string_view kCheckpointOfRow = "SELECT record FROM checkpoint_records WHERE rowid = ?1";

// A run created by its first checkpoint is never queued: starting counts as running.
DurableRunStatus checkpoint_run_status(core::RunLifecycle lifecycle) {
  switch (lifecycle) {
    case core::RunLifecycle::starting:
    case core::RunLifecycle::running: return DurableRunStatus::running;
    case core::RunLifecycle::waiting: return DurableRunStatus::waiting;
    case core::RunLifecycle::completed: return DurableRunStatus::completed;
    case core::RunLifecycle::failed: return DurableRunStatus::failed;
    case core::RunLifecycle::cancelled: return DurableRunStatus::cancelled;
  }
  return DurableRunStatus::running;
}

// What every checkpoint write prepares before the lock: the envelope, the row's sequence number.
struct PreparedCheckpoint {
  SharedText text;
  bool round_trips;
  std::int64_t sequence;
};

// The envelope is written into a buffer sized from the checkpoint written last (the next one of a
// run holds the same history and a little more), and kept with the checkpoint for the run's
// evidence commit when it reads back as the checkpoint, in the store's `texts`.
StoreResult<PreparedCheckpoint> prepare(KeptRecordTexts* texts, const AgentCheckpoint& checkpoint) {
  const HistoryTextScope histories(texts);
  const auto last = texts != nullptr ? texts->checkpoints.last_size() : 0;
  auto text = sqlite::serialize_json_record_text(checkpoint, last + last / 8);
  if (!text) return base::forward_error(std::move(text));
  auto sequence = sqlite::checked_sql_integer(checkpoint.run_step);
  if (!sequence) return base::forward_error(std::move(sequence));
  auto shared = std::make_shared<const base::LargeString>(std::move(text->text));
  if (texts != nullptr && text->round_trips) {
    checkpoint_texts::remember(*texts, checkpoint, shared, text->reads_as_written);
  }
  return PreparedCheckpoint{std::move(shared), text->round_trips, *sequence};
}

StoreResult<bool> insert_checkpoint(sqlite::Connection& connection, const std::string& session_id,
                                    const AgentCheckpoint& checkpoint, const PreparedCheckpoint& prepared,
                                    base::Timestamp now) {
  // A text that reads back as written is the one kept: the row is known to hold it once inserted.
  return domain::insert_or_verify_checkpoint(connection, session_id, checkpoint.run_id.str(), prepared.sequence,
                                             checkpoint.checkpoint_id.str(), *prepared.text, checkpoint,
                                             format_column_time(now), prepared.round_trips,
                                             prepared.round_trips ? prepared.text : nullptr);
}

}  // namespace

namespace impl_store {

StoreResult<std::vector<AgentCheckpoint>> list_checkpoints(sqlite::Connection& connection,
                                                           const std::string& session_id, const std::string& run_id) {
  auto rows = sqlite::cached_statement(connection, kListCheckpointRows);
  if (!rows) return base::forward_error(std::move(rows));
  if (auto bound = (*rows)->bind_all(session_id, run_id); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  auto record = sqlite::cached_statement(connection, kCheckpointOfRow);
  if (!record) return base::forward_error(std::move(record));
  auto* texts = connection.kept_texts();
  // Rows this connection wrote and nothing changed since are the kept checkpoints, unread; the
  // proofs are asked while the listing holds its snapshot.
  auto* proofs = texts != nullptr ? connection.row_proofs() : nullptr;
  std::vector<AgentCheckpoint> checkpoints;
  for (;;) {
    auto listed = (*rows)->step();
    if (!listed) return std::unexpected(sqlite::map_sqlite_session_error(std::move(listed.error())));
    if (!*listed) return checkpoints;
    auto rowid = (*rows)->integer(0);
    if (!rowid) return std::unexpected(sqlite::map_sqlite_session_error(std::move(rowid.error())));
    auto checkpoint_id = (*rows)->text_view(1);
    if (!checkpoint_id) return std::unexpected(sqlite::map_sqlite_session_error(std::move(checkpoint_id.error())));
    std::string key;
    if (proofs != nullptr) {
      key = domain::checkpoint_row_key(session_id, run_id, *checkpoint_id);
      if (const auto proven = proofs->text_of_row(sqlite::ProvenTable::checkpoint_records, *rowid, key)) {
        if (auto kept = checkpoint_texts::kept_checkpoint(*texts, run_id, *checkpoint_id, *proven)) {
          checkpoints.push_back(std::move(*kept));
          continue;
        }
      }
    }
    (*record)->reset();
    if (auto bound = (*record)->bind_all(*rowid); !bound) {
      return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
    }
    auto found = (*record)->step();
    if (!found) return std::unexpected(sqlite::map_sqlite_session_error(std::move(found.error())));
    if (!*found) return std::unexpected(sqlite::map_sqlite_session_error(sqlite::Error::no_rows()));
    auto text = (*record)->text_view(0);
    if (!text) return std::unexpected(sqlite::map_sqlite_session_error(std::move(text.error())));
    std::shared_ptr<const base::LargeString> kept_text;
    auto checkpoint = checkpoint_texts::read(texts, run_id, *checkpoint_id, *text, &kept_text);
    if (!checkpoint) return base::forward_error(std::move(checkpoint));
    // Found to be a kept text: known from now on.
    if (proofs != nullptr && kept_text) {
      proofs->prove(sqlite::ProvenTable::checkpoint_records, *rowid, std::move(key), kept_text);
    }
    checkpoints.push_back(std::move(*checkpoint));
  }
}

std::optional<session::RunTerminalError> checkpoint_terminal_error(core::RunLifecycle lifecycle) {
  switch (lifecycle) {
    case core::RunLifecycle::failed:
      return session::RunTerminalError{"checkpoint_run_failed", "run failed while checkpointing"};
    case core::RunLifecycle::cancelled:
      return session::RunTerminalError{"checkpoint_run_cancelled", "run was cancelled while checkpointing"};
    default: return std::nullopt;
  }
}

}  // namespace impl_store

StoreResult<void> SqliteSessionStore::commit_checkpoint_sync(const std::string& session_id,
                                                             const AgentCheckpoint& checkpoint,
                                                             const std::optional<session::RunAdmissionLease>& lease) const {
  if (lease && (lease->target.session_id != session_id || lease->target.run_id != checkpoint.run_id.str())) {
    return std::unexpected(SessionStoreError::record_conflict("checkpoint does not match admission target"));
  }
  const auto now = clock_->now();
  auto prepared = prepare(kept_texts_.get(), checkpoint);
  if (!prepared) return base::forward_error(std::move(prepared));

  auto guard = lock();
  if (!guard) return base::forward_error(std::move(guard));
  auto& connection = **guard;
  auto transaction = ImmediateTransaction::begin(connection);
  if (!transaction) return base::forward_error(std::move(transaction));

  // Only the run projection of the session changes: its state and metadata are carried over as
  // stored, unread, as every checkpoint of a run rewrites the session.
  auto session = records::load_session_for_update(connection, session_id);
  if (!session) {
    if (session.error().kind() != SessionStoreError::Kind::NotFound) return base::forward_error(std::move(session));
    session = records::SessionUpdate{.record = session::SessionRecord::create(core::SessionId(session_id), *clock_)};
  }
  bool created = false;
  auto run = records::load_run_record(connection, session_id, checkpoint.run_id.str());
  if (!run) {
    if (run.error().kind() != SessionStoreError::Kind::NotFound) return base::forward_error(std::move(run));
    created = true;
    run = session::RunRecord::create(core::SessionId(session_id), checkpoint.run_id, checkpoint.conversation_id,
                                     *clock_);
    run->status = checkpoint_run_status(checkpoint.resume.status);
    run->terminal_error = impl_store::checkpoint_terminal_error(checkpoint.resume.status);
    run->trace_context = checkpoint.resume.trace_context;
    run->parent_run_id = checkpoint.state.parent_run_id;
    run->parent_task_id = checkpoint.state.parent_task_id;
    if (auto allocated = records::allocate_or_reuse_run_sequence(connection, *run); !allocated) {
      return base::forward_error(std::move(allocated));
    }
    run->revision = 1;
    if (auto saved = records::save_run_record(connection, *run); !saved) return saved;
  }

  auto inserted = insert_checkpoint(connection, session_id, checkpoint, *prepared, now);
  if (!inserted) return base::forward_error(std::move(inserted));
  if (!*inserted) return transaction->commit();
  if (lease) {
    if (auto owned = management::ensure_run_admission_in_transaction(connection, *lease, clock_->now()); !owned) {
      return owned;
    }
  }
  run->latest_checkpoint = domain::checkpoint_ref(checkpoint, now);
  if (!created) {
    if (auto advanced = records::advance_run_revision(*run); !advanced) return advanced;
  }
  run->updated_at = now;
  if (auto saved = records::save_run_record(connection, *run); !saved) return saved;
  if (created && !lease && session->record.active_run_id && *session->record.active_run_id != run->run_id) {
    // A new run takes the session over from an earlier one that no lease holds. That run, when
    // nothing has written it for as long as a lease lasts, lost its owner: it is ended, never left
    // running behind its successor.
    auto admission = management::load_session_admission(connection, session->record.namespace_id, session_id);
    if (!admission) return base::forward_error(std::move(admission));
    if (!*admission) {
      if (auto ended = management::end_unowned_active_run(connection, session->record, now); !ended) {
        return base::forward_error(std::move(ended));
      }
    }
  }
  records::apply_run_to_session(session->record, *run);
  if (auto saved = records::save_session_update(connection, *session); !saved) return saved;
  return transaction->commit();
}

StoreFuture<void> SqliteSessionStore::commit_checkpoint(const core::SessionId& session_id,
                                                        AgentCheckpoint checkpoint) {
  // The routine takes the lock itself.
  auto work = [store = *this, session_id = session_id.str(), checkpoint = std::move(checkpoint)] {
    return store.commit_checkpoint_sync(session_id, checkpoint, std::nullopt);
  };
  co_return co_await blocking::run(std::move(work));
}

StoreFuture<void> SqliteSessionStore::commit_checkpoint_fenced(const session::RunAdmissionLease& lease,
                                                               AgentCheckpoint checkpoint) {
  auto work = [store = *this, lease = std::optional(lease), checkpoint = std::move(checkpoint)] {
    return store.commit_checkpoint_sync(lease->target.session_id, checkpoint, lease);
  };
  co_return co_await blocking::run(std::move(work));
}

StoreFuture<void> SqliteSessionStore::append_checkpoint(const core::SessionId& session_id,
                                                        AgentCheckpoint checkpoint) {
  auto work = [session_id = session_id.str(), checkpoint = std::move(checkpoint),
               clock = clock_](sqlite::Connection& connection) -> StoreResult<void> {
    const auto now = clock->now();
    auto prepared = prepare(connection.kept_texts(), checkpoint);
    if (!prepared) return base::forward_error(std::move(prepared));
    auto transaction = ImmediateTransaction::begin(connection);
    if (!transaction) return base::forward_error(std::move(transaction));
    // A missing run is not found as "{session}:{run}"; a stored run that cannot be read keeps its
    // own error rather than passing for a missing one.
    auto run = records::load_run_record(connection, session_id, checkpoint.run_id.str());
    if (!run) return base::forward_error(std::move(run));
    auto inserted = insert_checkpoint(connection, session_id, checkpoint, *prepared, now);
    if (!inserted) return base::forward_error(std::move(inserted));
    if (*inserted) {
      run->latest_checkpoint = domain::checkpoint_ref(checkpoint, now);
      if (auto advanced = records::advance_run_revision(*run); !advanced) return advanced;
      run->updated_at = now;
      if (auto saved = records::save_run_record(connection, *run); !saved) return saved;
    }
    return transaction->commit();
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<std::vector<AgentCheckpoint>> SqliteSessionStore::load_checkpoints(const core::SessionId& session_id,
                                                                               const core::RunId& run_id) {
  auto work = [session_id = session_id.str(), run_id = run_id.str()](sqlite::Connection& connection) {
    return impl_store::list_checkpoints(connection, session_id, run_id);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<std::optional<AgentCheckpoint>> SqliteSessionStore::latest_checkpoint(const core::SessionId& session_id,
                                                                                  const core::RunId& run_id) {
  // Named arguments and results: GCC 12 destroys temporaries inside co_await expressions twice.
  const auto session = session_id;
  const auto run_key = run_id;
  auto run = co_await load_run(session, run_key);
  if (!run) co_return base::forward_error(std::move(run));
  if (!run->latest_checkpoint) co_return std::nullopt;
  const auto reference = std::move(*run->latest_checkpoint);
  auto checkpoints = co_await load_checkpoints(session, run_key);
  if (!checkpoints) co_return base::forward_error(std::move(checkpoints));
  for (auto& checkpoint : *checkpoints) {
    if (checkpoint.checkpoint_id == reference.checkpoint_id) co_return std::move(checkpoint);
  }
  co_return std::unexpected(SessionStoreError::not_found(
      fmt::format("checkpoint {} referenced by run {}", reference.checkpoint_id.str(), run_key.str())));
}

}  // namespace quorvantis::storage
