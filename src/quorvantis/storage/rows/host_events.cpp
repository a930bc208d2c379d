#include "quorvantis/storage/rows/host_events.hpp"

#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::host_events {

namespace {

using session::DurableHostEventRecord;
using session::PendingHostEventPublication;
using session::SessionStoreError;

constexpr auto kLargestCounter = std::numeric_limits<std::int64_t>::max();

constexpr std::string_view kLastSequence = "SELECT last_sequence FROM host_event_outbox_state WHERE singleton = 1";
constexpr std::string_view kStoreLastSequence = "UPDATE host_event_outbox_state SET last_sequence = ?1 WHERE singleton = 1";
constexpr std::string_view kLastPosition = "SELECT last_position FROM host_event_log_state WHERE singleton = 1";
constexpr std::string_view kStoreLastPosition = "UPDATE host_event_log_state SET last_position = ?1 WHERE singleton = 1";
constexpr std::string_view kMaterialized = "SELECT record FROM host_event_records WHERE publication_key = ?1";
constexpr std::string_view kQueued = "SELECT record FROM host_event_publication_outbox WHERE publication_key = ?1";
constexpr std::string_view kLogKeyOfEvent = "SELECT publication_key FROM host_event_records WHERE event_id = ?1";
constexpr std::string_view kOutboxKeyOfEvent =
    "SELECT publication_key FROM host_event_publication_outbox WHERE event_id = ?1";
constexpr std::string_view kOldestQueued =
    "SELECT record FROM host_event_publication_outbox ORDER BY enqueue_sequence ASC LIMIT ?1";
constexpr std::string_view kInsertQueued =
    "INSERT INTO host_event_publication_outbox (publication_key, enqueue_sequence, event_id, scope_kind, session_id, "
    "run_id, event_class, record, occurred_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)";
constexpr std::string_view kInsertLogged =
    "INSERT INTO host_event_records (position, publication_key, event_id, scope_kind, session_id, run_id, "
    "event_class, record, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kDeleteQueued = "DELETE FROM host_event_publication_outbox WHERE publication_key = ?1";

SessionStoreError identity_conflict(const std::string& event_id) {
  return SessionStoreError::record_conflict("host event identity conflict for " + event_id);
}

session::StoreResult<void> check_list(const std::vector<PendingHostEventPublication>& publications) {
  std::map<std::string_view, const PendingHostEventPublication*> by_key;
  std::map<std::string_view, std::string_view> key_of_event;
  for (const auto& publication : publications) {
    if (auto valid = publication.validate(); !valid) return valid;
    const auto [known, fresh] = by_key.emplace(publication.publication_key.value, &publication);
    if (!fresh && !(*known->second == publication)) return std::unexpected(publication_conflict(publication));
    const auto [event, added] = key_of_event.emplace(publication.event_id, publication.publication_key.value);
    if (!added && event->second != publication.publication_key.value) {
      return std::unexpected(identity_conflict(publication.event_id));
    }
  }
  return {};
}

// Whether the key is already materialized or queued (with the same publication).
session::StoreResult<bool> already_known(sqlite::Connection& connection, const PendingHostEventPublication& publication) {
  auto materialized = load_materialized_by_publication_key(connection, publication);
  if (!materialized) return base::forward_error(std::move(materialized));
  if (*materialized) {
    if (!((*materialized)->pending_projection() == publication)) {
      return std::unexpected(publication_conflict(publication));
    }
    return true;
  }
  auto queued = sqlite::query_optional_text(connection, kQueued, publication.publication_key.value);
  if (!queued) return base::forward_error(std::move(queued));
  if (!*queued) return false;
  auto record = sqlite::deserialize_json_record<PendingHostEventPublication>(**queued);
  if (!record) return base::forward_error(std::move(record));
  if (!(*record == publication)) return std::unexpected(publication_conflict(publication));
  return true;
}

// The scope and class columns both content tables carry next to the record.
struct EventColumns {
  std::string_view scope_kind;
  sqlite::Value session_id = nullptr;
  sqlite::Value run_id = nullptr;
  std::string event_class;
  std::string occurred_at;
};

EventColumns event_columns(const PendingHostEventPublication& publication) {
  EventColumns columns{.scope_kind = session::GlobalScope::kKind,
                       .event_class = base::to_json(publication.event_class).get<std::string>(),
                       .occurred_at = format_column_time(publication.occurred_at)};
  if (const auto* session = std::get_if<session::SessionScope>(&publication.scope)) {
    columns.scope_kind = session::SessionScope::kKind;
    columns.session_id = session->session_id.view();
  } else if (const auto* run = std::get_if<session::RunScope>(&publication.scope)) {
    columns.scope_kind = session::RunScope::kKind;
    columns.session_id = run->session_id.view();
    columns.run_id = run->run_id.view();
  }
  return columns;
}

// The next value of a counter that must stay a positive signed 64-bit column value.
session::StoreResult<std::int64_t> next_counter(std::int64_t last, std::string_view exhausted) {
  if (last == kLargestCounter) return std::unexpected(SessionStoreError::failed(exhausted));
  return last + 1;
}

// The entry's log record: the one already logged under its key, or a new one at the next position.
session::StoreResult<DurableHostEventRecord> logged_record(sqlite::Connection& connection,
                                                           const PendingHostEventPublication& entry,
                                                           std::int64_t& last_position) {
  auto logged = load_materialized_by_publication_key(connection, entry);
  if (!logged) return base::forward_error(std::move(logged));
  if (*logged) {
    if (!((*logged)->pending_projection() == entry)) return std::unexpected(publication_conflict(entry));
    return std::move(**logged);
  }
  if (auto available = ensure_event_id_available(connection, entry); !available) {
    return base::forward_error(std::move(available));
  }
  auto position = next_counter(last_position, "durable host event position space is exhausted");
  if (!position) return base::forward_error(std::move(position));
  DurableHostEventRecord record{.position = static_cast<std::uint64_t>(*position),
                                .publication_key = entry.publication_key,
                                .event_id = entry.event_id,
                                .scope = entry.scope,
                                .event_class = entry.event_class,
                                .projection = entry.projection,
                                .occurred_at = entry.occurred_at};
  auto text = sqlite::serialize_json_record(record);
  if (!text) return base::forward_error(std::move(text));
  const auto columns = event_columns(entry);
  auto inserted = sqlite::execute_statement(connection, kInsertLogged, *position, entry.publication_key.value,
                                            entry.event_id, columns.scope_kind, columns.session_id, columns.run_id,
                                            columns.event_class, *text, columns.occurred_at);
  if (!inserted) return base::forward_error(std::move(inserted));
  last_position = *position;
  return record;
}

}  // namespace

SessionStoreError publication_conflict(const PendingHostEventPublication& publication) {
  return SessionStoreError::record_conflict("host event publication conflict for " + publication.publication_key.value);
}

session::StoreResult<void> ensure_event_id_available(sqlite::Connection& connection,
                                                     const PendingHostEventPublication& publication) {
  for (auto sql : {kLogKeyOfEvent, kOutboxKeyOfEvent}) {
    auto key = sqlite::query_optional_text(connection, sql, publication.event_id);
    if (!key) return base::forward_error(std::move(key));
    if (*key && **key != publication.publication_key.value) {
      return std::unexpected(identity_conflict(publication.event_id));
    }
  }
  return {};
}

session::StoreResult<std::optional<DurableHostEventRecord>> load_materialized_by_publication_key(
    sqlite::Connection& connection, const PendingHostEventPublication& publication) {
  auto text = sqlite::query_optional_text(connection, kMaterialized, publication.publication_key.value);
  if (!text) return base::forward_error(std::move(text));
  if (!*text) return std::optional<DurableHostEventRecord>();
  auto record = sqlite::deserialize_json_record<DurableHostEventRecord>(**text);
  if (!record) return base::forward_error(std::move(record));
  return std::optional(std::move(*record));
}

session::StoreResult<void> enqueue_host_event_publications_in_transaction(
    sqlite::Connection& connection, const std::vector<PendingHostEventPublication>& publications) {
  if (auto listed = check_list(publications); !listed) return listed;
  auto last = sqlite::query_integer(connection, kLastSequence);
  if (!last) return base::forward_error(std::move(last));
  auto sequence = *last;
  const auto first = sequence;

  std::set<std::string_view> handled;
  for (const auto& publication : publications) {
    if (!handled.insert(publication.publication_key.value).second) continue;
    auto known = already_known(connection, publication);
    if (!known) return base::forward_error(std::move(known));
    if (*known) continue;
    if (auto available = ensure_event_id_available(connection, publication); !available) return available;
    auto next = next_counter(sequence, "host event outbox sequence space is exhausted");
    if (!next) return base::forward_error(std::move(next));
    auto text = sqlite::serialize_json_record(publication);
    if (!text) return base::forward_error(std::move(text));
    const auto columns = event_columns(publication);
    auto inserted = sqlite::execute_statement(connection, kInsertQueued, publication.publication_key.value, *next,
                                              publication.event_id, columns.scope_kind, columns.session_id,
                                              columns.run_id, columns.event_class, *text, columns.occurred_at);
    if (!inserted) return base::forward_error(std::move(inserted));
    sequence = *next;
  }
  if (sequence != first) {
    auto stored = sqlite::execute_statement(connection, kStoreLastSequence, sequence);
    if (!stored) return base::forward_error(std::move(stored));
  }
  return {};
}

session::StoreResult<void> check_batch_limit(std::size_t limit) {
  if (limit == 0 || limit > session::kMaxHostEventBatch) {
    return std::unexpected(SessionStoreError::failed(
        fmt::format("host event batch limit must be between 1 and {}", session::kMaxHostEventBatch)));
  }
  return {};
}

session::StoreResult<std::vector<PendingHostEventPublication>> pending_host_event_publications(
    sqlite::Connection& connection, std::size_t limit) {
  auto statement = sqlite::prepare_statement(connection, kOldestQueued);
  if (!statement) return base::forward_error(std::move(statement));
  if (auto bound = statement->bind_all(sqlite::clamped_sql_integer(limit)); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  return sqlite::collect_json_record_rows<PendingHostEventPublication>(*statement);
}

session::StoreResult<std::vector<DurableHostEventRecord>> materialize_host_event_publications_in_transaction(
    sqlite::Connection& connection, std::size_t limit) {
  // Every entry is decoded before anything moves, so no statement runs while the read is open.
  auto entries = pending_host_event_publications(connection, limit);
  if (!entries) return base::forward_error(std::move(entries));
  auto last_position = sqlite::query_integer(connection, kLastPosition);
  if (!last_position) return base::forward_error(std::move(last_position));

  std::vector<DurableHostEventRecord> moved;
  moved.reserve(entries->size());
  for (const auto& entry : *entries) {
    auto record = logged_record(connection, entry, *last_position);
    if (!record) return base::forward_error(std::move(record));
    auto deleted = sqlite::execute_statement(connection, kDeleteQueued, entry.publication_key.value);
    if (!deleted) return base::forward_error(std::move(deleted));
    moved.push_back(std::move(*record));
  }
  auto stored = sqlite::execute_statement(connection, kStoreLastPosition, *last_position);
  if (!stored) return base::forward_error(std::move(stored));
  return moved;
}

}  // namespace quorvantis::storage::host_events
