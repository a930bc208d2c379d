#include "quorvantis/storage/host_events.hpp"

#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/storage/codec.hpp"
#include "quorvantis/storage/column_time.hpp"
#include "quorvantis/storage/statements.hpp"

namespace quorvantis::storage::host_events {

namespace {

using session::PendingHostEventPublication;
using session::SessionStoreError;

constexpr std::string_view kLastSequence = "SELECT last_sequence FROM host_event_outbox_state WHERE singleton = 1";
constexpr std::string_view kStoreLastSequence = "UPDATE host_event_outbox_state SET last_sequence = ?1 WHERE singleton = 1";
constexpr std::string_view kMaterialized = "SELECT record FROM host_event_records WHERE publication_key = ?1";
constexpr std::string_view kQueued = "SELECT record FROM host_event_publication_outbox WHERE publication_key = ?1";
constexpr std::string_view kLogKeyOfEvent = "SELECT publication_key FROM host_event_records WHERE event_id = ?1";
constexpr std::string_view kOutboxKeyOfEvent =
    "SELECT publication_key FROM host_event_publication_outbox WHERE event_id = ?1";
constexpr std::string_view kInsert =
    "INSERT INTO host_event_publication_outbox (publication_key, enqueue_sequence, event_id, scope_kind, session_id, "
    "run_id, event_class, record, occurred_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)";

SessionStoreError publication_conflict(const PendingHostEventPublication& publication) {
  return SessionStoreError::record_conflict("host event publication conflict for " + publication.publication_key.value);
}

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

session::StoreResult<void> ensure_event_id_available(sqlite::Connection& connection,
                                                     const PendingHostEventPublication& publication) {
  for (auto sql : {kLogKeyOfEvent, kOutboxKeyOfEvent}) {
    auto key = sqlite::query_optional_text(connection, sql, publication.event_id);
    if (!key) return std::unexpected(std::move(key.error()));
    if (*key && **key != publication.publication_key.value) {
      return std::unexpected(identity_conflict(publication.event_id));
    }
  }
  return {};
}

// Whether the key is already materialized or queued (with the same publication).
session::StoreResult<bool> already_known(sqlite::Connection& connection, const PendingHostEventPublication& publication) {
  auto materialized = sqlite::query_optional_text(connection, kMaterialized, publication.publication_key.value);
  if (!materialized) return std::unexpected(std::move(materialized.error()));
  if (*materialized) {
    auto record = sqlite::deserialize_json_record<session::DurableHostEventRecord>(**materialized);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!(record->pending_projection() == publication)) return std::unexpected(publication_conflict(publication));
    return true;
  }
  auto queued = sqlite::query_optional_text(connection, kQueued, publication.publication_key.value);
  if (!queued) return std::unexpected(std::move(queued.error()));
  if (!*queued) return false;
  auto record = sqlite::deserialize_json_record<PendingHostEventPublication>(**queued);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!(*record == publication)) return std::unexpected(publication_conflict(publication));
  return true;
}

struct ScopeColumns {
  std::string_view kind;
  sqlite::Value session_id = nullptr;
  sqlite::Value run_id = nullptr;
};

ScopeColumns scope_columns(const session::DurableHostEventScope& scope) {
  if (const auto* session = std::get_if<session::SessionScope>(&scope)) {
    return {session::SessionScope::kKind, session->session_id.view()};
  }
  if (const auto* run = std::get_if<session::RunScope>(&scope)) {
    return {session::RunScope::kKind, run->session_id.view(), run->run_id.view()};
  }
  return {session::GlobalScope::kKind};
}

}  // namespace

session::StoreResult<void> enqueue_host_event_publications_in_transaction(
    sqlite::Connection& connection, const std::vector<PendingHostEventPublication>& publications) {
  if (auto listed = check_list(publications); !listed) return listed;
  auto last_text = sqlite::prepare_statement(connection, kLastSequence);
  if (!last_text) return std::unexpected(std::move(last_text.error()));
  auto row = last_text->step();
  if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
  auto last = *row ? last_text->integer(0) : sqlite::Result<std::int64_t>(std::unexpected(sqlite::Error::no_rows()));
  if (!last) return std::unexpected(sqlite::map_sqlite_session_error(std::move(last.error())));
  auto sequence = *last;
  const auto first = sequence;

  std::set<std::string_view> handled;
  for (const auto& publication : publications) {
    if (!handled.insert(publication.publication_key.value).second) continue;
    auto known = already_known(connection, publication);
    if (!known) return std::unexpected(std::move(known.error()));
    if (*known) continue;
    if (auto available = ensure_event_id_available(connection, publication); !available) return available;
    if (sequence == std::numeric_limits<std::int64_t>::max()) {
      return std::unexpected(SessionStoreError::failed("host event outbox sequence space is exhausted"));
    }
    ++sequence;
    auto text = sqlite::serialize_json_record(publication);
    if (!text) return std::unexpected(std::move(text.error()));
    const auto columns = scope_columns(publication.scope);
    const auto event_class = base::to_json(publication.event_class).get<std::string>();
    auto inserted = sqlite::execute_statement(connection, kInsert, publication.publication_key.value, sequence,
                                              publication.event_id, columns.kind, columns.session_id, columns.run_id,
                                              event_class, *text, format_column_time(publication.occurred_at));
    if (!inserted) return std::unexpected(std::move(inserted.error()));
  }
  if (sequence != first) {
    auto stored = sqlite::execute_statement(connection, kStoreLastSequence, sequence);
    if (!stored) return std::unexpected(std::move(stored.error()));
  }
  return {};
}

}  // namespace quorvantis::storage::host_events
