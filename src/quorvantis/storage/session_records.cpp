#include "quorvantis/storage/session_records.hpp"

#include <string>

#include "quorvantis/storage/codec.hpp"
#include "quorvantis/storage/column_time.hpp"
#include "quorvantis/storage/statements.hpp"

namespace quorvantis::storage::records {

namespace {

constexpr std::string_view kLoadSession = "SELECT record FROM session_records WHERE session_id = ?1";
constexpr std::string_view kUpsertSession =
    "INSERT INTO session_records (session_id, record, created_at, updated_at) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(session_id) DO UPDATE SET record = excluded.record, created_at = excluded.created_at, "
    "updated_at = excluded.updated_at";

session::StoreResult<void> check_provenance(const session::SessionRecord& record) {
  if (auto valid = record.validate_provenance(); !valid) {
    return std::unexpected(session::SessionStoreError::failed(valid.error()));
  }
  return {};
}

}  // namespace

session::StoreResult<session::SessionRecord> load_session_record(sqlite::Connection& connection,
                                                                 std::string_view session_id) {
  auto text = sqlite::query_optional_text(connection, kLoadSession, session_id);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(session::SessionStoreError::not_found(session_id));
  auto record = sqlite::deserialize_json_record<session::SessionRecord>(**text);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto valid = check_provenance(*record); !valid) return std::unexpected(std::move(valid.error()));
  return std::move(*record);
}

session::StoreResult<void> save_session_record(sqlite::Connection& connection, const session::SessionRecord& record) {
  if (auto valid = check_provenance(record); !valid) return valid;
  auto text = sqlite::serialize_json_record(record);
  if (!text) return std::unexpected(std::move(text.error()));
  auto written = sqlite::execute_statement(connection, kUpsertSession, record.session_id.str(), *text,
                                           format_column_time(record.created_at),
                                           format_column_time(record.updated_at));
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace quorvantis::storage::records
