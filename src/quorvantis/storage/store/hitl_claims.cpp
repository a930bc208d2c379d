// HITL resume claims: one resumer at a time for a run that waits on human decisions. A claim moves
// from preflight (claimed) to admitted (its continuation run was admitted) to started (the resumed
// effect may have begun); every guarded write matches the claim row as it was read.

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/session/claim.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

namespace {

using session::DurableRunStatus;
using session::HitlResumeClaim;
using session::HitlResumeClaimState;
using session::RunAdmissionLease;
using session::SessionStoreError;

constexpr std::string_view kInsertClaim =
    "INSERT OR IGNORE INTO hitl_resume_claims\n                 (session_id, run_id, claim_id, record, created_at)\n "
    "                VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kLoadClaim = "SELECT record FROM hitl_resume_claims WHERE session_id = ?1 AND run_id = ?2";
constexpr std::string_view kRewriteClaim =
    "UPDATE hitl_resume_claims SET record = ?3\n                 WHERE session_id = ?1 AND run_id = ?2 AND claim_id = ?4";
constexpr std::string_view kRewriteReadClaim =
    "UPDATE hitl_resume_claims SET record = ?3\n                     WHERE session_id = ?1 AND run_id = ?2 AND "
    "claim_id = ?4 AND record = ?5";
constexpr std::string_view kDeleteReadClaim =
    "DELETE FROM hitl_resume_claims\n                     WHERE session_id = ?1 AND run_id = ?2 AND claim_id = ?3 "
    "AND record = ?4";
constexpr std::string_view kPreparationFailed = "hitl_resume_preparation_failed";

// A claim row as read: its text, which guarded writes match, and its decoded claim.
struct ReadClaim {
  std::string text;
  HitlResumeClaim claim;
};

StoreResult<std::optional<ReadClaim>> read_claim(sqlite::Connection& connection, std::string_view session_id,
                                                 std::string_view run_id) {
  auto text = sqlite::query_optional_text(connection, kLoadClaim, session_id, run_id);
  if (!text) return base::forward_error(std::move(text));
  if (!*text) return std::optional<ReadClaim>();
  auto claim = sqlite::deserialize_json_record<HitlResumeClaim>(**text);
  if (!claim) return base::forward_error(std::move(claim));
  return std::optional(ReadClaim{std::move(**text), std::move(*claim)});
}

SessionStoreError missing_claim(std::string_view run_id) {
  return SessionStoreError::not_found(fmt::format("resume claim for {}", run_id));
}

StoreResult<void> claim_hitl_resume_sync(sqlite::Connection& connection, const HitlResumeClaim& claim,
                                         const std::string& record) {
  const auto& run_id = claim.run_id.str();
  auto run = records::load_run_record(connection, claim.session_id.str(), run_id);
  if (!run) return base::forward_error(std::move(run));
  if (run->status != DurableRunStatus::waiting) {
    return std::unexpected(SessionStoreError::failed(fmt::format("run {} is not waiting", run_id)));
  }
  auto inserted = sqlite::execute_statement(connection, kInsertClaim, claim.session_id.view(), claim.run_id.view(),
                                            claim.claim_id, record, format_column_time(claim.created_at));
  if (!inserted) return base::forward_error(std::move(inserted));
  if (*inserted == 1) return {};
  // The run is claimed already, or the claim id is another run's: only a repeat of this very claim,
  // still in preflight, is accepted. A missing row here is the driver's no-row error.
  auto text = sqlite::query_text(connection, kLoadClaim, claim.session_id.view(), claim.run_id.view());
  if (!text) return base::forward_error(std::move(text));
  auto stored = sqlite::deserialize_json_record<HitlResumeClaim>(*text);
  if (!stored) return base::forward_error(std::move(stored));
  if (stored->claim_id == claim.claim_id && stored->session_id == claim.session_id && stored->run_id == claim.run_id &&
      stored->state == HitlResumeClaimState::preflight) {
    return {};
  }
  // A preflight claim is held only across its owner's admission call; one older than an admission
  // lease lasts lost its owner, and the run would otherwise never be resumed. Taking it over is
  // safe: nothing was admitted under it, and an admission still to come names its claim id.
  if (stored->state == HitlResumeClaimState::preflight &&
      stored->created_at + management::kAbandonedPreflightClaimAge <= claim.created_at) {
    auto deleted = sqlite::execute_statement(connection, kDeleteReadClaim, claim.session_id.view(),
                                             claim.run_id.view(), stored->claim_id, *text);
    if (!deleted) return base::forward_error(std::move(deleted));
    auto taken = sqlite::execute_statement(connection, kInsertClaim, claim.session_id.view(), claim.run_id.view(),
                                           claim.claim_id, record, format_column_time(claim.created_at));
    if (!taken) return base::forward_error(std::move(taken));
    if (*deleted == 1 && *taken == 1) return {};
  }
  return std::unexpected(SessionStoreError::failed(fmt::format("run {} already has an active resume claim", run_id)));
}

StoreResult<void> mark_hitl_resume_started_sync(sqlite::Connection& connection, const std::string& session_id,
                                                const std::string& run_id, const std::string& claim_id) {
  auto read = read_claim(connection, session_id, run_id);
  if (!read) return base::forward_error(std::move(read));
  if (!*read) return std::unexpected(missing_claim(run_id));
  auto& claim = (*read)->claim;
  if (claim.claim_id != claim_id) {
    return std::unexpected(SessionStoreError::failed(fmt::format("resume claim conflict for run {}", run_id)));
  }
  if (claim.state == HitlResumeClaimState::preflight) claim.state = HitlResumeClaimState::started;
  auto text = sqlite::serialize_json_record(claim);
  if (!text) return base::forward_error(std::move(text));
  auto updated = sqlite::execute_statement(connection, kRewriteClaim, session_id, run_id, *text, claim_id);
  if (!updated) return base::forward_error(std::move(updated));
  return {};
}

// What starting and aborting a resumption both establish first: the caller's lease owns the
// continuation run, which resumes the waiting source run, whose claim row is read.
struct BoundResumption {
  session::RunRecord continuation;
  ReadClaim claim;
};

StoreResult<BoundResumption> bind_resumption(sqlite::Connection& connection, const base::Clock& clock,
                                             const RunAdmissionLease& lease, const std::string& source_run_id) {
  if (auto owned = management::ensure_run_admission_in_transaction(connection, lease, clock.now()); !owned) {
    return base::forward_error(std::move(owned));
  }
  const auto& session_id = lease.target.session_id;
  auto continuation = records::load_run_record(connection, session_id, lease.target.run_id);
  if (!continuation) return base::forward_error(std::move(continuation));
  if (!continuation->restore_from_run_id || continuation->restore_from_run_id->str() != source_run_id ||
      session::is_terminal(continuation->status)) {
    return std::unexpected(SessionStoreError::record_conflict("active admission is not bound to the HITL source run"));
  }
  auto source = records::load_run_record(connection, session_id, source_run_id);
  if (!source) return base::forward_error(std::move(source));
  if (source->status != DurableRunStatus::waiting) {
    return std::unexpected(SessionStoreError::record_conflict("HITL source run is not waiting"));
  }
  auto read = read_claim(connection, session_id, source_run_id);
  if (!read) return base::forward_error(std::move(read));
  if (!*read) return std::unexpected(missing_claim(source_run_id));
  return BoundResumption{std::move(*continuation), std::move(**read)};
}

bool claim_names(const HitlResumeClaim& claim, const RunAdmissionLease& lease, const std::string& source_run_id,
                 const std::string& claim_id) {
  return claim.claim_id == claim_id && claim.session_id.str() == lease.target.session_id &&
         claim.run_id.str() == source_run_id;
}

SessionStoreError not_admitted(const std::string& source_run_id) {
  return SessionStoreError::record_conflict(fmt::format("invalid admitted resume claim for run {}", source_run_id));
}

StoreResult<void> start_hitl_resume_effect_sync(sqlite::Connection& connection, const base::Clock& clock,
                                                const RunAdmissionLease& lease, const std::string& source_run_id,
                                                const std::string& claim_id) {
  auto bound = bind_resumption(connection, clock, lease, source_run_id);
  if (!bound) return base::forward_error(std::move(bound));
  auto claim = bound->claim.claim;
  if (!claim_names(claim, lease, source_run_id, claim_id) || claim.state != HitlResumeClaimState::admitted) {
    return std::unexpected(not_admitted(source_run_id));
  }
  claim.state = HitlResumeClaimState::started;
  auto text = sqlite::serialize_json_record(claim);
  if (!text) return base::forward_error(std::move(text));
  auto updated = sqlite::execute_statement(connection, kRewriteReadClaim, claim.session_id.view(),
                                           claim.run_id.view(), *text, claim.claim_id, bound->claim.text);
  if (!updated) return base::forward_error(std::move(updated));
  if (*updated != 1) {
    return std::unexpected(
        SessionStoreError::record_conflict(fmt::format("admitted resume claim changed for run {}", source_run_id)));
  }
  return {};
}

StoreResult<session::HitlResumeAbortOutcome> abort_admitted_hitl_resume_sync(
    sqlite::Connection& connection, const base::Clock& clock, const RunAdmissionLease& lease,
    const std::string& source_run_id, const std::string& claim_id, const std::string& failure) {
  auto bound = bind_resumption(connection, clock, lease, source_run_id);
  if (!bound) return base::forward_error(std::move(bound));
  const auto& claim = bound->claim.claim;
  if (!claim_names(claim, lease, source_run_id, claim_id)) {
    return std::unexpected(
        SessionStoreError::record_conflict(fmt::format("invalid resume claim for run {}", source_run_id)));
  }
  switch (claim.state) {
    case HitlResumeClaimState::started:
      // The effect may have begun: there is nothing left to abort.
      return session::HitlResumeAbortOutcome::AlreadyStarted;
    case HitlResumeClaimState::preflight:
      return std::unexpected(not_admitted(source_run_id));
    case HitlResumeClaimState::admitted:
      break;
  }
  auto& continuation = bound->continuation;
  continuation.status = DurableRunStatus::failed;
  continuation.output_preview = failure;
  continuation.terminal_error = session::RunTerminalError{std::string(kPreparationFailed), failure};
  if (auto raised = records::advance_run_revision(continuation); !raised) return base::forward_error(raised);
  continuation.updated_at = clock.now();
  if (auto saved = records::save_run_record(connection, continuation); !saved) return base::forward_error(saved);
  auto session = records::load_session_record(connection, lease.target.session_id);
  if (!session) return base::forward_error(std::move(session));
  records::apply_run_to_session(*session, continuation);
  if (auto saved = records::save_session_record(connection, *session); !saved) return base::forward_error(saved);

  auto deleted = sqlite::execute_statement(connection, kDeleteReadClaim, claim.session_id.view(), claim.run_id.view(),
                                           claim.claim_id, bound->claim.text);
  if (!deleted) return base::forward_error(std::move(deleted));
  if (*deleted != 1) {
    return std::unexpected(SessionStoreError::record_conflict(
        fmt::format("admitted resume claim changed while aborting run {}", source_run_id)));
  }
  return session::HitlResumeAbortOutcome::Aborted;
}

StoreResult<void> release_hitl_resume_claim_sync(sqlite::Connection& connection, const std::string& session_id,
                                                 const std::string& run_id, const std::string& claim_id) {
  auto read = read_claim(connection, session_id, run_id);
  if (!read) return base::forward_error(std::move(read));
  if (!*read) return {};  // nothing to release
  const auto& claim = (*read)->claim;
  if (claim.claim_id != claim_id) {
    return std::unexpected(SessionStoreError::failed(fmt::format("resume claim conflict for run {}", run_id)));
  }
  if (claim.state != HitlResumeClaimState::preflight) {
    return std::unexpected(
        SessionStoreError::failed(fmt::format("started resume claim for run {} cannot be released", run_id)));
  }
  // Matched on the text as read, not as this codec would write it: a claim stored in an older form
  // must stay releasable.
  auto deleted = sqlite::execute_statement(connection, kDeleteReadClaim, session_id, run_id, claim_id, (*read)->text);
  if (!deleted) return base::forward_error(std::move(deleted));
  if (*deleted != 1) {
    return std::unexpected(
        SessionStoreError::failed(fmt::format("resume claim changed while releasing run {}", run_id)));
  }
  return {};
}

// A new claim must be a preflight claim with an id; it is encoded before anything is locked.
StoreResult<std::string> encode_new_claim(const HitlResumeClaim& claim) {
  if (!claim.is_valid_preflight()) return std::unexpected(SessionStoreError::failed("invalid HITL preflight claim"));
  return sqlite::serialize_json_record(claim);
}

}  // namespace

StoreFuture<void> SqliteSessionStore::claim_hitl_resume(HitlResumeClaim claim) {
  auto record = encode_new_claim(claim);
  auto precheck = precheck_of(record);
  return run_locked_after(std::move(precheck), immediate([claim = std::move(claim), record = std::move(record)](
                                                             sqlite::Connection& connection) {
                            return claim_hitl_resume_sync(connection, claim, *record);
                          }));
}

StoreFuture<void> SqliteSessionStore::start_hitl_resume_effect(const RunAdmissionLease& lease,
                                                               const core::RunId& run_id,
                                                               const std::string& claim_id) {
  return run_locked(immediate([clock = clock_, lease, source = run_id.str(), claim_id](sqlite::Connection& connection) {
    return start_hitl_resume_effect_sync(connection, *clock, lease, source, claim_id);
  }));
}

StoreFuture<session::HitlResumeAbortOutcome> SqliteSessionStore::abort_admitted_hitl_resume(
    const RunAdmissionLease& lease, const core::RunId& run_id, const std::string& claim_id,
    const std::string& failure) {
  return run_locked(immediate(
      [clock = clock_, lease, source = run_id.str(), claim_id, failure](sqlite::Connection& connection) {
        return abort_admitted_hitl_resume_sync(connection, *clock, lease, source, claim_id, failure);
      }));
}

StoreFuture<void> SqliteSessionStore::mark_hitl_resume_started(const core::SessionId& session_id,
                                                               const core::RunId& run_id,
                                                               const std::string& claim_id) {
  return run_locked(immediate(
      [session = session_id.str(), run = run_id.str(), claim_id](sqlite::Connection& connection) {
        return mark_hitl_resume_started_sync(connection, session, run, claim_id);
      }));
}

StoreFuture<void> SqliteSessionStore::release_hitl_resume_claim(const core::SessionId& session_id,
                                                                const core::RunId& run_id,
                                                                const std::string& claim_id) {
  return run_locked(immediate(
      [session = session_id.str(), run = run_id.str(), claim_id](sqlite::Connection& connection) {
        return release_hitl_resume_claim_sync(connection, session, run, claim_id);
      }));
}

}  // namespace quorvantis::storage
