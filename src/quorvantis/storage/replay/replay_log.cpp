#include "quorvantis/storage/replay/replay_log.hpp"

#include <memory>
#include <string>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/replay/replay_statements.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/error_mapping.hpp"

namespace quorvantis::storage {

namespace {

using stream::ReplayError;
using stream::ReplayResult;
using replay_sql::mapped;
using replay_sql::read_records;
using replay_sql::to_sequence_no;

constexpr std::string_view kInsertEvent =
    "INSERT OR IGNORE INTO replay_events (scope, sequence_no, record, created_at)\nVALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kLookupEvent = "SELECT record FROM replay_events WHERE scope = ?1 AND sequence_no = ?2";
constexpr std::string_view kReplayEvents =
    "SELECT record FROM replay_events\nWHERE scope = ?1 AND sequence_no >= ?2\nORDER BY sequence_no ASC";
constexpr std::string_view kReplayEventsLimited =
    "SELECT record FROM replay_events\nWHERE scope = ?1 AND sequence_no >= ?2\nORDER BY sequence_no ASC\nLIMIT ?3";
constexpr std::string_view kLoadSnapshot = "SELECT record FROM replay_snapshot_records WHERE scope = ?1";
constexpr std::string_view kUpsertSnapshot =
    "INSERT INTO replay_snapshot_records (scope, record, updated_at)\nVALUES (?1, ?2, ?3)\n"
    "ON CONFLICT(scope) DO UPDATE SET\nrecord = excluded.record,\nupdated_at = excluded.updated_at";

// The events of `scope` from `start` on, ascending, at most `limit`; returned as stored.
ReplayResult<std::vector<stream::ReplayEvent>> events_from(sqlite::Connection& connection, const std::string& scope,
                                                           std::uint64_t start, std::optional<std::size_t> limit) {
  auto from = to_sequence_no(start);
  if (!from) return base::forward_error(std::move(from));
  if (!limit) return read_records<stream::ReplayEvent>(connection, kReplayEvents, scope, *from);
  auto most = to_sequence_no(*limit);
  if (!most) return base::forward_error(std::move(most));
  return read_records<stream::ReplayEvent>(connection, kReplayEventsLimited, scope, *from, *most);
}

// The snapshot of a scope without a saved one: every event counted, the display messages in event
// order, the cursor at the last event.
stream::ReplaySnapshot compacted(const stream::ReplayScope& scope, const std::vector<stream::ReplayEvent>& events) {
  stream::ReplaySnapshot snapshot{.scope = scope, .revision = events.size()};
  if (!events.empty()) {
    snapshot.cursor = stream::ReplayCursor{
        .family = stream::ReplayCursorFamily::replay_event, .scope = scope, .sequence = events.back().sequence};
  }
  for (const auto& event : events) {
    if (const auto* display = std::get_if<stream::ReplayDisplayMessage>(&event.event); display && display->message) {
      snapshot.display_messages.push_back(*display->message);
    }
  }
  return snapshot;
}

}  // namespace

SqliteReplayEventLog SqliteStorage::replay_event_log() const {
  return SqliteReplayEventLog(connection_, live_replay_log_);
}

ReplayResult<SqliteReplayEventLog> SqliteReplayEventLog::in_memory() {
  auto connection = sqlite::open_in_memory_sqlite_connection();
  if (!connection) return std::unexpected(sqlite::map_session_to_replay_error(std::move(connection.error())));
  auto storage = SqliteStorage::from_connection(std::move(*connection));
  if (!storage) return std::unexpected(sqlite::map_session_to_replay_error(std::move(storage.error())));
  return storage->replay_event_log();
}

stream::ReplayTask<void> SqliteReplayEventLog::append(stream::ReplayScope scope, stream::ReplayEvent event) {
  event.scope = scope;
  auto sequence_no = to_sequence_no(event.sequence);
  if (!sequence_no) co_return base::forward_error(std::move(sequence_no));
  auto text = replay_sql::encode(event);
  if (!text) co_return base::forward_error(std::move(text));
  // The insert, the comparison and the live log's turn hold the lock together: no other writer of
  // this storage can take the position between the first two, and the live log takes this
  // storage's events in the order the database stored them, which is the order its subscribers
  // receive them in.
  auto created_at = format_column_time(event.timestamp);
  auto work = [scope = std::move(scope), sequence_no = *sequence_no, text = std::move(*text),
               created_at = std::move(created_at), event = std::move(event),
               live = live_](sqlite::Connection& connection) mutable -> ReplayResult<void> {
    auto changed = replay_sql::execute_cached(connection, kInsertEvent, scope.str(), sequence_no, text, created_at);
    if (!changed) return base::forward_error(std::move(changed));
    if (*changed == 0) {
      if (auto same = replay_sql::verify_stored_event(connection, kLookupEvent, scope.str(), sequence_no, event);
          !same) {
        return same;
      }
    }
    // Also after an equal row was found: a log opened anew on the file has not seen the event yet,
    // and the live log stores and broadcasts a position once.
    return live.append_now(std::move(scope), std::move(event));
  };
  co_return co_await replay_sql::run_locked(connection_, std::move(work));
}

stream::ReplayTask<std::vector<stream::ReplayEvent>> SqliteReplayEventLog::replay_after(
    const stream::ReplayScope& scope, std::optional<stream::ReplayCursor> cursor, std::optional<std::size_t> limit) {
  if (cursor) {
    if (auto valid = cursor->validate(stream::ReplayCursorFamily::replay_event, scope); !valid) {
      co_return base::forward_error(std::move(valid));
    }
  }
  auto work = [scope = scope.str(), start = replay_sql::start_after(cursor),
               limit](sqlite::Connection& connection) { return events_from(connection, scope, start, limit); };
  co_return co_await replay_sql::run_locked(connection_, std::move(work));
}

stream::ReplayTask<std::vector<stream::ReplayEvent>> SqliteReplayEventLog::catch_up_after(
    const stream::ReplayScope& scope, std::optional<stream::ReplayCursor> cursor, std::optional<std::size_t> limit) {
  co_return co_await replay_after(scope, std::move(cursor), limit);
}

stream::ReplayTask<stream::ReplaySubscription> SqliteReplayEventLog::subscribe(
    stream::ReplayScope scope, std::optional<stream::ReplayCursor> cursor) {
  // Registered for live events first: whatever is appended from here on reaches the subscription
  // live, from the backlog below, or both (then once, by sequence).
  auto subscription = live_.subscribe_now(scope, cursor);
  if (!subscription) co_return base::forward_error(std::move(subscription));
  subscription->set_catchup_source(std::make_shared<SqliteReplayEventLog>(*this));
  auto backlog = co_await replay_after(scope, std::move(cursor), std::nullopt);
  if (!backlog) co_return base::forward_error(std::move(backlog));
  subscription->initialize_backlog(std::move(*backlog));
  co_return std::move(*subscription);
}

stream::ReplayTask<stream::ReplaySnapshot> SqliteReplayEventLog::compact_snapshot(const stream::ReplayScope& scope) {
  auto work = [scope](sqlite::Connection& connection) -> ReplayResult<stream::ReplaySnapshot> {
    auto saved = read_records<stream::ReplaySnapshot>(connection, kLoadSnapshot, scope.str());
    if (!saved) return base::forward_error(std::move(saved));
    if (!saved->empty()) {
      if (auto valid = saved->front().validate(stream::ReplayCursorFamily::replay_event, scope); !valid) {
        return base::forward_error(std::move(valid));
      }
      return std::move(saved->front());
    }
    auto events = events_from(connection, scope.str(), 0, std::nullopt);
    if (!events) return base::forward_error(std::move(events));
    return compacted(scope, *events);
  };
  co_return co_await replay_sql::run_locked(connection_, std::move(work));
}

ReplayResult<void> SqliteReplayEventLog::save_snapshot(stream::ReplayScope scope, stream::ReplaySnapshot snapshot) {
  if (auto valid = snapshot.validate(stream::ReplayCursorFamily::replay_event, scope); !valid) return valid;
  auto text = replay_sql::encode(snapshot);
  if (!text) return base::forward_error(std::move(text));
  {
    auto guard = replay_lock();
    if (!guard) return base::forward_error(std::move(guard));
    auto written = (*guard)->execute(kUpsertSnapshot, scope.str(), *text,
                                     format_column_time(base::system_clock()->now()));
    if (!written) return std::unexpected(mapped(std::move(written.error())));
  }
  return live_.save_snapshot(std::move(scope), std::move(snapshot));
}

}  // namespace quorvantis::storage
