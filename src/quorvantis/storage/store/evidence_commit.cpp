// The run evidence commit: everything a run produced, stored in one immediate transaction or not
// at all. The commit's digest seals the run: the same evidence again returns the stored run and
// writes nothing; different evidence for a sealed run is refused. Every evidence row goes through
// the exact-insert rules, so nothing stored earlier is overwritten. All encoding happens before the
// lock is taken.

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/session/run_publications.hpp"
#include "quorvantis/storage/kept/checkpoint_texts.hpp"
#include "quorvantis/storage/kept/history_decoding.hpp"
#include "quorvantis/storage/kept/history_texts.hpp"
#include "quorvantis/storage/kept/record_texts.hpp"
#include "quorvantis/storage/replay/stream_archive.hpp"
#include "quorvantis/storage/rows/host_events.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/domain.hpp"
#include "quorvantis/storage/store/evidence_commit.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

namespace {

using domain::EvidenceTable;
using domain::IdColumn;
using session::RunRecord;
using session::SessionStoreError;

constexpr std::string_view kDigestOfRun = "SELECT digest FROM run_evidence_commits\nWHERE session_id = ?1 AND run_id = ?2";
constexpr std::string_view kSeal =
    "INSERT INTO run_evidence_commits\n(session_id, run_id, digest, created_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kClaimOfRun = "SELECT record FROM hitl_resume_claims\nWHERE session_id = ?1 AND run_id = ?2";
constexpr std::string_view kConsumeClaim =
    "DELETE FROM hitl_resume_claims\nWHERE session_id = ?1 AND run_id = ?2 AND claim_id = ?3";
constexpr std::string_view kStoredCheckpoint =
    "SELECT record FROM checkpoint_records\nWHERE session_id = ?1 AND run_id = ?2 AND checkpoint_id = ?3";
constexpr std::string_view kInsertOutbox =
    "INSERT INTO stream_publication_outbox\n(publication_id, session_id, run_id, record, archive_pending,\n"
    "replay_pending, created_at, updated_at)\nVALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)";

std::atomic<void (*)()> before_commit_hook{nullptr};

// One step of a grouped operation under the lock of its own: its failure, a throw included, is
// what it would be on a trip of its own, and ends no earlier step's success.
template <class F>
auto locked_step(const ConnectionHandle& connection, F step) -> std::invoke_result_t<F&, sqlite::Connection&> {
  try {
    auto guard = lock_connection(connection);
    if (!guard) return base::forward_error(std::move(guard));
    return step(**guard);
  } catch (const std::exception& error) {
    return std::unexpected(blocking::join_failure<SessionStoreError>(error.what()));
  } catch (...) {
    return std::unexpected(blocking::join_failure<SessionStoreError>(blocking::kUnknownFailure));
  }
}

struct Row {
  std::int64_t sequence = 0;
  std::string text;
};
struct CheckpointRow {
  std::int64_t step = 0;
  SharedText text;
  bool round_trips = false;
};
struct ReplayRow {
  std::int64_t sequence = 0;
  std::string text;
  std::string time;
};
struct RelatedRows {
  std::vector<std::string> approvals;
  std::vector<std::string> deferred_tools;
};

// A digest text at least this long is hashed on the blocking pool while the commit writes; a
// shorter one costs less to hash at once than to hand over.
constexpr std::size_t kOfferedDigestBytes = 256 * 1024;

// Everything of a commit that can be computed before the lock: its digest, every row's text.
struct PreparedEvidence {
  // The digest, or, while `hashing` holds it, the hash that gives it.
  std::string digest;
  std::optional<async::blocking::Offered<std::string>> hashing;
  std::string evidence_time;
  std::string scope;
  std::optional<session::PendingStreamPublication> publication;
  base::LargeString publication_text;
  // Shared with the digest's text, which may be hashed on another thread.
  std::shared_ptr<const base::LargeString> context_text;
  std::optional<std::string> environment_text;
  std::vector<Row> stream_rows;
  std::vector<CheckpointRow> checkpoint_rows;
  std::vector<std::string> approval_texts;
  std::vector<std::string> deferred_texts;
  std::vector<DisplayMessageRow> display_rows;
  std::vector<ReplayRow> replay_rows;
  std::optional<std::string> snapshot_text;
  std::vector<RelatedRows> related_rows;

  // The digest, hashed here if no pool thread has started on it.
  const std::string& joined_digest() {
    if (hashing) {
      digest = hashing->join();
      hashing.reset();
    }
    return digest;
  }
};

template <class T>
StoreResult<std::vector<std::string>> encode_all(const std::vector<T>& records) {
  std::vector<std::string> texts;
  texts.reserve(records.size());
  for (const auto& record : records) {
    auto text = sqlite::serialize_json_record(record);
    if (!text) return base::forward_error(std::move(text));
    texts.push_back(std::move(*text));
  }
  return texts;
}

StoreResult<PreparedEvidence> prepare(KeptRecordTexts* kept, session::RunEvidenceCommit& commit) {
  const HistoryTextScope histories(kept);
  auto& run = commit.run;
  run.stream_cursors = commit.stream_cursors;
  if (auto valid = commit.validate_structure(); !valid) return base::forward_error(std::move(valid));

  // The rows' texts are written first and the digest hashes them as they stand, so no record is
  // written twice. A value that cannot be written fails as the digest would have failed on it.
  PreparedEvidence prepared;
  const auto failed = [&commit](SessionStoreError error) -> StoreResult<PreparedEvidence> {
    if (auto digest = commit.digest(); !digest) return base::forward_error(std::move(digest));
    return std::unexpected(std::move(error));
  };
  session::RunEvidenceTexts texts;
  auto context = sqlite::serialize_json_record_text(commit.context_state);
  if (!context) return failed(std::move(context.error()));
  prepared.context_text = std::make_shared<const base::LargeString>(std::move(context->text));
  texts.context_state = sqlite::envelope_payload<context::ResumableState>(*prepared.context_text);
  // Each row's text now, its sequence where the checks of the other rows stand.
  prepared.stream_rows.reserve(commit.stream_records.size());
  for (const auto& record : commit.stream_records) {
    auto text = sqlite::serialize_json_record(record);
    if (!text) return failed(std::move(text.error()));
    prepared.stream_rows.push_back({0, std::move(*text)});
  }
  // A checkpoint exactly equal to one the store wrote has the text written for it.
  prepared.checkpoint_rows.reserve(commit.checkpoints.size());
  for (const auto& checkpoint : commit.checkpoints) {
    if (auto text = kept != nullptr ? checkpoint_texts::text_of(*kept, checkpoint) : nullptr) {
      prepared.checkpoint_rows.push_back({0, std::move(text), true});
      continue;
    }
    auto text = sqlite::serialize_json_record_text(checkpoint);
    if (!text) return failed(std::move(text.error()));
    prepared.checkpoint_rows.push_back(
        {0, std::make_shared<const base::LargeString>(std::move(text->text)), text->round_trips});
  }
  prepared.replay_rows.reserve(commit.replay_events.size());
  for (const auto& event : commit.replay_events) {
    auto text = sqlite::serialize_json_record(event);
    if (!text) return failed(std::move(text.error()));
    prepared.replay_rows.push_back({0, std::move(*text), format_column_time(event.timestamp)});
  }
  // A payload that cannot be found leaves its whole list to be written anew.
  const auto payloads = [](const auto& rows, auto type) {
    std::vector<std::string_view> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
      std::string_view text;
      if constexpr (requires { *row.text; }) {
        text = *row.text;
      } else {
        text = row.text;
      }
      auto payload = sqlite::envelope_payload<typename decltype(type)::type>(text);
      if (!payload) return std::vector<std::string_view>{};
      out.push_back(*payload);
    }
    return out;
  };
  texts.stream_records = payloads(prepared.stream_rows, std::type_identity<stream::AgentStreamRecord>{});
  texts.checkpoints = payloads(prepared.checkpoint_rows, std::type_identity<context::AgentCheckpoint>{});
  texts.replay_events = payloads(prepared.replay_rows, std::type_identity<stream::ReplayEvent>{});
  // The digest's text is written now, so its failures stand where they did; the long part, hashing
  // every checkpoint's history again, runs beside the rest of the commit when long enough.
  texts.held.reserve(1 + prepared.checkpoint_rows.size());
  texts.held.push_back(prepared.context_text);
  for (const auto& row : prepared.checkpoint_rows) texts.held.push_back(row.text);
  auto digest_text = commit.digest_text(texts);
  if (!digest_text) return base::forward_error(std::move(digest_text));
  if (digest_text->size() < kOfferedDigestBytes) {
    prepared.digest = digest_text->digest();
  } else {
    prepared.hashing.emplace(
        async::blocking::offer([text = std::move(*digest_text)] { return text.digest(); }));
  }

  prepared.evidence_time = format_column_time(run.updated_at);
  prepared.scope = "run:" + run.run_id.str();
  const auto& targets = commit.publication_targets;
  if (targets.archive || targets.replay) {
    auto publication = session::PendingStreamPublication::create(run.session_id, run.run_id, targets.archive,
                                                                 targets.replay, run.updated_at);
    publication.display_snapshot = commit.display_snapshot;
    // The publication's lists are the commit's: written from the commit (the records from their
    // row texts), not copied into it.
    const auto list = [](base::Writer& w, std::string_view key, const auto& values,
                         const std::vector<std::string_view>& texts) {
      if (values.empty()) return false;
      w.key(key);
      if (texts.size() != values.size()) {
        w.write(values);
        return true;
      }
      w.begin_array();
      for (const auto text : texts) w.written_value(text);
      w.end_array();
      return true;
    };
    static const std::vector<std::string_view> kNoTexts;
    base::Writer w;
    core::detail::begin_envelope(w, session::PendingStreamPublication::kSchema,
                                 session::PendingStreamPublication::kVersion);
    base::write_record_with(w, publication, [&](base::Writer& out, std::string_view key) {
      if (key == "stream_records") return list(out, key, commit.stream_records, texts.stream_records);
      if (key == "display_messages") return list(out, key, commit.display_messages, kNoTexts);
      if (key == "replay_events") return list(out, key, commit.replay_events, texts.replay_events);
      return false;
    });
    w.end_object();
    if (w.failure()) return std::unexpected(sqlite::map_display_session_error(std::move(*w.failure())));
    prepared.publication_text = w.take_large();
    prepared.publication = std::move(publication);
  }
  if (commit.environment_state) {
    auto environment = sqlite::serialize_opaque_json(*commit.environment_state);
    if (!environment) return base::forward_error(std::move(environment));
    prepared.environment_text = std::move(*environment);
  }
  for (std::size_t i = 0; i < commit.stream_records.size(); ++i) {
    auto sequence = sqlite::checked_sql_integer(commit.stream_records[i].sequence);
    if (!sequence) return base::forward_error(std::move(sequence));
    prepared.stream_rows[i].sequence = *sequence;
  }
  for (std::size_t i = 0; i < commit.checkpoints.size(); ++i) {
    auto step = sqlite::checked_sql_integer(commit.checkpoints[i].run_step);
    if (!step) return base::forward_error(std::move(step));
    prepared.checkpoint_rows[i].step = *step;
  }
  auto approvals = encode_all(commit.approvals);
  if (!approvals) return base::forward_error(std::move(approvals));
  prepared.approval_texts = std::move(*approvals);
  auto deferred = encode_all(commit.deferred_tools);
  if (!deferred) return base::forward_error(std::move(deferred));
  prepared.deferred_texts = std::move(*deferred);
  const stream::ReplayScope scope(prepared.scope);
  for (const auto& message : commit.display_messages) {
    auto row = display_message_row(scope, message);
    if (!row) return std::unexpected(sqlite::map_display_session_error(std::move(row.error())));
    prepared.display_rows.push_back(std::move(*row));
  }
  for (std::size_t i = 0; i < commit.replay_events.size(); ++i) {
    auto sequence = sqlite::checked_sql_integer(commit.replay_events[i].sequence);
    if (!sequence) return base::forward_error(std::move(sequence));
    prepared.replay_rows[i].sequence = *sequence;
  }
  if (commit.display_snapshot) {
    auto text = sqlite::serialize_json_record(*commit.display_snapshot);
    if (!text) return base::forward_error(std::move(text));
    prepared.snapshot_text = std::move(*text);
  }
  for (const auto& update : commit.related_run_updates) {
    auto related_approvals = encode_all(update.approvals);
    if (!related_approvals) return base::forward_error(std::move(related_approvals));
    auto related_deferred = encode_all(update.deferred_tools);
    if (!related_deferred) return base::forward_error(std::move(related_deferred));
    prepared.related_rows.push_back({std::move(*related_approvals), std::move(*related_deferred)});
  }
  return prepared;
}

// Settles one related run: its started resume claim is consumed, its status changes as expected and
// its approvals and deferred tools take their resolved form.
StoreResult<RunRecord> apply_related_update(sqlite::Connection& connection, const RunRecord& run,
                                            const session::RelatedRunUpdate& update, const RelatedRows& rows,
                                            session::SessionRecord& session) {
  const auto& session_id = run.session_id.str();
  const auto& run_id = update.run_id.str();
  if (!update.resume_claim_id) {
    return std::unexpected(
        SessionStoreError::failed(fmt::format("related run {} requires an exclusive resume claim", run_id)));
  }
  auto claim_text = sqlite::query_optional_text(connection, kClaimOfRun, session_id, run_id);
  if (!claim_text) return base::forward_error(std::move(claim_text));
  if (!*claim_text) {
    return std::unexpected(SessionStoreError::failed(fmt::format("related run {} has no active resume claim", run_id)));
  }
  auto claim = sqlite::deserialize_json_record<session::HitlResumeClaim>(**claim_text);
  if (!claim) return base::forward_error(std::move(claim));
  if (claim->claim_id != *update.resume_claim_id || claim->state != session::HitlResumeClaimState::started) {
    return std::unexpected(
        SessionStoreError::failed(fmt::format("started resume claim conflict for related run {}", run_id)));
  }
  auto related = records::load_run_record(connection, session_id, run_id);
  if (!related) return base::forward_error(std::move(related));
  if (related->status != update.expected_status) {
    return std::unexpected(SessionStoreError::failed(
        fmt::format("related run {} status conflict: expected {}, found {}", run_id,
                    session::status_text(update.expected_status), session::status_text(related->status))));
  }
  related->status = update.status;
  related->output_preview = update.output_preview;
  related->terminal_error = update.terminal_error;
  if (auto advanced = records::advance_run_revision(*related); !advanced) return base::forward_error(advanced);
  related->updated_at = run.updated_at;
  if (auto saved = records::save_run_record(connection, *related); !saved) return base::forward_error(saved);
  records::apply_run_to_session(session, *related);
  for (std::size_t i = 0; i < update.approvals.size(); ++i) {
    if (auto replaced = domain::replace_resolved_approval(connection, update.approvals[i], rows.approvals[i]);
        !replaced) {
      return base::forward_error(std::move(replaced));
    }
  }
  for (std::size_t i = 0; i < update.deferred_tools.size(); ++i) {
    if (auto replaced =
            domain::replace_resolved_deferred_tool(connection, update.deferred_tools[i], rows.deferred_tools[i]);
        !replaced) {
      return base::forward_error(std::move(replaced));
    }
  }
  auto consumed = sqlite::execute_statement(connection, kConsumeClaim, session_id, run_id, *update.resume_claim_id);
  if (!consumed) return base::forward_error(std::move(consumed));
  return std::move(*related);
}

// The run's latest checkpoint: the stored one its reference names (checked against the
// reference's sequence), else the commit's last checkpoint, else none. The commit's own
// checkpoints were inserted or verified against their rows in this transaction: one of them the
// reference names is that row, not read again.
StoreResult<void> resolve_latest_checkpoint(sqlite::Connection& connection, RunRecord& run,
                                            const std::vector<context::AgentCheckpoint>& checkpoints) {
  if (run.latest_checkpoint) {
    const auto& reference = *run.latest_checkpoint;
    const auto resolve = [&run, &reference](const context::AgentCheckpoint& stored) -> StoreResult<void> {
      if (stored.run_step != reference.sequence) {
        return std::unexpected(SessionStoreError::failed(
            fmt::format("latest checkpoint sequence mismatch for run {}: reference {}, checkpoint {}",
                        run.run_id.str(), reference.sequence, stored.run_step)));
      }
      run.latest_checkpoint = domain::checkpoint_ref(stored, reference.created_at);
      return {};
    };
    const auto written =
        std::ranges::find(checkpoints, reference.checkpoint_id, &context::AgentCheckpoint::checkpoint_id);
    if (written != checkpoints.end()) return resolve(*written);
    // Read in place.
    auto read = [texts = connection.kept_texts(), &run, &reference](
                    const sqlite::Statement& row) -> sqlite::Result<StoreResult<context::AgentCheckpoint>> {
      auto text = row.text_view(0);
      if (!text) return base::forward_error(std::move(text));
      return checkpoint_texts::read(texts, run.run_id.str(), reference.checkpoint_id.str(), *text);
    };
    auto found = sqlite::query_first_row(connection, kStoredCheckpoint, read, run.session_id.str(), run.run_id.str(),
                                         reference.checkpoint_id.str());
    if (!found) return base::forward_error(std::move(found));
    if (!*found) {
      return std::unexpected(SessionStoreError::not_found(fmt::format(
          "checkpoint {} referenced by run {}", reference.checkpoint_id.str(), run.run_id.str())));
    }
    auto stored = std::move(**found);
    if (!stored) return base::forward_error(std::move(stored));
    return resolve(*stored);
  }
  if (!checkpoints.empty()) run.latest_checkpoint = domain::checkpoint_ref(checkpoints.back(), run.updated_at);
  return {};
}

StoreResult<void> write_evidence(sqlite::Connection& connection, const session::RunEvidenceCommit& commit,
                                 const PreparedEvidence& p) {
  const auto& session_id = commit.run.session_id.str();
  const auto& run_id = commit.run.run_id.str();
  if (auto written = domain::insert_exact_versioned_run_record(connection, EvidenceTable::run_context_records,
                                                               session_id, run_id, *p.context_text,
                                                               commit.context_state, p.evidence_time, "run context");
      !written) {
    return written;
  }
  if (p.environment_text) {
    if (auto written = domain::insert_exact_opaque_run_record(
            connection, EvidenceTable::run_environment_records, session_id, run_id, *p.environment_text,
            *commit.environment_state, p.evidence_time, "run environment");
        !written) {
      return written;
    }
  }
  for (std::size_t i = 0; i < p.stream_rows.size(); ++i) {
    if (auto written = domain::insert_exact_stream_record(connection, session_id, run_id, p.stream_rows[i].sequence,
                                                          p.stream_rows[i].text, commit.stream_records[i]);
        !written) {
      return written;
    }
  }
  for (std::size_t i = 0; i < p.checkpoint_rows.size(); ++i) {
    const auto& checkpoint = commit.checkpoints[i];
    const auto& row = p.checkpoint_rows[i];
    if (auto written = domain::insert_exact_checkpoint(connection, session_id, run_id, row.step,
                                                       checkpoint.checkpoint_id.str(), *row.text, checkpoint,
                                                       p.evidence_time, row.round_trips, row.text);
        !written) {
      return written;
    }
  }
  for (std::size_t i = 0; i < commit.approvals.size(); ++i) {
    const auto& approval = commit.approvals[i];
    if (auto written = domain::insert_exact_hitl_record(
            connection, EvidenceTable::approval_records, IdColumn::approval_id, approval.session_id, approval.run_id,
            approval.approval_id, p.approval_texts[i], approval, format_column_time(approval.updated_at), "approval");
        !written) {
      return written;
    }
  }
  for (std::size_t i = 0; i < commit.deferred_tools.size(); ++i) {
    const auto& deferred = commit.deferred_tools[i];
    if (auto written = domain::insert_exact_hitl_record(connection, EvidenceTable::deferred_tool_records,
                                                        IdColumn::deferred_id, deferred.session_id, deferred.run_id,
                                                        deferred.deferred_id, p.deferred_texts[i], deferred,
                                                        format_column_time(deferred.updated_at), "deferred tool");
        !written) {
      return written;
    }
  }
  for (const auto& row : p.display_rows) {
    if (auto written = domain::insert_exact_replay_event(connection, EvidenceTable::display_message_records,
                                                         "display", p.scope, row.sequence_no, row.record, row.event,
                                                         row.created_at);
        !written) {
      return written;
    }
  }
  for (std::size_t i = 0; i < p.replay_rows.size(); ++i) {
    const auto& row = p.replay_rows[i];
    if (auto written = domain::insert_exact_replay_event(connection, EvidenceTable::replay_events, "replay", p.scope,
                                                         row.sequence, row.text, commit.replay_events[i], row.time);
        !written) {
      return written;
    }
  }
  if (p.snapshot_text) {
    if (auto written = domain::insert_exact_display_snapshot(connection, p.scope, *p.snapshot_text,
                                                             *commit.display_snapshot, p.evidence_time);
        !written) {
      return written;
    }
  }
  return {};
}

}  // namespace

namespace evidence_testing {
void set_before_commit_hook(void (*hook)()) { before_commit_hook.store(hook, std::memory_order_release); }
}  // namespace evidence_testing

StoreResult<RunRecord> SqliteStorage::commit_run_evidence(session::RunEvidenceCommit commit) const {
  const EvidenceObserver none = [](sqlite::Connection&) -> StoreResult<void> { return {}; };
  return commit_run_evidence_observed(std::move(commit), none);
}

StoreResult<RunRecord> SqliteStorage::commit_run_evidence_fenced(session::RunEvidenceCommit commit,
                                                                 const session::RunAdmissionLease& lease) const {
  if (lease.target.session_id != commit.run.session_id.str() || lease.target.run_id != commit.run.run_id.str()) {
    return std::unexpected(SessionStoreError::record_conflict("run evidence does not match admission target"));
  }
  // The lease is judged by this storage's clock, the one its stores judge every other fenced write by.
  const EvidenceObserver fence = [this, &lease](sqlite::Connection& connection) {
    return management::ensure_run_admission_in_transaction(connection, lease, clock_->now());
  };
  return commit_run_evidence_observed(std::move(commit), fence);
}

StoreResult<RunRecord> SqliteStorage::commit_run_evidence_observed(session::RunEvidenceCommit commit,
                                                                   const EvidenceObserver& observer) const {
  auto prepared = prepare(kept_texts_.get(), commit);
  if (!prepared) return base::forward_error(std::move(prepared));
  auto& run = commit.run;
  const auto& session_id = run.session_id.str();
  const auto& run_id = run.run_id.str();

  auto guard = lock();
  if (!guard) return base::forward_error(std::move(guard));
  auto& connection = **guard;
  auto transaction = ImmediateTransaction::begin(connection);
  if (!transaction) return base::forward_error(std::move(transaction));
  // The commit replaces the session's state: the stored one is left unread.
  auto session = records::load_session_for_update(connection, session_id, records::StoredState::Replaced);
  if (!session) return base::forward_error(std::move(session));
  auto stored_run = records::allocate_or_reuse_run_sequence(connection, run);
  if (!stored_run) return base::forward_error(std::move(stored_run));

  auto sealed = sqlite::query_optional_text(connection, kDigestOfRun, session_id, run_id);
  if (!sealed) return base::forward_error(std::move(sealed));
  if (*sealed) {
    if (**sealed != prepared->joined_digest()) {
      return std::unexpected(SessionStoreError::failed(
          fmt::format("run evidence conflict for session {} and run {}", session_id, run_id)));
    }
    if (!*stored_run) return std::unexpected(SessionStoreError::failed("evidence digest exists without run record"));
    if (auto committed = transaction->commit(); !committed) return base::forward_error(std::move(committed));
    return std::move(**stored_run);
  }

  if (auto valid = commit.validate_terminal_projections(); !valid) return base::forward_error(std::move(valid));
  if (*stored_run) {
    run.revision = (*stored_run)->revision;
    if (auto advanced = records::advance_run_revision(run); !advanced) return base::forward_error(advanced);
  } else {
    run.revision = 1;
  }
  if (auto observed = observer(connection); !observed) return base::forward_error(std::move(observed));

  std::vector<RunRecord> related_runs;
  for (std::size_t i = 0; i < commit.related_run_updates.size(); ++i) {
    auto related =
        apply_related_update(connection, run, commit.related_run_updates[i], prepared->related_rows[i], session->record);
    if (!related) return base::forward_error(std::move(related));
    related_runs.push_back(std::move(*related));
  }
  if (auto progressing = domain::validate_cursor_progression(commit, *stored_run, session->record); !progressing) {
    return base::forward_error(std::move(progressing));
  }
  // The run row first: the evidence rows refer to it.
  if (auto saved = records::save_run_record(connection, run); !saved) return base::forward_error(saved);
  if (auto written = write_evidence(connection, commit, *prepared); !written) {
    return base::forward_error(std::move(written));
  }
  if (auto resolved = resolve_latest_checkpoint(connection, run, commit.checkpoints); !resolved) {
    return base::forward_error(std::move(resolved));
  }
  session->replace_state(commit.context_state);
  session->record.environment_state = run.environment_state;
  session->record.stream_cursors = commit.stream_cursors;
  session->record.profile = run.profile;
  if (auto saved = records::save_run_record(connection, run); !saved) return base::forward_error(saved);
  records::apply_run_to_session(session->record, run);
  if (auto saved = records::save_session_update(connection, *session); !saved) return base::forward_error(saved);
  if (auto seal = sqlite::execute_statement(connection, kSeal, session_id, run_id, prepared->joined_digest(),
                                            prepared->evidence_time);
      !seal) {
    return base::forward_error(std::move(seal));
  }

  std::vector<RunRecord> announced;
  announced.reserve(1 + related_runs.size());
  announced.push_back(run);
  for (auto& related : related_runs) announced.push_back(std::move(related));
  auto publications = std::move(commit.host_event_publications);
  if (auto appended = session::append_authoritative_run_publications(
          publications, "run-evidence:" + prepared->joined_digest(), announced);
      !appended) {
    return base::forward_error(std::move(appended));
  }
  if (auto enqueued = host_events::enqueue_host_event_publications_in_transaction(connection, publications);
      !enqueued) {
    return base::forward_error(std::move(enqueued));
  }
  if (prepared->publication) {
    const auto& publication = *prepared->publication;
    auto inserted = sqlite::execute_statement(
        connection, kInsertOutbox, publication.publication_id, session_id, run_id, prepared->publication_text,
        std::int64_t{publication.archive_pending ? 1 : 0}, std::int64_t{publication.replay_pending ? 1 : 0},
        format_column_time(publication.created_at));
    if (!inserted) return base::forward_error(std::move(inserted));
  }
  if (auto* hook = before_commit_hook.load(std::memory_order_acquire)) hook();
  if (auto committed = transaction->commit(); !committed) return base::forward_error(std::move(committed));
  return std::move(run);
}

StoreFuture<RunRecord> SqliteSessionStore::commit_run_evidence(session::RunEvidenceCommit commit) {
  // The storage operation takes the lock itself, after its preparation.
  auto work = [connection = connection_, clock = clock_, texts = kept_texts_, commit = std::move(commit)]() mutable {
    const SqliteStorage storage(std::move(connection), std::move(clock), std::move(texts));
    return storage.commit_run_evidence(std::move(commit));
  };
  co_return co_await blocking::run(std::move(work));
}

StoreFuture<RunRecord> SqliteSessionStore::commit_run_completion(session::RunCompletion completion) {
  // The two reads are the store's own `load_run` and `load_checkpoints`, each under the lock of its
  // own, as when they are asked for one by one; only the trips to the pool are saved.
  auto work = [connection = connection_, clock = clock_, texts = kept_texts_, completion = std::move(completion)]() mutable
      -> StoreResult<RunRecord> {
    const auto& session_id = completion.session_id.str();
    const auto& run_id = completion.run_id.str();
    auto loaded = [&]() -> StoreResult<RunRecord> {
      auto guard = lock_connection(connection);
      if (!guard) return base::forward_error(std::move(guard));
      return records::load_run_record(**guard, session_id, run_id);
    }();
    auto commit = completion.commit_of_run(std::move(loaded));
    if (!commit) return base::forward_error(std::move(commit));
    auto stored = [&]() -> StoreResult<std::vector<context::AgentCheckpoint>> {
      auto guard = lock_connection(connection);
      if (!guard) return base::forward_error(std::move(guard));
      return impl_store::list_checkpoints(**guard, session_id, run_id);
    }();
    auto checkpoints = completion.checkpoints_of(std::move(stored));
    if (!checkpoints) return base::forward_error(std::move(checkpoints));
    commit->checkpoints = std::move(*checkpoints);
    auto committed = [&] {
      const SqliteStorage storage(connection, std::move(clock), std::move(texts));
      if (completion.lease) return storage.commit_run_evidence_fenced(std::move(*commit), *completion.lease);
      return storage.commit_run_evidence(std::move(*commit));
    }();
    if (committed && completion.pending_publications) {
      completion.pending_publications(locked_step(connection, [&](sqlite::Connection& locked) {
        return impl_store::pending_stream_publications(locked, session_id);
      }));
    }
    return committed;
  };
  co_return co_await blocking::run(std::move(work));
}

StoreFuture<void> SqliteSessionStore::ensure_session(session::SessionEnsure ensure) {
  // The store's own `load_session`, `save_session` and `pending_stream_publications`, each under
  // the lock of its own, as when they are asked for one by one; only the trips to the pool are saved.
  auto work = [connection = connection_, clock = clock_, ensure = std::move(ensure)]() mutable -> StoreResult<void> {
    const auto& session_id = ensure.session_id.str();
    auto loaded = locked_step(connection, [&](sqlite::Connection& locked) {
      return records::load_session_record(locked, session_id);
    });
    auto record = ensure.record_of(std::move(loaded));
    if (!record) return base::forward_error(std::move(record));
    if (*record) {
      auto saved = locked_step(connection, [&](sqlite::Connection& locked) {
        return impl_store::save_session(locked, std::move(**record), *clock);
      });
      if (!saved) return saved;
    }
    ensure.pending_publications(locked_step(connection, [&](sqlite::Connection& locked) {
      return impl_store::pending_stream_publications(locked, session_id);
    }));
    return {};
  };
  co_return co_await blocking::run(std::move(work));
}

StoreFuture<RunRecord> SqliteSessionStore::commit_run_evidence_fenced(const session::RunAdmissionLease& lease,
                                                                      session::RunEvidenceCommit commit) {
  auto work = [connection = connection_, clock = clock_, texts = kept_texts_, lease, commit = std::move(commit)]() mutable {
    const SqliteStorage storage(std::move(connection), std::move(clock), std::move(texts));
    return storage.commit_run_evidence_fenced(std::move(commit), lease);
  };
  co_return co_await blocking::run(std::move(work));
}

}  // namespace quorvantis::storage
