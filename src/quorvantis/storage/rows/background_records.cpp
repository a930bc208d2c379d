#include "quorvantis/storage/rows/background_records.hpp"

#include <utility>
#include <variant>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/fields.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::background {

namespace {

using session::BackgroundSubagentRecord;
using session::SessionStoreError;
using Execution = session::DurableBackgroundSubagentExecutionStatus;

constexpr std::string_view kInsert =
    "INSERT INTO background_subagent_records (attempt_id, namespace_id, parent_session_id, parent_run_id, agent_id, "
    "execution_status, delivery_status, retention_status, claim_deadline, continuation_run_id, "
    "owner_host_instance_id, owner_generation, owner_heartbeat_at, owner_lease_expires_at, retention_expires_at, "
    "record, accepted_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18)";
constexpr std::string_view kUpdate =
    "UPDATE background_subagent_records SET execution_status = ?2, delivery_status = ?3, retention_status = ?4, "
    "claim_deadline = ?5, continuation_run_id = ?6, owner_heartbeat_at = ?7, owner_lease_expires_at = ?8, "
    "retention_expires_at = ?9, record = ?10, updated_at = ?11 WHERE attempt_id = ?1";
constexpr std::string_view kLoad = "SELECT record FROM background_subagent_records WHERE attempt_id = ?1";

template <class E>
std::string_view word_of(E status) {
  return base::enum_name(status);
}

// A nullable text column.
sqlite::Value nullable(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return nullptr;
}

}  // namespace

std::string_view status_word(session::DurableBackgroundSubagentExecutionStatus status) { return word_of(status); }
std::string_view status_word(session::DurableBackgroundSubagentDeliveryStatus status) { return word_of(status); }
std::string_view status_word(session::DurableBackgroundSubagentRetentionStatus status) { return word_of(status); }

session::StoreResult<void> save_background_record(sqlite::Connection& connection, const BackgroundSubagentRecord& record,
                                                  bool insert) {
  auto text = sqlite::serialize_json_record(record);
  if (!text) return base::forward_error(std::move(text));
  const auto& lease = record.owner_lease;
  const std::optional<std::string> claim_deadline =
      record.delivery_claim ? std::optional(format_column_time(record.delivery_claim->deadline)) : std::nullopt;
  const std::optional<std::string> retention_expires_at =
      record.retention_expires_at ? std::optional(format_column_time(*record.retention_expires_at)) : std::nullopt;
  const auto heartbeat_at = format_column_time(lease.heartbeat_at);
  const auto lease_expires_at = format_column_time(lease.lease_expires_at);
  const auto updated_at = format_column_time(record.updated_at);
  const auto execution = status_word(record.execution_status);
  const auto delivery = status_word(record.delivery_status);
  const auto retention = status_word(record.retention_status);
  if (insert) {
    const auto generation = sqlite::clamped_sql_integer(lease.fencing_generation);
    const auto accepted_at = format_column_time(record.accepted_at);
    auto inserted = sqlite::execute_statement(
        connection, kInsert, std::string_view(record.attempt_id), std::string_view(record.namespace_id),
        std::string_view(record.parent_session_id), std::string_view(record.parent_run_id),
        std::string_view(record.agent_id), execution, delivery, retention, nullable(claim_deadline),
        nullable(record.continuation_run_id), std::string_view(lease.host_instance_id), generation,
        std::string_view(heartbeat_at), std::string_view(lease_expires_at), nullable(retention_expires_at),
        std::string_view(*text), std::string_view(accepted_at), std::string_view(updated_at));
    if (!inserted) return base::forward_error(std::move(inserted));
    return {};
  }
  auto changed = sqlite::execute_statement(connection, kUpdate, std::string_view(record.attempt_id), execution,
                                           delivery, retention, nullable(claim_deadline),
                                           nullable(record.continuation_run_id), std::string_view(heartbeat_at),
                                           std::string_view(lease_expires_at), nullable(retention_expires_at),
                                           std::string_view(*text), std::string_view(updated_at));
  if (!changed) return base::forward_error(std::move(changed));
  if (*changed != 1) return std::unexpected(SessionStoreError::not_found(record.attempt_id));
  return {};
}

session::StoreResult<std::optional<BackgroundSubagentRecord>> load_background_record_optional(
    sqlite::Connection& connection, std::string_view attempt_id) {
  return sqlite::query_optional_record<BackgroundSubagentRecord>(connection, kLoad, attempt_id);
}

session::StoreResult<BackgroundSubagentRecord> load_background_record(sqlite::Connection& connection,
                                                                     std::string_view attempt_id) {
  auto stored = load_background_record_optional(connection, attempt_id);
  if (!stored) return base::forward_error(std::move(stored));
  if (!*stored) return std::unexpected(SessionStoreError::not_found(attempt_id));
  return std::move(**stored);
}

bool same_background_identity(const BackgroundSubagentRecord& a, const BackgroundSubagentRecord& b) {
  return a.schema_version == b.schema_version && a.attempt_id == b.attempt_id && a.agent_id == b.agent_id &&
         a.linked_task_id == b.linked_task_id && a.subagent_name == b.subagent_name &&
         a.namespace_id == b.namespace_id && a.parent_session_id == b.parent_session_id &&
         a.parent_run_id == b.parent_run_id && a.profile == b.profile && same_background_owner(a, b) &&
         a.accepted_at == b.accepted_at;
}

bool same_background_owner(const BackgroundSubagentRecord& a, const BackgroundSubagentRecord& b) {
  return a.owner_lease.host_instance_id == b.owner_lease.host_instance_id &&
         a.owner_lease.fencing_generation == b.owner_lease.fencing_generation;
}

bool same_background_non_execution_state(const BackgroundSubagentRecord& stored,
                                         const BackgroundSubagentRecord& requested) {
  return stored.continuation_run_id == requested.continuation_run_id && stored.result_ref == requested.result_ref &&
         stored.failure_category == requested.failure_category &&
         stored.cancellation_reason == requested.cancellation_reason &&
         stored.delivery_status == requested.delivery_status && stored.delivery_claim == requested.delivery_claim &&
         stored.delivered_claim_id == requested.delivered_claim_id &&
         stored.automatic_continuation_suppressed_by_run_id == requested.automatic_continuation_suppressed_by_run_id &&
         stored.retention_status == requested.retention_status &&
         stored.retention_expires_at == requested.retention_expires_at &&
         base::exact_equal(stored.trace_context, requested.trace_context) &&
         stored.terminal_at == requested.terminal_at && requested.updated_at >= stored.updated_at;
}

bool valid_background_transition(Execution from, Execution to) {
  if (from == to) return true;
  switch (from) {
    case Execution::accepted:
      return to == Execution::starting || to == Execution::failed || to == Execution::cancelled;
    case Execution::starting:
      return to == Execution::running || to == Execution::failed || to == Execution::cancelled;
    case Execution::running:
      return to == Execution::waiting || to == Execution::completed || to == Execution::failed ||
             to == Execution::cancelled;
    case Execution::waiting:
      return to == Execution::running || to == Execution::completed || to == Execution::failed ||
             to == Execution::cancelled;
    case Execution::completed:
    case Execution::failed:
    case Execution::cancelled:
      return false;
  }
  return false;
}

session::StoreResult<void> ensure_parent_session_open(sqlite::Connection& connection,
                                                      const BackgroundSubagentRecord& record,
                                                      std::string_view refusal) {
  auto parent = records::load_session_record(connection, record.parent_session_id);
  if (!parent) return base::forward_error(std::move(parent));
  if (parent->namespace_id != record.namespace_id || parent->status != session::SessionStatus::active ||
      !std::holds_alternative<session::FenceStable>(parent->deletion_fence)) {
    return std::unexpected(SessionStoreError::record_conflict(refusal));
  }
  return {};
}

session::StoreResult<void> ensure_background_parent_writable(sqlite::Connection& connection,
                                                             const BackgroundSubagentRecord& record) {
  return ensure_parent_session_open(connection, record, kOwnerWriteRejected);
}

}  // namespace quorvantis::storage::background
