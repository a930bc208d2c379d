// Admitting a run: one active run per session under a lease with a fencing generation, answered by
// an idempotent receipt. Runs in the caller's transaction.
#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/session/claim.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::management {

namespace {

using session::AcquireRunAdmission;
using session::RunAdmissionLease;
using session::RunAdmissionReceipt;
using session::RunRecord;
using session::SessionRecord;
using session::SessionStoreError;

constexpr std::string_view kLoadAdmissionReceipt =
    "SELECT command_fingerprint, record FROM run_admission_receipts\n             WHERE namespace_id = ?1 AND "
    "idempotency_key = ?2";
constexpr std::string_view kRaiseGeneration =
    "INSERT INTO run_admission_generations (namespace_id, session_id, generation)\n             VALUES (?1, ?2, "
    "1)\n             ON CONFLICT(namespace_id, session_id)\n             DO UPDATE SET generation = generation + 1";
constexpr std::string_view kLoadGeneration =
    "SELECT generation FROM run_admission_generations WHERE namespace_id = ?1 AND session_id = ?2";
constexpr std::string_view kAdmitClaim =
    "UPDATE hitl_resume_claims SET record = ?3\n                 WHERE session_id = ?1 AND run_id = ?2 AND claim_id = "
    "?4";
constexpr std::string_view kInsertLease =
    "INSERT INTO run_admissions\n             (namespace_id, session_id, run_id, generation, host_instance_id, "
    "lease_expires_at, record)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kInsertAdmissionReceipt =
    "INSERT INTO run_admission_receipts\n             (namespace_id, idempotency_key, command_fingerprint, "
    "session_id, run_id, record, created_at)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

SessionStoreError active_run_conflict(std::string_view session_id, std::string_view run_id) {
  return SessionStoreError::run_conflict(fmt::format("session {} already has active run {}", session_id, run_id));
}

SessionStoreError no_retryable_source() {
  return SessionStoreError::record_conflict("waiting-run replacement has no retryable waiting source");
}

// The replaced run must be stored, waiting, and the run the new one restores from.
session::StoreResult<void> check_replaced_source(sqlite::Connection& connection, const AcquireRunAdmission& command) {
  auto source =
      records::load_run_record(connection, command.run.session_id.str(), command.replace_waiting_run_id->str());
  if (!source) return base::forward_error(std::move(source));
  if (command.run.restore_from_run_id != command.replace_waiting_run_id ||
      source->status != session::DurableRunStatus::waiting) {
    return std::unexpected(no_retryable_source());
  }
  return {};
}

// Step of a session that has no live lease: an active run may only be replaced as a waiting
// source; no active run needs nothing more unless a replacement is asked for.
session::StoreResult<void> check_active_run(sqlite::Connection& connection, SessionRecord& session,
                                            const AcquireRunAdmission& command, base::Timestamp now) {
  // A run that holds no lease and has not been written for as long as a lease lasts lost its
  // owner: it is ended like an orphan, and the session is free again.
  if (auto ended = end_unowned_active_run(connection, session, now); !ended) {
    return base::forward_error(std::move(ended));
  }
  if (!session.active_run_id) {
    if (!command.replace_waiting_run_id) return {};
    return check_replaced_source(connection, command);
  }
  const auto& active_id = *session.active_run_id;
  auto active = records::load_run_record(connection, session.session_id.str(), active_id.str());
  if (!active) return base::forward_error(std::move(active));
  if (command.replace_waiting_run_id != active_id || command.run.restore_from_run_id != active_id ||
      active->status != session::DurableRunStatus::waiting) {
    return std::unexpected(active_run_conflict(session.session_id.str(), active_id.str()));
  }
  return {};
}

// The replaced run's claim, which must be the named claim in preflight.
session::StoreResult<session::HitlResumeClaim> load_preflight_claim(sqlite::Connection& connection,
                                                                    const AcquireRunAdmission& command) {
  const auto& replaced = command.replace_waiting_run_id->str();
  auto stored = sqlite::query_optional_record<session::HitlResumeClaim>(connection, kLoadResumeClaim,
                                                                       command.run.session_id.view(), replaced);
  if (!stored) return base::forward_error(std::move(stored));
  if (!*stored) return std::unexpected(SessionStoreError::not_found("resume claim for " + replaced));
  auto& claim = *stored;
  if (claim->claim_id != *command.preflight_claim_id || claim->session_id != command.run.session_id ||
      claim->run_id.str() != replaced || claim->state != session::HitlResumeClaimState::preflight) {
    return std::unexpected(
        SessionStoreError::record_conflict(fmt::format("invalid preflight resume claim for run {}", replaced)));
  }
  return std::move(**stored);
}

session::StoreResult<void> admit_claim(sqlite::Connection& connection, session::HitlResumeClaim claim) {
  claim.state = session::HitlResumeClaimState::admitted;
  auto text = sqlite::serialize_json_record(claim);
  if (!text) return base::forward_error(std::move(text));
  auto changed = sqlite::execute_statement(connection, kAdmitClaim, claim.session_id.view(), claim.run_id.view(), *text,
                                           claim.claim_id);
  if (!changed) return base::forward_error(std::move(changed));
  if (*changed != 1) {
    return std::unexpected(SessionStoreError::record_conflict(
        fmt::format("resume claim changed during admission for run {}", claim.run_id.str())));
  }
  return {};
}

// The admitted run, queued at revision 1, stored with its session.
session::StoreResult<RunRecord> store_admitted_run(sqlite::Connection& connection,
                                                   records::SessionUpdate& stored_session, const RunRecord& requested,
                                                   base::Timestamp now) {
  auto& session = stored_session.record;
  auto run = requested;
  run.normalize_for_admission();
  run.revision = 1;
  if (auto valid = run.validate_new_write(); !valid) {
    return std::unexpected(SessionStoreError::failed(
        fmt::format("invalid admitted run state for {}: {}", run.run_id.str(), valid.error().display())));
  }
  run.updated_at = now;
  auto stored = records::allocate_or_reuse_run_sequence(connection, run);
  if (!stored) return base::forward_error(std::move(stored));
  if (*stored) {
    return std::unexpected(SessionStoreError::record_conflict(fmt::format("run {} already exists", run.run_id.str())));
  }
  if (auto saved = records::save_run_record(connection, run); !saved) return base::forward_error(saved);
  records::apply_run_to_session(session, run);
  // The session's revision rises once more for the admission itself.
  session.revision = base::saturating_add(session.revision, 1);
  if (auto saved = records::save_session_update(connection, stored_session); !saved) {
    return base::forward_error(saved);
  }
  return run;
}

}  // namespace

session::StoreResult<std::optional<RunAdmissionReceipt>> load_admission_receipt(sqlite::Connection& connection,
                                                                                std::string_view namespace_id,
                                                                                std::string_view idempotency_key,
                                                                                std::string_view command_fingerprint) {
  auto row = sqlite::query_first_row(connection, kLoadAdmissionReceipt, sqlite::fingerprint_and_record, namespace_id,
                                     idempotency_key);
  if (!row) return base::forward_error(std::move(row));
  if (!*row) return std::optional<RunAdmissionReceipt>();
  if ((*row)->first != command_fingerprint) {
    return std::unexpected(SessionStoreError::idempotency_conflict(idempotency_key));
  }
  auto receipt = sqlite::deserialize_json_record<RunAdmissionReceipt>((*row)->second);
  if (!receipt) return base::forward_error(std::move(receipt));
  return std::optional(std::move(*receipt));
}

session::StoreResult<std::uint64_t> next_generation(sqlite::Connection& connection, std::string_view namespace_id,
                                                    std::string_view session_id) {
  if (auto raised = sqlite::execute_statement(connection, kRaiseGeneration, namespace_id, session_id); !raised) {
    return base::forward_error(std::move(raised));
  }
  auto generation = sqlite::query_integer(connection, kLoadGeneration, namespace_id, session_id);
  if (!generation) return base::forward_error(std::move(generation));
  auto unsigned_generation = sqlite::from_sql_integer(*generation);
  if (!unsigned_generation) {
    return std::unexpected(
        SessionStoreError::failed("invalid fencing generation: " + unsigned_generation.error().display()));
  }
  return *unsigned_generation;
}

session::StoreResult<RunAdmissionReceipt> acquire_run_admission_in_transaction(sqlite::Connection& connection,
                                                                               const base::Clock& clock,
                                                                               const AcquireRunAdmission& command) {
  auto replayed =
      load_admission_receipt(connection, command.namespace_id, command.idempotency_key, command.command_fingerprint);
  if (!replayed) return base::forward_error(std::move(replayed));
  if (*replayed) {
    (*replayed)->idempotent_replay = true;
    return std::move(**replayed);
  }
  if (command.replace_waiting_run_id.has_value() != command.preflight_claim_id.has_value()) {
    return std::unexpected(
        SessionStoreError::record_conflict("waiting-run replacement requires exactly one preflight HITL claim"));
  }
  const auto& session_id = command.run.session_id.str();
  // The agent state and metadata stay as stored: admission reads and changes neither.
  auto stored = records::load_session_for_update(connection, session_id);
  if (!stored) return base::forward_error(std::move(stored));
  auto* session = &stored->record;
  if (session->namespace_id != command.namespace_id) {
    return std::unexpected(SessionStoreError::not_found(session_id));
  }
  if (session->status != session::SessionStatus::active ||
      !std::holds_alternative<session::FenceStable>(session->deletion_fence)) {
    return std::unexpected(SessionStoreError::record_conflict("session cannot admit new work"));
  }

  auto lease = load_session_admission(connection, command.namespace_id, session_id);
  if (!lease) return base::forward_error(std::move(lease));
  if (*lease && (*lease)->lease_expires_at > clock.now()) {
    return std::unexpected(active_run_conflict(session_id, (*lease)->target.run_id));
  }
  if (*lease) {
    // The previous owner's lease expired: its run is an orphan, ended here before the new run.
    if (auto ended = terminalize_orphan(connection, **lease, clock.now()); !ended) {
      return base::forward_error(std::move(ended));
    }
    auto deleted = sqlite::execute_statement(connection, kDeleteLeaseOfGeneration, command.namespace_id, session_id,
                                             sqlite::clamped_sql_integer((*lease)->fencing_generation));
    if (!deleted) return base::forward_error(std::move(deleted));
    session->active_run_id.reset();
    // The source the new run replaces must still be waiting after the orphan was ended: a takeover
    // may have just cancelled it, and a claim admitted for a run that does not resume it could
    // never be settled.
    if (command.replace_waiting_run_id) {
      if (auto source = check_replaced_source(connection, command); !source) return base::forward_error(source);
    }
  } else if (auto active = check_active_run(connection, *session, command, clock.now()); !active) {
    return base::forward_error(std::move(active));
  }

  std::optional<session::HitlResumeClaim> claim;
  if (command.replace_waiting_run_id) {
    auto preflight = load_preflight_claim(connection, command);
    if (!preflight) return base::forward_error(std::move(preflight));
    claim = std::move(*preflight);
  }
  auto generation = next_generation(connection, command.namespace_id, session_id);
  if (!generation) return base::forward_error(std::move(generation));
  const auto now = clock.now();
  auto run = store_admitted_run(connection, *stored, command.run, now);
  if (!run) return base::forward_error(std::move(run));
  if (claim) {
    if (auto admitted = admit_claim(connection, std::move(*claim)); !admitted) return base::forward_error(admitted);
  }

  RunAdmissionLease admitted{
      .target = {.namespace_id = command.namespace_id, .session_id = session_id, .run_id = run->run_id.str()},
      .admission_id = command.admission_id,
      .host_instance_id = command.host_instance_id,
      .fencing_generation = *generation,
      .lease_expires_at = command.lease_expires_at,
      .heartbeat_at = now,
      .command_fingerprint = command.command_fingerprint,
      .idempotency_key = command.idempotency_key};
  auto lease_text = sqlite::serialize_json_record(admitted);
  if (!lease_text) return base::forward_error(std::move(lease_text));
  auto inserted =
      sqlite::execute_statement(connection, kInsertLease, admitted.target.namespace_id, admitted.target.session_id,
                                admitted.target.run_id, sqlite::clamped_sql_integer(admitted.fencing_generation),
                                admitted.host_instance_id, format_column_time(admitted.lease_expires_at), *lease_text);
  if (!inserted) return base::forward_error(std::move(inserted));

  RunAdmissionReceipt receipt{.run = std::move(*run), .lease = std::move(admitted), .idempotent_replay = false};
  auto receipt_text = sqlite::serialize_json_record(receipt);
  if (!receipt_text) return base::forward_error(std::move(receipt_text));
  auto recorded = sqlite::execute_statement(connection, kInsertAdmissionReceipt, command.namespace_id,
                                            command.idempotency_key, command.command_fingerprint, session_id,
                                            receipt.run.run_id.view(), *receipt_text, format_column_time(now));
  if (!recorded) return base::forward_error(std::move(recorded));
  return receipt;
}

}  // namespace quorvantis::storage::management
