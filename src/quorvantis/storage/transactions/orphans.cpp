// Ending a run whose host let its admission lease expire, and announcing changed runs. Both run in
// the caller's transaction; neither touches the session record, the admission row or the intents.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/session/claim.hpp"
#include "quorvantis/session/run_publications.hpp"
#include "quorvantis/storage/rows/host_events.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/transactions/run_locks.hpp"

namespace quorvantis::storage::management {

namespace {

using session::RunRecord;
using session::SessionStoreError;

// The run row's time column is written with the record, as its updated_at, and raised alone by
// the owner's renewals of a run no lease holds; its texts order as the instants do.
constexpr std::string_view kRenewedSince =
    "SELECT updated_at FROM run_records WHERE session_id = ?1 AND run_id = ?2 AND updated_at > ?3";
constexpr std::string_view kRenewRun =
    "UPDATE run_records SET updated_at = ?3 WHERE session_id = ?1 AND run_id = ?2 AND updated_at < ?3";

constexpr std::string_view kDeleteClaim =
    "DELETE FROM hitl_resume_claims\n             WHERE session_id = ?1 AND run_id = ?2 AND claim_id = ?3 AND record = "
    "?4";

// The orphan's outcome, and that of a source whose resumed effect may have run.
void cancel_as_orphaned(RunRecord& run, base::Timestamp now) {
  const session::RunTerminalProjection outcome{
      .output_preview = std::string(kOrphanMessage),
      .terminal_error = session::RunTerminalError{std::string(kOrphanCode), std::string(kOrphanMessage)},
      .status = session::DurableRunStatus::cancelled};
  outcome.apply_to(run);
  run.updated_at = now;
}

SessionStoreError source_conflict(const std::string& source_run_id, std::string_view what) {
  return SessionStoreError::record_conflict(fmt::format("waiting replacement source {} has {}", source_run_id, what));
}

// Settles the resume claim of the waiting run the orphan was resuming; the source comes back when
// it was cancelled because its resumed effect had started.
session::StoreResult<std::optional<RunRecord>> reconcile_hitl_source_for_orphan(sqlite::Connection& connection,
                                                                                const RunRecord& orphan,
                                                                                base::Timestamp now) {
  const auto& session_id = orphan.session_id.str();
  auto source = records::load_run_record(connection, session_id, orphan.restore_from_run_id->str());
  if (!source) return base::forward_error(std::move(source));
  if (source->status != session::DurableRunStatus::waiting) return std::optional<RunRecord>();
  const auto& source_id = source->run_id.str();

  auto text = sqlite::query_optional_text(connection, kLoadResumeClaim, session_id, source_id);
  if (!text) return base::forward_error(std::move(text));
  if (!*text) return std::unexpected(source_conflict(source_id, "no resume claim"));
  auto claim = sqlite::deserialize_json_record<session::HitlResumeClaim>(**text);
  if (!claim) return base::forward_error(std::move(claim));
  if (claim->session_id.str() != session_id || claim->run_id.str() != source_id) {
    return std::unexpected(source_conflict(source_id, "a mismatched resume claim"));
  }

  std::optional<RunRecord> cancelled;
  switch (claim->state) {
    case session::HitlResumeClaimState::preflight:
      return std::unexpected(source_conflict(source_id, "an invalid preflight claim"));
    case session::HitlResumeClaimState::admitted:
      break;
    case session::HitlResumeClaimState::started: {
      cancel_as_orphaned(*source, now);
      session::ContinuationEffectState{}.insert_into(source->metadata);
      if (auto raised = records::advance_run_revision(*source); !raised) return base::forward_error(raised);
      if (auto saved = records::save_run_record(connection, *source); !saved) return base::forward_error(saved);
      cancelled = std::move(*source);
      break;
    }
  }
  auto deleted = sqlite::execute_statement(connection, kDeleteClaim, claim->session_id.view(), claim->run_id.view(),
                                           claim->claim_id, **text);
  if (!deleted) return base::forward_error(std::move(deleted));
  if (*deleted != 1) {
    return std::unexpected(
        SessionStoreError::record_conflict(fmt::format("resume claim changed while reconciling run {}", source_id)));
  }
  return cancelled;
}

}  // namespace

session::StoreResult<void> enqueue_authoritative_run_publications(sqlite::Connection& connection,
                                                                  std::string_view reason,
                                                                  std::span<const RunRecord> runs) {
  std::vector<session::PendingHostEventPublication> publications;
  if (auto appended = session::append_authoritative_run_publications(publications, reason, runs); !appended) {
    return appended;
  }
  return host_events::enqueue_host_event_publications_in_transaction(connection, publications);
}

session::StoreResult<void> terminalize_orphan(sqlite::Connection& connection, const session::RunAdmissionLease& lease,
                                              base::Timestamp now) {
  auto orphan = records::load_run_record(connection, lease.target.session_id, lease.target.run_id);
  if (!orphan) return base::forward_error(std::move(orphan));
  if (session::is_terminal(orphan->status)) return {};

  std::vector<RunRecord> changed;
  if (orphan->restore_from_run_id) {
    auto source = reconcile_hitl_source_for_orphan(connection, *orphan, now);
    if (!source) return base::forward_error(std::move(source));
    if (*source) changed.push_back(std::move(**source));
  }
  cancel_as_orphaned(*orphan, now);
  if (auto raised = records::advance_run_revision(*orphan); !raised) return raised;
  if (!changed.empty()) session::ContinuationEffectState{}.insert_into(orphan->metadata);
  if (auto saved = records::save_run_record(connection, *orphan); !saved) return saved;
  changed.push_back(std::move(*orphan));
  return enqueue_authoritative_run_publications(
      connection, fmt::format("run-admission-expired:{}:{}", lease.admission_id, lease.fencing_generation), changed);
}

namespace {

bool is_active(const RunRecord& run) {
  return !session::is_terminal(run.status) && run.status != session::DurableRunStatus::waiting;
}

// What the run's lock says of its owner (run_locks.hpp), where this store file and this host have
// run locks.
RunOwner owner_by_lock(const sqlite::Connection& connection, const RunRecord& run) {
  const auto& host = this_host();
  const auto folder = run_lock_folder(connection.file_path());
  if (!host || !folder) return RunOwner::unknown;
  return run_owner(*folder, run.session_id.view(), run.run_id.view(), *host);
}

}  // namespace

session::StoreResult<bool> unowned_run_is_abandoned(sqlite::Connection& connection, const RunRecord& run,
                                                    base::Timestamp now) {
  if (!is_active(run)) return false;
  switch (owner_by_lock(connection, run)) {
    case RunOwner::alive: return false;
    case RunOwner::gone: return true;
    case RunOwner::unknown: break;
  }
  const auto cutoff = now - kUnownedRunAge;
  if (run.updated_at > cutoff) return false;
  auto renewed = sqlite::query_optional_text(connection, kRenewedSince, run.session_id.view(), run.run_id.view(),
                                             format_column_time(cutoff));
  if (!renewed) return base::forward_error(std::move(renewed));
  return !renewed->has_value();
}

session::StoreResult<bool> renew_unowned_run(sqlite::Connection& connection, std::string_view session_id,
                                             std::string_view run_id, base::Timestamp now) {
  auto run = records::load_run_record(connection, session_id, run_id);
  if (!run) {
    if (run.error().kind() == SessionStoreError::Kind::NotFound) return false;
    return base::forward_error(std::move(run));
  }
  if (!is_active(*run)) return false;
  auto renewed = sqlite::execute_statement(connection, kRenewRun, session_id, run_id, format_column_time(now));
  if (!renewed) return base::forward_error(std::move(renewed));
  return true;
}

session::StoreResult<bool> terminalize_unowned_run(sqlite::Connection& connection, RunRecord& run,
                                                   base::Timestamp now) {
  auto abandoned = unowned_run_is_abandoned(connection, run, now);
  if (!abandoned) return base::forward_error(std::move(abandoned));
  if (!*abandoned) return false;
  cancel_as_orphaned(run, now);
  if (auto raised = records::advance_run_revision(run); !raised) return base::forward_error(std::move(raised));
  if (auto saved = records::save_run_record(connection, run); !saved) return base::forward_error(std::move(saved));
  const std::vector<RunRecord> changed{run};
  auto published = enqueue_authoritative_run_publications(
      connection, fmt::format("run-unowned-expired:{}:{}", run.run_id.str(), run.revision), changed);
  if (!published) return base::forward_error(std::move(published));
  // The lock file its owner left, if any; kept should this transaction fail, when it judges the same.
  if (const auto folder = run_lock_folder(connection.file_path())) {
    remove_left_run_lock(*folder, run.session_id.view(), run.run_id.view());
  }
  return true;
}

session::StoreResult<bool> end_unowned_active_run(sqlite::Connection& connection, session::SessionRecord& session,
                                                  base::Timestamp now) {
  if (!session.active_run_id) return false;
  auto active = records::load_run_record(connection, session.session_id.str(), session.active_run_id->str());
  if (!active) return base::forward_error(std::move(active));
  auto ended = terminalize_unowned_run(connection, *active, now);
  if (!ended) return base::forward_error(std::move(ended));
  if (*ended) session.active_run_id.reset();
  return *ended;
}

}  // namespace quorvantis::storage::management
