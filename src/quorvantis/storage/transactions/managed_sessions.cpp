#include "quorvantis/storage/transactions/managed_sessions.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/storage/rows/host_events.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/rows/session_mutations.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::managed {

namespace {

using session::SessionRecord;
using session::SessionStoreError;
using session::StoreResult;

constexpr std::size_t kTitleScalars = 256;
constexpr std::string_view kSessionExists = "SELECT 1 FROM session_records WHERE session_id = ?1";
constexpr std::string_view kDeletingOrDeleted = "session is deleting or deleted";
constexpr std::string_view kFenceMismatch = "deletion fence mismatch";
constexpr std::string_view kActiveRun = "session still has an active run";
constexpr std::string_view kBackgroundOwnership = "session still has active background-subagent ownership";
constexpr std::string_view kAlreadyFenced = "session already has a deletion fence";
constexpr std::string_view kAdmittedRun = "session still has an admitted active run";
constexpr std::string_view kReceiptTarget = "session deletion receipt target mismatch";

SessionStoreError run_conflict(std::string_view text) { return SessionStoreError::run_conflict(text); }

SessionStoreError revision_conflict(std::uint64_t expected, std::uint64_t current) {
  return SessionStoreError::record_conflict(fmt::format("expected revision {}, current {}", expected, current));
}

bool is_stable(const SessionRecord& record) {
  return std::holds_alternative<session::FenceStable>(record.deletion_fence);
}

// The id of a deleting or deleted fence.
const std::string* fence_id_of(const SessionRecord& record) {
  if (const auto* deleting = std::get_if<session::FenceDeleting>(&record.deletion_fence)) return &deleting->fence_id;
  if (const auto* deleted = std::get_if<session::FenceDeleted>(&record.deletion_fence)) return &deleted->fence_id;
  return nullptr;
}

void apply_update(SessionRecord& record, const session::UpdateManagedSession& command) {
  if (command.title) {
    // A longer title is shortened, not refused.
    record.title = *command.title ? std::optional<std::string>(base::utf8_prefix_scalars(**command.title, kTitleScalars))
                                  : std::nullopt;
  }
  if (command.profile) record.profile = *command.profile;
  if (command.status) {
    record.status = *command.status == session::ManagedSessionStatus::archived ? session::SessionStatus::archived
                                                                                : session::SessionStatus::active;
  }
  for (const auto& [key, value] : command.metadata) {
    if (value.is_null()) {
      record.metadata.erase(key);
    } else {
      record.metadata.insert_or_assign(key, value);
    }
  }
}

// An empty list queues nothing, so the plain commands and those without events agree.
StoreResult<void> enqueue(sqlite::Connection& connection, const Publications& publications) {
  if (publications.empty()) return {};
  return host_events::enqueue_host_event_publications_in_transaction(connection, publications);
}

// The snapshot a repeat of a command returns, once its publications passed the outbox again; none
// when the key is free.
StoreResult<std::optional<SessionRecord>> repeat_of(sqlite::Connection& connection, std::string_view namespace_id,
                                                    std::string_view idempotency_key,
                                                    std::string_view command_fingerprint,
                                                    const Publications& publications) {
  auto receipt =
      management::load_session_mutation_receipt(connection, namespace_id, idempotency_key, command_fingerprint);
  if (!receipt || !*receipt) return receipt;
  if (auto queued = enqueue(connection, publications); !queued) return base::forward_error(queued);
  return receipt;
}

StoreResult<void> write_with_receipt(sqlite::Connection& connection, const base::Clock& clock,
                                     const SessionRecord& record, std::string_view idempotency_key,
                                     std::string_view command_fingerprint) {
  if (auto saved = records::save_session_record(connection, record); !saved) return saved;
  return management::save_session_mutation_receipt(connection, record, idempotency_key, command_fingerprint,
                                                   clock.now());
}

// A create or update that took effect: stamped with the mutation time, written with its receipt,
// its publications queued.
StoreResult<void> write_mutation(sqlite::Connection& connection, const base::Clock& clock, SessionRecord& record,
                                 std::string_view idempotency_key, std::string_view command_fingerprint,
                                 const Publications& publications) {
  auto time = management::session_mutation_time(publications, clock);
  if (!time) return base::forward_error(std::move(time));
  record.updated_at = *time;
  if (auto written = write_with_receipt(connection, clock, record, idempotency_key, command_fingerprint); !written) {
    return written;
  }
  return enqueue(connection, publications);
}

// Where the plain and the idempotent tombstone agree: the fence must be `fence_id`'s, then no run
// and no background attempt may still own the session. True when the record already is the
// tombstone of `fence_id`.
StoreResult<bool> check_tombstone(sqlite::Connection& connection, const base::Clock& clock,
                                  const SessionRecord& record, std::string_view fence_id) {
  const auto* id = fence_id_of(record);
  if (id == nullptr || *id != fence_id) {
    return std::unexpected(SessionStoreError::record_conflict(kFenceMismatch));
  }
  if (std::holds_alternative<session::FenceDeleted>(record.deletion_fence)) return true;
  auto runs = records::list_run_records(connection, record.session_id.view());
  if (!runs) return base::forward_error(std::move(runs));
  for (const auto& run : *runs) {
    if (!session::is_terminal(run.status)) return std::unexpected(run_conflict(kActiveRun));
  }
  auto owned = management::has_active_background_ownership(connection, record.namespace_id,
                                                            record.session_id.view(), clock.now());
  if (!owned) return base::forward_error(std::move(owned));
  if (*owned) return std::unexpected(run_conflict(kBackgroundOwnership));
  return false;
}

void make_tombstone(SessionRecord& record, const std::string& fence_id, base::Timestamp deleted_at,
                    base::Timestamp updated_at) {
  record.status = session::SessionStatus::deleted;
  record.active_run_id.reset();
  record.deletion_fence = session::FenceDeleted{.fence_id = fence_id, .deleted_at = deleted_at};
  record.revision = base::saturating_add(record.revision, 1);
  record.updated_at = updated_at;
}

}  // namespace

StoreResult<SessionRecord> create_session(sqlite::Connection& connection, const base::Clock& clock,
                                          const CreateSession& command) {
  auto record = command.record;
  auto repeat = repeat_of(connection, record.namespace_id, command.idempotency_key, command.command_fingerprint,
                          command.publications);
  if (!repeat) return base::forward_error(std::move(repeat));
  if (*repeat) return std::move(**repeat);
  // Session ids are unique across namespaces.
  auto exists = sqlite::query_optional_integer(connection, kSessionExists, record.session_id.view());
  if (!exists) return base::forward_error(std::move(exists));
  if (*exists) return std::unexpected(SessionStoreError::already_exists(record.session_id.str()));
  if (record.revision == 0) record.revision = 1;
  if (auto written = write_mutation(connection, clock, record, command.idempotency_key, command.command_fingerprint,
                                    command.publications);
      !written) {
    return base::forward_error(std::move(written));
  }
  return record;
}

StoreResult<SessionRecord> update_session(sqlite::Connection& connection, const base::Clock& clock,
                                          const UpdateSession& update) {
  const auto& command = update.command;
  auto record = records::load_session_record(connection, command.session_id.view());
  if (!record) return record;
  auto repeat = repeat_of(connection, record->namespace_id, command.idempotency_key, update.command_fingerprint,
                          update.publications);
  if (!repeat) return base::forward_error(std::move(repeat));
  // A repeat checks nothing and returns the session as its first execution left it.
  if (*repeat) return std::move(**repeat);
  if (record->revision != command.expected_revision) {
    return std::unexpected(revision_conflict(command.expected_revision, record->revision));
  }
  if (record->status == session::SessionStatus::deleted || !is_stable(*record)) {
    return std::unexpected(SessionStoreError::record_conflict(kDeletingOrDeleted));
  }
  apply_update(*record, command);
  record->revision = base::saturating_add(record->revision, 1);
  if (auto written = write_mutation(connection, clock, *record, command.idempotency_key, update.command_fingerprint,
                                    update.publications);
      !written) {
    return base::forward_error(std::move(written));
  }
  return record;
}

StoreResult<SessionRecord> acquire_deletion_fence(sqlite::Connection& connection, const base::Clock& clock,
                                                  const AcquireDeletionFence& command) {
  auto record = records::load_session_record(connection, command.session_id);
  if (!record) return record;
  auto receipt = management::load_session_mutation_receipt(connection, record->namespace_id, command.idempotency_key,
                                                           command.command_fingerprint);
  if (!receipt) return base::forward_error(std::move(receipt));
  // Whatever happened to the session since, a repeat returns what the first success stored.
  if (*receipt) return std::move(**receipt);
  if (record->revision != command.expected_revision) {
    return std::unexpected(revision_conflict(command.expected_revision, record->revision));
  }
  if (!is_stable(*record)) return std::unexpected(SessionStoreError::record_conflict(kAlreadyFenced));
  const auto now = clock.now();
  if (record->active_run_id) return std::unexpected(run_conflict(kAdmittedRun));
  // An admission row counts even once expired: until it is swept, its run may still be finalized.
  auto admission = management::load_session_admission(connection, record->namespace_id, command.session_id);
  if (!admission) return base::forward_error(std::move(admission));
  if (*admission) return std::unexpected(run_conflict(kAdmittedRun));
  auto owned = management::has_active_background_ownership(connection, record->namespace_id, command.session_id, now);
  if (!owned) return base::forward_error(std::move(owned));
  if (*owned) return std::unexpected(run_conflict(kBackgroundOwnership));

  record->deletion_fence = session::FenceDeleting{.fence_id = command.fence_id,
                                                  .expected_revision = command.expected_revision,
                                                  .requested_by = command.requested_by,
                                                  .started_at = clock.now()};
  record->revision = base::saturating_add(record->revision, 1);
  record->updated_at = clock.now();
  if (auto written = write_with_receipt(connection, clock, *record, command.idempotency_key,
                                        command.command_fingerprint);
      !written) {
    return base::forward_error(std::move(written));
  }
  return record;
}

StoreResult<SessionRecord> tombstone_session(sqlite::Connection& connection, const base::Clock& clock,
                                             const std::string& session_id, const std::string& fence_id) {
  auto record = records::load_session_record(connection, session_id);
  if (!record) return record;
  auto done = check_tombstone(connection, clock, *record, fence_id);
  if (!done) return base::forward_error(std::move(done));
  // A repeat writes nothing and spends no revision.
  if (*done) return record;
  const auto deleted_at = clock.now();
  make_tombstone(*record, fence_id, deleted_at, clock.now());
  if (auto saved = records::save_session_record(connection, *record); !saved) return base::forward_error(saved);
  return record;
}

StoreResult<SessionRecord> tombstone_session_idempotent(sqlite::Connection& connection, const base::Clock& clock,
                                                        const IdempotentTombstone& command) {
  auto record = records::load_session_record(connection, command.session_id);
  if (!record) return record;
  // The receipt the deletion fence stored under the same key: without it even the right fence id
  // is refused.
  auto receipt = management::load_session_mutation_receipt(connection, record->namespace_id, command.idempotency_key,
                                                           command.command_fingerprint);
  if (!receipt) return base::forward_error(std::move(receipt));
  if (!*receipt) return std::unexpected(SessionStoreError::not_found(command.idempotency_key));
  if ((*receipt)->session_id != record->session_id) {
    return std::unexpected(SessionStoreError::record_conflict(kReceiptTarget));
  }
  auto done = check_tombstone(connection, clock, *record, command.fence_id);
  if (!done) return base::forward_error(std::move(done));
  if (!*done) {
    auto time = management::session_mutation_time(command.publications, clock);
    if (!time) return base::forward_error(std::move(time));
    make_tombstone(*record, command.fence_id, *time, *time);
    if (auto saved = records::save_session_record(connection, *record); !saved) return base::forward_error(saved);
  }
  // A repeat rewrites the receipt and passes its publications through the outbox again.
  if (auto replaced = management::replace_session_mutation_receipt(connection, *record, command.idempotency_key,
                                                                   command.command_fingerprint);
      !replaced) {
    return base::forward_error(std::move(replaced));
  }
  if (auto queued = enqueue(connection, command.publications); !queued) return base::forward_error(queued);
  return record;
}

StoreResult<session::SessionContinuationFence> continuation_fence(sqlite::Connection& connection,
                                                                  const std::string& namespace_id,
                                                                  const std::string& session_id) {
  auto record = records::load_session_record(connection, session_id);
  if (!record) return base::forward_error(std::move(record));
  // A session of another namespace is reported as absent, not as a conflict.
  if (record->namespace_id != namespace_id) return std::unexpected(SessionStoreError::not_found(session_id));
  const auto* fence_id = fence_id_of(*record);
  return session::SessionContinuationFence{
      .namespace_id = namespace_id,
      .session_id = session_id,
      .deletion_fence_id = fence_id ? std::optional(*fence_id) : std::nullopt,
      .revision = record->revision,
      .accepts_continuation = record->status != session::SessionStatus::deleted && is_stable(*record),
  };
}

}  // namespace quorvantis::storage::managed
