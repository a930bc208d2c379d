// The session operations of the SQLite store: save, load, list, page, status and the session-level
// context and environment state. Every read-modify-write runs inside one immediate transaction, so
// a writer on another connection to the same file cannot slip a change in between and lose it.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

namespace {

using session::SessionRecord;
using session::SessionStoreError;

constexpr std::string_view kListSessions = "SELECT record FROM session_records ORDER BY updated_at DESC";
constexpr std::string_view kFirstPage =
    "SELECT record, updated_at, session_id FROM session_records ORDER BY updated_at DESC, session_id DESC LIMIT ?1";
constexpr std::string_view kNextPage =
    "SELECT record, updated_at, session_id FROM session_records "
    "WHERE (updated_at < ?1 OR (updated_at = ?2 AND session_id < ?3)) "
    "ORDER BY updated_at DESC, session_id DESC LIMIT ?4";
constexpr std::string_view kPageLimitRange = "session page limit exceeds SQLite range";
constexpr std::string_view kPageTimestamp = "invalid session page update timestamp: ";
constexpr std::string_view kPageTimestampParse = "input is not an RFC 3339 date-time";
constexpr std::string_view kPageDisagrees = "session page index disagrees with record ";

// Loads the session, lets `change` edit it, advances its revision (saturating) and update time,
// and saves it, all in one transaction. The agent state and metadata stay as stored unless
// `change` replaces the state.
template <class Change>
StoreResult<void> modify_session(sqlite::Connection& connection, const std::string& session_id,
                                 const base::Clock& clock, Change&& change,
                                 records::StoredState stored_state = records::StoredState::Kept) {
  auto transaction = ImmediateTransaction::begin(connection);
  if (!transaction) return base::forward_error(std::move(transaction));
  auto update = records::load_session_for_update(connection, session_id, stored_state);
  if (!update) return base::forward_error(std::move(update));
  change(*update);
  auto& record = update->record;
  record.revision = base::saturating_add(record.revision, 1);
  record.updated_at = clock.now();
  if (auto saved = records::save_session_update(connection, *update); !saved) return saved;
  return transaction->commit();
}

bool matches(const SessionRecord& record, const session::SessionFilter& filter) {
  if (filter.status && record.status != *filter.status) return false;
  if (filter.profile && record.profile != filter.profile) return false;
  if (filter.workspace) {
    if (!record.workspace) return false;
    if (record.workspace->workspace_id != *filter.workspace &&
        record.workspace->provenance_digest != *filter.workspace) {
      return false;
    }
  }
  return true;
}

StoreResult<std::vector<SessionRecord>> list_matching(sqlite::Connection& connection,
                                                      const session::SessionFilter& filter) {
  std::vector<SessionRecord> kept;
  // A limit of 0 asks for nothing.
  if (filter.limit == std::size_t{0}) return kept;
  auto statement = sqlite::prepare_statement(connection, kListSessions);
  if (!statement) return base::forward_error(std::move(statement));
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
    if (!*row) return kept;
    auto text = statement->text(0);
    if (!text) return std::unexpected(sqlite::map_sqlite_session_error(std::move(text.error())));
    auto record = sqlite::deserialize_json_record<SessionRecord>(*text);
    if (!record) return base::forward_error(std::move(record));
    if (!matches(*record, filter)) continue;
    kept.push_back(std::move(*record));
    if (filter.limit && kept.size() >= *filter.limit) return kept;
  }
}

StoreResult<session::SessionPage> read_page(sqlite::Connection& connection, const session::SessionPageQuery& query) {
  const auto fetch = base::saturating_add(query.limit, 1);
  if (fetch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(SessionStoreError::failed(kPageLimitRange));
  }
  const auto fetch_value = static_cast<std::int64_t>(fetch);
  auto statement = sqlite::prepare_statement(connection, query.after ? kNextPage : kFirstPage);
  if (!statement) return base::forward_error(std::move(statement));
  sqlite::Result<void> bound;
  if (query.after) {
    const auto after = format_column_time(query.after->updated_at);
    bound = statement->bind_all(after, after, query.after->session_id.str(), fetch_value);
  } else {
    bound = statement->bind_all(fetch_value);
  }
  if (!bound) return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));

  session::SessionPage page;
  std::vector<session::SessionPageKey> keys;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
    if (!*row) break;
    std::string text, updated_text, id_text;
    for (auto [column, out] : {std::pair{0, &text}, std::pair{1, &updated_text}, std::pair{2, &id_text}}) {
      auto value = statement->text(column);
      if (!value) return std::unexpected(sqlite::map_sqlite_session_error(std::move(value.error())));
      *out = std::move(*value);
    }
    auto record = sqlite::deserialize_json_record<SessionRecord>(text);
    if (!record) return base::forward_error(std::move(record));
    const auto updated_at = base::parse_rfc3339(updated_text);
    if (!updated_at) {
      return std::unexpected(SessionStoreError::failed(std::string(kPageTimestamp).append(kPageTimestampParse)));
    }
    if (record->session_id.str() != id_text || record->updated_at != *updated_at) {
      return std::unexpected(
          SessionStoreError::record_conflict(std::string(kPageDisagrees).append(record->session_id.str())));
    }
    if (page.sessions.size() == query.limit) {
      page.has_more = true;
      break;
    }
    keys.push_back({.updated_at = *updated_at, .session_id = core::SessionId(std::move(id_text))});
    page.sessions.push_back(std::move(*record));
  }
  page.next_key = keys.empty() ? query.after : std::optional(std::move(keys.back()));
  return page;
}

}  // namespace

StoreResult<void> impl_store::save_session(sqlite::Connection& connection, SessionRecord record,
                                            const base::Clock& clock) {
  auto transaction = ImmediateTransaction::begin(connection);
  if (!transaction) return base::forward_error(std::move(transaction));
  // The stored state is replaced: a row this program wrote is not decoded for its revision.
  auto stored = records::load_session_for_update(connection, record.session_id.str(), records::StoredState::Replaced);
  if (stored) {
    record.revision = base::saturating_add(stored->record.revision, 1);
    record.updated_at = clock.now();
  } else if (stored.error().kind() != SessionStoreError::Kind::NotFound) {
    // A row this program cannot read (a newer program's, or one damaged) is not overwritten.
    return base::forward_error(std::move(stored));
  }
  if (auto saved = records::save_session_record(connection, record); !saved) return saved;
  return transaction->commit();
}

StoreFuture<void> SqliteSessionStore::save_session(SessionRecord record) {
  auto work = [record = std::move(record), clock = clock_](sqlite::Connection& connection) mutable {
    return impl_store::save_session(connection, std::move(record), *clock);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<SessionRecord> SqliteSessionStore::load_session(const core::SessionId& session_id) {
  auto work = [id = session_id.str()](sqlite::Connection& connection) {
    return records::load_session_record(connection, id);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<std::vector<SessionRecord>> SqliteSessionStore::list_sessions(session::SessionFilter filter) {
  auto work = [filter = std::move(filter)](sqlite::Connection& connection) { return list_matching(connection, filter); };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<session::SessionPage> SqliteSessionStore::list_session_page(session::SessionPageQuery query) {
  auto work = [query = std::move(query)](sqlite::Connection& connection) { return read_page(connection, query); };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<void> SqliteSessionStore::update_session_status(const core::SessionId& session_id,
                                                            session::SessionStatus status) {
  auto work = [id = session_id.str(), status, clock = clock_](sqlite::Connection& connection) {
    return modify_session(connection, id, *clock,
                          [status](records::SessionUpdate& update) { update.record.status = status; });
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<void> SqliteSessionStore::save_context_state(const core::SessionId& session_id,
                                                         context::ResumableState state) {
  auto work = [id = session_id.str(), state = std::move(state),
               clock = clock_](sqlite::Connection& connection) mutable {
    return modify_session(connection, id, *clock,
                          [&state](records::SessionUpdate& update) { update.replace_state(std::move(state)); },
                          records::StoredState::Replaced);
  };
  co_return co_await run_locked(std::move(work));
}

StoreFuture<void> SqliteSessionStore::save_environment_state(const core::SessionId& session_id,
                                                             session::EnvironmentStateRef environment_state) {
  auto work = [id = session_id.str(), environment_state = std::move(environment_state),
               clock = clock_](sqlite::Connection& connection) {
    return modify_session(connection, id, *clock,
                          [&environment_state](records::SessionUpdate& update) {
                            update.record.environment_state = environment_state;
                          });
  };
  co_return co_await run_locked(std::move(work));
}

}  // namespace quorvantis::storage
