#include "quorvantis/storage/rows/session_mutations.hpp"

#include <string>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::management {

namespace {

using session::SessionRecord;
using session::SessionStoreError;

constexpr std::string_view kLoadReceipt =
    "SELECT command_fingerprint, record FROM session_mutation_receipts WHERE namespace_id = ?1 AND "
    "idempotency_key = ?2";
constexpr std::string_view kSaveReceipt =
    "INSERT INTO session_mutation_receipts (namespace_id, idempotency_key, command_fingerprint, session_id, record, "
    "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr std::string_view kReplaceReceipt =
    "UPDATE session_mutation_receipts SET record = ?4, session_id = ?5 WHERE namespace_id = ?1 AND "
    "idempotency_key = ?2 AND command_fingerprint = ?3";
constexpr std::string_view kActiveOwnership =
    "SELECT 1 FROM background_subagent_records\n"
    "             WHERE namespace_id = ?1 AND parent_session_id = ?2\n"
    "               AND execution_status IN ('accepted', 'starting', 'running', 'waiting')\n"
    "               AND owner_lease_expires_at > ?3\n"
    "             LIMIT 1";
constexpr std::string_view kReceiptChanged = "session mutation receipt changed during tombstone";
constexpr std::string_view kSplitOccurrence = "session mutation publications must share one occurred_at";

}  // namespace

session::StoreResult<std::optional<SessionRecord>> load_session_mutation_receipt(sqlite::Connection& connection,
                                                                                std::string_view namespace_id,
                                                                                std::string_view idempotency_key,
                                                                                std::string_view command_fingerprint) {
  auto stored = sqlite::query_first_row(connection, kLoadReceipt, sqlite::fingerprint_and_record, namespace_id,
                                        idempotency_key);
  if (!stored) return base::forward_error(std::move(stored));
  if (!*stored) return std::optional<SessionRecord>();
  if ((*stored)->first != command_fingerprint) {
    return std::unexpected(SessionStoreError::idempotency_conflict(idempotency_key));
  }
  auto record = sqlite::deserialize_json_record<SessionRecord>((*stored)->second);
  if (!record) return base::forward_error(std::move(record));
  return std::optional(std::move(*record));
}

session::StoreResult<void> save_session_mutation_receipt(sqlite::Connection& connection, const SessionRecord& record,
                                                         std::string_view idempotency_key,
                                                         std::string_view command_fingerprint,
                                                         base::Timestamp created_at) {
  auto text = sqlite::serialize_json_record(record);
  if (!text) return base::forward_error(std::move(text));
  const auto created = format_column_time(created_at);
  auto inserted = sqlite::execute_statement(connection, kSaveReceipt, std::string_view(record.namespace_id),
                                            idempotency_key, command_fingerprint, record.session_id.view(),
                                            std::string_view(*text), std::string_view(created));
  if (!inserted) return base::forward_error(std::move(inserted));
  return {};
}

session::StoreResult<void> replace_session_mutation_receipt(sqlite::Connection& connection,
                                                            const SessionRecord& record,
                                                            std::string_view idempotency_key,
                                                            std::string_view command_fingerprint) {
  auto text = sqlite::serialize_json_record(record);
  if (!text) return base::forward_error(std::move(text));
  auto changed = sqlite::execute_statement(connection, kReplaceReceipt, std::string_view(record.namespace_id),
                                           idempotency_key, command_fingerprint, std::string_view(*text),
                                           record.session_id.view());
  if (!changed) return base::forward_error(std::move(changed));
  if (*changed == 0) return std::unexpected(SessionStoreError::record_conflict(kReceiptChanged));
  return {};
}

session::StoreResult<base::Timestamp> session_mutation_time(
    const std::vector<session::PendingHostEventPublication>& publications, const base::Clock& clock) {
  if (publications.empty()) return clock.now();
  const auto first = publications.front().occurred_at;
  for (const auto& publication : publications) {
    if (publication.occurred_at != first) {
      return std::unexpected(SessionStoreError::record_conflict(kSplitOccurrence));
    }
  }
  return first;
}

session::StoreResult<bool> has_active_background_ownership(sqlite::Connection& connection,
                                                           std::string_view namespace_id,
                                                           std::string_view session_id, base::Timestamp now) {
  const auto now_text = format_column_time(now);
  auto found = sqlite::query_optional_integer(connection, kActiveOwnership, namespace_id, session_id,
                                              std::string_view(now_text));
  if (!found) return base::forward_error(std::move(found));
  return found->has_value();
}

}  // namespace quorvantis::storage::management
