// Ending an admission: finalization, fenced status updates and the expired-admission sweep, which
// works in batches (maintenance_batches.hpp).
#include <fmt/format.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/storage/rows/control_intents.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/maintenance_batches.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

namespace {

using session::DurableRunStatus;
using session::RunAdmissionLease;
using session::RunRecord;
using session::RunTerminalProjection;
using session::SessionStoreError;

constexpr std::string_view kDeleteOwnLease =
    "DELETE FROM run_admissions\n                 WHERE namespace_id = ?1 AND session_id = ?2 AND run_id = ?3\n  "
    "                 AND generation = ?4 AND host_instance_id = ?5";
constexpr std::string_view kExpiredLeases =
    "SELECT record FROM run_admissions WHERE namespace_id = ?1 AND lease_expires_at <= ?2 ORDER BY session_id";
constexpr std::string_view kExpiredLeaseOfSession =
    "SELECT record FROM run_admissions\n"
    "WHERE namespace_id = ?1 AND session_id = ?2 AND generation = ?3 AND lease_expires_at <= ?4";

// The namespaces that hold admissions, one at a time in ascending order: a step along an index
// that the namespace leads, so finding them costs a lookup per namespace, not a pass over the leases.
constexpr std::string_view kFirstAdmissionNamespace =
    "SELECT namespace_id FROM run_admissions ORDER BY namespace_id LIMIT 1";
constexpr std::string_view kNextAdmissionNamespace =
    "SELECT namespace_id FROM run_admissions WHERE namespace_id > ?1 ORDER BY namespace_id LIMIT 1";

SessionStoreError stale_owner_conflict() {
  return SessionStoreError::record_conflict(management::kStaleOwner);
}

// The run and its session as they stand after `run` changed.
StoreResult<void> save_run_and_session(sqlite::Connection& connection, const RunRecord& run) {
  if (auto saved = records::save_run_record(connection, run); !saved) return saved;
  auto session = records::load_session_for_update(connection, run.session_id.str());
  if (!session) return base::forward_error(std::move(session));
  records::apply_run_to_session(session->record, run);
  return records::save_session_update(connection, *session);
}

StoreResult<RunRecord> finalize_run_admission_sync(sqlite::Connection& connection, const base::Clock& clock,
                                                   const RunAdmissionLease& lease,
                                                   const RunTerminalProjection& projection) {
  const auto& target = lease.target;
  auto run = records::load_run_record(connection, target.session_id, target.run_id);
  if (!run) return base::forward_error(std::move(run));
  auto stored = management::load_session_admission(connection, target.namespace_id, target.session_id);
  if (!stored) return base::forward_error(std::move(stored));
  if (!*stored) {
    // Already ended: a repeat of the same outcome is answered from the run, anything else is stale.
    if (projection.matches(*run)) return std::move(*run);
    return std::unexpected(stale_owner_conflict());
  }
  if (auto owned = management::ensure_active_owner(**stored, lease, clock.now()); !owned) {
    return base::forward_error(std::move(owned));
  }
  if (!session::is_terminal(run->status)) {
    if (auto valid = projection.validate(); !valid) {
      return std::unexpected(SessionStoreError::record_conflict(valid.error().display()));
    }
    projection.apply_to(*run);
    if (auto raised = records::advance_run_revision(*run); !raised) return base::forward_error(raised);
    run->updated_at = clock.now();
    if (auto saved = save_run_and_session(connection, *run); !saved) return base::forward_error(saved);
    const auto reason =
        fmt::format("run-admission-finalize:{}:{}:{}", lease.admission_id, lease.fencing_generation, run->revision);
    if (auto published = management::enqueue_authoritative_run_publications(connection, reason,
                                                                            std::span<const RunRecord>(&*run, 1));
        !published) {
      return base::forward_error(published);
    }
  }
  if (auto reconciled = management::reconcile_run_control_intents_in_transaction(connection, lease, clock.now());
      !reconciled) {
    return base::forward_error(reconciled);
  }
  auto deleted =
      sqlite::execute_statement(connection, kDeleteOwnLease, target.namespace_id, target.session_id, target.run_id,
                                sqlite::clamped_sql_integer(lease.fencing_generation), lease.host_instance_id);
  if (!deleted) return base::forward_error(std::move(deleted));
  if (*deleted != 1) return std::unexpected(stale_owner_conflict());
  return std::move(*run);
}

StoreResult<RunRecord> update_run_status_fenced_sync(sqlite::Connection& connection, const base::Clock& clock,
                                                     const RunAdmissionLease& lease, DurableRunStatus status,
                                                     const std::optional<std::string>& output_preview) {
  if (auto owned = management::ensure_run_admission_in_transaction(connection, lease, clock.now()); !owned) {
    return base::forward_error(std::move(owned));
  }
  auto run = records::load_run_record(connection, lease.target.session_id, lease.target.run_id);
  if (!run) return base::forward_error(std::move(run));
  // A repeat spends no revision.
  if (run->status == status && run->output_preview == output_preview && !run->terminal_error) return std::move(*run);
  run->status = status;
  run->output_preview = output_preview;
  run->terminal_error.reset();
  if (auto raised = records::advance_run_revision(*run); !raised) return base::forward_error(raised);
  run->updated_at = clock.now();
  if (auto saved = save_run_and_session(connection, *run); !saved) return base::forward_error(saved);
  return std::move(*run);
}

// The namespace's expired leases, every one decoded before any is handled.
StoreResult<std::vector<RunAdmissionLease>> expired_run_admissions(sqlite::Connection& connection,
                                                                   const std::string& namespace_id,
                                                                   base::Timestamp now) {
  auto texts = sqlite::query_texts(connection, kExpiredLeases, std::string_view(namespace_id), format_column_time(now));
  if (!texts) return base::forward_error(std::move(texts));
  std::vector<RunAdmissionLease> leases;
  leases.reserve(texts->size());
  for (const auto& text : *texts) {
    auto lease = sqlite::deserialize_json_record<RunAdmissionLease>(text);
    if (!lease) return base::forward_error(std::move(lease));
    leases.push_back(std::move(*lease));
  }
  return leases;
}

// Ends the run of one expired lease and the lease itself; none when the lease was renewed, released
// or taken over since it was read.
StoreResult<std::optional<session::ManagedRunTarget>> sweep_expired_admission(sqlite::Connection& connection,
                                                                              const std::string& namespace_id,
                                                                              const RunAdmissionLease& expired,
                                                                              base::Timestamp now) {
  const auto& session_id = expired.target.session_id;
  const auto generation = sqlite::clamped_sql_integer(expired.fencing_generation);
  auto text = sqlite::query_optional_text(connection, kExpiredLeaseOfSession, namespace_id, session_id, generation,
                                          format_column_time(now));
  if (!text) return base::forward_error(std::move(text));
  if (!*text) return std::nullopt;
  auto lease = sqlite::deserialize_json_record<RunAdmissionLease>(**text);
  if (!lease) return base::forward_error(std::move(lease));
  if (auto ended = management::terminalize_orphan(connection, *lease, now); !ended) {
    return base::forward_error(ended);
  }
  if (auto reconciled = management::reconcile_run_control_intents_in_transaction(connection, *lease, now);
      !reconciled) {
    return base::forward_error(reconciled);
  }
  auto stored = records::load_session_for_update(connection, lease->target.session_id);
  if (!stored) return base::forward_error(std::move(stored));
  auto& session = stored->record;
  if (session.active_run_id && session.active_run_id->str() == lease->target.run_id) session.active_run_id.reset();
  session.revision = base::saturating_add(session.revision, 1);
  session.updated_at = now;
  if (auto saved = records::save_session_update(connection, *stored); !saved) return base::forward_error(saved);
  auto deleted =
      sqlite::execute_statement(connection, management::kDeleteLeaseOfGeneration, namespace_id, session_id, generation);
  if (!deleted) return base::forward_error(std::move(deleted));
  return std::move(lease->target);
}

StoreResult<void> refuse_active_outcome(const RunTerminalProjection& projection) {
  if (!session::is_terminal(projection.status)) {
    return std::unexpected(
        SessionStoreError::record_conflict("run admission can only finalize to a non-active status"));
  }
  return {};
}

StoreResult<void> refuse_terminal_status(DurableRunStatus status) {
  if (session::is_terminal(status)) {
    return std::unexpected(
        SessionStoreError::record_conflict("fenced status updates are non-terminal; use finalize_run_admission"));
  }
  return {};
}

}  // namespace

StoreFuture<RunRecord> SqliteSessionStore::update_run_status_fenced(const RunAdmissionLease& lease,
                                                                    DurableRunStatus status,
                                                                    std::optional<std::string> output_preview) {
  return run_locked_after(
      refuse_terminal_status(status),
      immediate([clock = clock_, lease, status, preview = std::move(output_preview)](sqlite::Connection& connection) {
        return update_run_status_fenced_sync(connection, *clock, lease, status, preview);
      }));
}

StoreFuture<RunRecord> SqliteSessionStore::finalize_run_admission(const RunAdmissionLease& lease,
                                                                  RunTerminalProjection projection) {
  auto precheck = refuse_active_outcome(projection);
  return run_locked_after(
      std::move(precheck),
      immediate([clock = clock_, lease, projection = std::move(projection)](sqlite::Connection& connection) {
        return finalize_run_admission_sync(connection, *clock, lease, projection);
      }));
}

StoreFuture<std::vector<session::ManagedRunTarget>> SqliteSessionStore::reconcile_expired_run_admissions(
    const std::string& namespace_id, base::Timestamp now) {
  // The caller's `now` judges every lease and stamps every write; the store's clock is not read.
  auto read = [namespace_id, now](sqlite::Connection& connection) {
    return expired_run_admissions(connection, namespace_id, now);
  };
  // Copied before the first wait: the caller's string need not outlive it.
  auto change = [namespace_id, now](sqlite::Connection& connection, const RunAdmissionLease& lease) {
    return sweep_expired_admission(connection, namespace_id, lease, now);
  };
  auto leases = co_await run_locked(std::move(read));
  if (!leases) co_return base::forward_error(std::move(leases));
  co_return co_await change_in_batches(*this, std::move(*leases), std::move(change));
}

std::size_t SqliteSessionStore::reclaim_expired_run_admissions() const {
  const auto now = clock_->now();
  auto guard = lock();
  if (!guard) return 0;
  auto& connection = **guard;
  std::size_t reclaimed = 0;
  auto name = sqlite::query_optional_text(connection, kFirstAdmissionNamespace);
  while (name && *name) {
    const std::string namespace_id = std::move(**name);
    // Expired leases are found through the expiry index; each is judged again in its transaction.
    if (auto leases = expired_run_admissions(connection, namespace_id, now)) {
      for (const auto& lease : *leases) {
        auto sweep = [&](sqlite::Connection& locked) {
          return sweep_expired_admission(locked, namespace_id, lease, now);
        };
        if (auto swept = with_immediate_transaction(connection, sweep); swept && *swept) ++reclaimed;
      }
    }
    name = sqlite::query_optional_text(connection, kNextAdmissionNamespace, std::string_view(namespace_id));
  }
  return reclaimed;
}

}  // namespace quorvantis::storage
