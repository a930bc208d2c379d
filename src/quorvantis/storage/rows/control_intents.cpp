#include "quorvantis/storage/rows/control_intents.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::management {

namespace {

using session::DurableControlReceipt;
using session::DurableRunControlIntent;
using session::DurableRunControlStatus;
using session::SessionStoreError;
using session::StoreResult;

constexpr std::string_view kIntentByKey =
    "SELECT record FROM run_control_intents\n"
    "                 WHERE authority_binding = ?1 AND idempotency_key = ?2";
constexpr std::string_view kIntentByOperation =
    "SELECT record FROM run_control_intents\n"
    "                 WHERE namespace_id = ?1 AND session_id = ?2 AND run_id = ?3 AND operation_id = ?4";
constexpr std::string_view kInsertIntent =
    "INSERT INTO run_control_intents (namespace_id, session_id, run_id, operation_id, authority_binding, "
    "idempotency_key, command_fingerprint, admission_id, host_instance_id, generation, operation, status, "
    "receipt_id, record, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16)";
constexpr std::string_view kInsertReceipt =
    "INSERT INTO run_control_receipts (receipt_id, namespace_id, session_id, run_id, idempotency_key, "
    "command_fingerprint, generation, record, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kListIntents =
    "SELECT record FROM run_control_intents\n"
    "                 WHERE namespace_id = ?1 AND session_id = ?2 AND run_id = ?3\n"
    "                   AND ((?4 = 1 AND status = 'pending')\n"
    "                     OR (?5 = 1 AND status = 'delivered')\n"
    "                     OR (?6 = 1 AND status = 'consumed')\n"
    "                     OR (?7 = 1 AND status = 'reconciled'))\n"
    "                 ORDER BY created_at, operation_id LIMIT ?8";
constexpr std::string_view kUpdateIntent =
    "UPDATE run_control_intents SET status = ?5, record = ?6, updated_at = ?7\n"
    "                 WHERE namespace_id = ?1 AND session_id = ?2 AND run_id = ?3 AND operation_id = ?4";
constexpr std::string_view kOpenIntentsOfAdmission =
    "SELECT record FROM run_control_intents\n"
    "                 WHERE namespace_id = ?1 AND session_id = ?2 AND run_id = ?3\n"
    "                   AND admission_id = ?4 AND generation = ?5\n"
    "                   AND status IN ('pending', 'delivered')\n"
    "                 ORDER BY created_at, operation_id";
constexpr std::string_view kReconcileIntent =
    "UPDATE run_control_intents SET status = 'reconciled', record = ?5, updated_at = ?6\n"
    "                 WHERE namespace_id = ?1 AND session_id = ?2 AND run_id = ?3 AND operation_id = ?4";
constexpr std::string_view kRewriteReceipt = "UPDATE run_control_receipts SET record = ?2 WHERE receipt_id = ?1";
constexpr std::string_view kReceiptByKey =
    "SELECT command_fingerprint, record FROM run_control_receipts\n"
    "                 WHERE namespace_id = ?1 AND session_id = ?2 AND run_id = ?3 AND idempotency_key = ?4";
constexpr std::string_view kReceiptRecordByKey =
    "SELECT record FROM run_control_receipts\n"
    "                 WHERE namespace_id = ?1 AND session_id = ?2 AND run_id = ?3 AND idempotency_key = ?4";
constexpr std::string_view kReceiptById = "SELECT record FROM run_control_receipts WHERE receipt_id = ?1";

constexpr std::string_view kIdentityFieldsEmpty = "durable run control identity fields cannot be empty";
constexpr std::string_view kStaleIntent = "run control intent belongs to a stale admission";
constexpr std::string_view kForeignHost = "run control intent host does not match expiring admission";
constexpr std::string_view kStaleGeneration = "stale control generation";

std::string status_name(DurableRunControlStatus status) { return std::string(base::enum_name(status)); }

StoreResult<void> insert_receipt(sqlite::Connection& connection, const DurableControlReceipt& receipt) {
  auto text = sqlite::serialize_json_record(receipt);
  if (!text) return base::forward_error(std::move(text));
  const auto& target = receipt.target;
  auto inserted = sqlite::execute_statement(connection, kInsertReceipt, receipt.receipt_id, target.namespace_id,
                                            target.session_id, target.run_id, receipt.idempotency_key,
                                            receipt.command_fingerprint,
                                            sqlite::clamped_sql_integer(receipt.fencing_generation), *text,
                                            format_column_time(receipt.created_at));
  if (!inserted) return base::forward_error(std::move(inserted));
  return {};
}

StoreResult<void> rewrite_receipt(sqlite::Connection& connection, const DurableControlReceipt& receipt) {
  auto text = sqlite::serialize_json_record(receipt);
  if (!text) return base::forward_error(std::move(text));
  auto updated = sqlite::execute_statement(connection, kRewriteReceipt, receipt.receipt_id, *text);
  if (!updated) return base::forward_error(std::move(updated));
  return {};
}

StoreResult<void> insert_intent(sqlite::Connection& connection, const DurableRunControlIntent& intent) {
  auto text = sqlite::serialize_json_record(intent);
  if (!text) return base::forward_error(std::move(text));
  const auto& target = intent.target;
  const auto created_at = format_column_time(intent.created_at);
  auto inserted = sqlite::execute_statement(
      connection, kInsertIntent, target.namespace_id, target.session_id, target.run_id, intent.operation_id,
      intent.authority_binding, intent.idempotency_key, intent.command_fingerprint, intent.admission_id,
      intent.host_instance_id, sqlite::clamped_sql_integer(intent.fencing_generation), intent.receipt.operation,
      status_name(intent.status), intent.receipt.receipt_id, *text, created_at, created_at);
  if (!inserted) return base::forward_error(std::move(inserted));
  return {};
}

// The intent row after a status move (its status column written only by the transition; the
// reconciliation's statement names its status itself), then the receipt row it carries.
StoreResult<void> rewrite_intent(sqlite::Connection& connection, const DurableRunControlIntent& intent,
                                 base::Timestamp at, bool reconciling) {
  auto text = sqlite::serialize_json_record(intent);
  if (!text) return base::forward_error(std::move(text));
  const auto& target = intent.target;
  const auto updated_at = format_column_time(at);
  auto updated = reconciling ? sqlite::execute_statement(connection, kReconcileIntent, target.namespace_id,
                                                         target.session_id, target.run_id, intent.operation_id,
                                                         *text, updated_at)
                             : sqlite::execute_statement(connection, kUpdateIntent, target.namespace_id,
                                                         target.session_id, target.run_id, intent.operation_id,
                                                         status_name(intent.status), *text, updated_at);
  if (!updated) return base::forward_error(std::move(updated));
  return rewrite_receipt(connection, intent.receipt);
}

}  // namespace

StoreResult<void> check_run_control_identity(const session::AdmitRunControl& command) {
  if (command.authority_binding.empty() || command.operation_id.empty() || command.receipt_id.empty() ||
      command.idempotency_key.empty() || command.command_fingerprint.empty()) {
    return std::unexpected(SessionStoreError::record_conflict(kIdentityFieldsEmpty));
  }
  return {};
}

StoreResult<void> check_run_control_page_limit(std::size_t limit) {
  if (limit == 0 || limit > kMaxRunControlPage) {
    return std::unexpected(SessionStoreError::record_conflict(
        fmt::format("run control page limit must be between 1 and {}", kMaxRunControlPage)));
  }
  return {};
}

StoreResult<DurableRunControlIntent> admit_run_control_in_transaction(sqlite::Connection& connection,
                                                                     const session::AdmitRunControl& command,
                                                                     base::Timestamp now) {
  auto by_key = sqlite::query_optional_record<DurableRunControlIntent>(connection, kIntentByKey,
                                                                       command.authority_binding,
                                                                       command.idempotency_key);
  if (!by_key) return base::forward_error(std::move(by_key));
  if (*by_key) {
    if (!(*by_key)->matches_admission(command)) {
      return std::unexpected(SessionStoreError::idempotency_conflict(command.idempotency_key));
    }
    return std::move(**by_key);
  }
  auto by_operation = load_run_control_intent(connection, command.lease.target, command.operation_id);
  if (!by_operation) return base::forward_error(std::move(by_operation));
  if (*by_operation) {
    if (!(*by_operation)->matches_admission(command)) {
      return std::unexpected(SessionStoreError::record_conflict(
          fmt::format("run control operation {} already has different evidence", command.operation_id)));
    }
    return std::move(**by_operation);
  }
  if (auto owned = ensure_run_admission_in_transaction(connection, command.lease, now); !owned) {
    return base::forward_error(std::move(owned));
  }
  // The receipt row first: the intent row references it.
  auto intent = session::AdmitRunControl(command).into_intent();
  if (auto receipt = insert_receipt(connection, intent.receipt); !receipt) {
    return base::forward_error(std::move(receipt));
  }
  if (auto inserted = insert_intent(connection, intent); !inserted) return base::forward_error(std::move(inserted));
  return intent;
}

StoreResult<std::optional<DurableRunControlIntent>> load_run_control_intent(sqlite::Connection& connection,
                                                                            const session::ManagedRunTarget& target,
                                                                            std::string_view operation_id) {
  return sqlite::query_optional_record<DurableRunControlIntent>(connection, kIntentByOperation, target.namespace_id,
                                                                target.session_id, target.run_id, operation_id);
}

StoreResult<std::vector<DurableRunControlIntent>> list_run_control_intents(
    sqlite::Connection& connection, const session::ManagedRunTarget& target,
    const std::vector<DurableRunControlStatus>& statuses, std::size_t limit) {
  const auto flag = [&statuses](DurableRunControlStatus status) -> std::int64_t {
    return statuses.empty() || std::find(statuses.begin(), statuses.end(), status) != statuses.end() ? 1 : 0;
  };
  auto texts = sqlite::query_texts(connection, kListIntents, target.namespace_id, target.session_id, target.run_id,
                                   flag(DurableRunControlStatus::pending), flag(DurableRunControlStatus::delivered),
                                   flag(DurableRunControlStatus::consumed),
                                   flag(DurableRunControlStatus::reconciled), sqlite::clamped_sql_integer(limit));
  if (!texts) return base::forward_error(std::move(texts));
  std::vector<DurableRunControlIntent> intents;
  intents.reserve(texts->size());
  for (const auto& text : *texts) {
    auto intent = sqlite::deserialize_json_record<DurableRunControlIntent>(text);
    if (!intent) return base::forward_error(std::move(intent));
    intents.push_back(std::move(*intent));
  }
  return intents;
}

StoreResult<DurableRunControlIntent> advance_run_control_intent_in_transaction(sqlite::Connection& connection,
                                                                              const RunControlTransition& transition,
                                                                              base::Timestamp now) {
  const auto& lease = transition.lease;
  if (lease) {
    if (auto owned = ensure_run_admission_in_transaction(connection, *lease, now); !owned) {
      return base::forward_error(std::move(owned));
    }
  }
  auto stored = load_run_control_intent(connection, transition.target, transition.operation_id);
  if (!stored) return base::forward_error(std::move(stored));
  if (!*stored) return std::unexpected(SessionStoreError::not_found(transition.operation_id));
  auto intent = std::move(**stored);
  if (lease && (intent.admission_id != lease->admission_id || intent.host_instance_id != lease->host_instance_id ||
                intent.fencing_generation != lease->fencing_generation)) {
    return std::unexpected(SessionStoreError::stale_fence(kStaleIntent));
  }
  if (transition.expected && intent.status != *transition.expected && intent.status != transition.next) {
    return std::unexpected(SessionStoreError::record_conflict(
        fmt::format("run control operation {} is {}, expected {}", transition.operation_id,
                    status_name(intent.status), status_name(*transition.expected))));
  }
  if (auto moved = intent.advance(transition.next, transition.at); !moved) {
    return std::unexpected(SessionStoreError::record_conflict(moved.error()));
  }
  // A move to the current status changes nothing in the record, yet both rows are still written.
  if (auto written = rewrite_intent(connection, intent, transition.at, false); !written) {
    return base::forward_error(std::move(written));
  }
  return intent;
}

StoreResult<void> reconcile_run_control_intents_in_transaction(sqlite::Connection& connection,
                                                               const session::RunAdmissionLease& lease,
                                                               base::Timestamp at) {
  const auto& target = lease.target;
  auto texts = sqlite::query_texts(connection, kOpenIntentsOfAdmission, target.namespace_id, target.session_id,
                                   target.run_id, lease.admission_id,
                                   sqlite::clamped_sql_integer(lease.fencing_generation));
  if (!texts) return base::forward_error(std::move(texts));
  for (const auto& text : *texts) {
    auto intent = sqlite::deserialize_json_record<DurableRunControlIntent>(text);
    if (!intent) return base::forward_error(std::move(intent));
    if (intent->host_instance_id != lease.host_instance_id) {
      return std::unexpected(SessionStoreError::stale_fence(kForeignHost));
    }
    if (auto moved = intent->advance(DurableRunControlStatus::reconciled, at); !moved) {
      return std::unexpected(SessionStoreError::record_conflict(moved.error()));
    }
    if (auto written = rewrite_intent(connection, *intent, at, true); !written) return written;
  }
  return {};
}

StoreResult<std::optional<DurableControlReceipt>> load_control_receipt(sqlite::Connection& connection,
                                                                       const session::ManagedRunTarget& target,
                                                                       std::string_view idempotency_key) {
  return sqlite::query_optional_record<DurableControlReceipt>(connection, kReceiptRecordByKey, target.namespace_id,
                                                              target.session_id, target.run_id, idempotency_key);
}

StoreResult<DurableControlReceipt> reserve_control_receipt_in_transaction(sqlite::Connection& connection,
                                                                         const DurableControlReceipt& receipt) {
  const auto& target = receipt.target;
  // The fingerprint is compared from its column, the answer decoded from the record.
  auto stored = sqlite::query_first_row(connection, kReceiptByKey, sqlite::fingerprint_and_record,
                                        target.namespace_id, target.session_id, target.run_id,
                                        receipt.idempotency_key);
  if (!stored) return base::forward_error(std::move(stored));
  if (*stored) {
    if ((*stored)->first != receipt.command_fingerprint) {
      return std::unexpected(SessionStoreError::idempotency_conflict(receipt.idempotency_key));
    }
    return sqlite::deserialize_json_record<DurableControlReceipt>((*stored)->second);
  }
  auto lease = load_session_admission(connection, target.namespace_id, target.session_id);
  if (!lease) return base::forward_error(std::move(lease));
  // A conflict here, not a stale fence; and only the generation decides: a lease that expired but
  // was not replaced still admits receipts of its generation.
  if (!*lease) return std::unexpected(SessionStoreError::record_conflict(kNoActiveOwner));
  if ((*lease)->target != target || (*lease)->fencing_generation != receipt.fencing_generation) {
    return std::unexpected(SessionStoreError::record_conflict(kStaleGeneration));
  }
  if (auto inserted = insert_receipt(connection, receipt); !inserted) return base::forward_error(std::move(inserted));
  return receipt;
}

StoreResult<DurableControlReceipt> update_control_receipt_state_in_transaction(sqlite::Connection& connection,
                                                                              std::string_view receipt_id,
                                                                              std::string_view state) {
  auto stored = sqlite::query_optional_record<DurableControlReceipt>(connection, kReceiptById, receipt_id);
  if (!stored) return base::forward_error(std::move(stored));
  if (!*stored) return std::unexpected(SessionStoreError::not_found(receipt_id));
  auto receipt = std::move(**stored);
  receipt.state = std::string(state);
  if (auto written = rewrite_receipt(connection, receipt); !written) return base::forward_error(std::move(written));
  return receipt;
}

}  // namespace quorvantis::storage::management
