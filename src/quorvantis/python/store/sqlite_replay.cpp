#include "quorvantis/python/store/sqlite_replay.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/python/store/store_methods.hpp"
#include "quorvantis/storage/replay/replay_log.hpp"
#include "quorvantis/storage/replay/stream_archive.hpp"
#include "quorvantis/storage/sqlite/error_mapping.hpp"
#include "quorvantis/storage/storage.hpp"

namespace quorvantis::python::store {

namespace {

using stream::ReplayCursor;
using stream::ReplayScope;

// Opens and migrates the file on a connection of its own; "stream operation failed: " and the
// store's text otherwise.
stream::ReplayResult<storage::SqliteStorage> open_replay_storage(const std::string& path) {
  auto connection = storage::sqlite::open_sqlite_connection(path);
  if (!connection) return std::unexpected(storage::sqlite::map_session_to_replay_error(std::move(connection.error())));
  auto storage = storage::SqliteStorage::from_connection(std::move(*connection));
  if (!storage) return std::unexpected(storage::sqlite::map_session_to_replay_error(std::move(storage.error())));
  return std::move(*storage);
}

template <typename T>
Ref box_replay_value(Call call, ClassSlot slot, stream::ReplayResult<T> opened) {
  if (!opened) return replay_error_to_py(opened.error());
  return Boxed<std::shared_ptr<T>>::create(call.state.type(slot), std::make_shared<T>(std::move(*opened)));
}

// ---- SqliteReplayEventLog ----

using ReplayLog = storage::SqliteReplayEventLog;
using BoxedReplayLog = Boxed<std::shared_ptr<ReplayLog>>;

Ref open_replay_log(Call call, const std::string& path) {
  if (!refuse_nul(path, "path")) return nullptr;
  auto storage = open_replay_storage(path);
  if (!storage) return replay_error_to_py(storage.error());
  return box_replay_value(call, ClassSlot::sqlite_replay_event_log, stream::ReplayResult<ReplayLog>(storage->replay_event_log()));
}

constexpr auto kReplayLogNew = signature("SqliteReplayEventLog", arg<std::string>("path")).noting_failures();
Ref replay_log_new(Call call, std::string path) { return open_replay_log(call, path); }

constexpr auto kReplayLogOpen = signature("open", arg<std::string>("path")).noting_failures();
Ref replay_log_open(Call call, std::string path) { return open_replay_log(call, path); }

constexpr auto kReplayLogInMemory = signature("in_memory");
Ref replay_log_in_memory(Call call) {
  return box_replay_value(call, ClassSlot::sqlite_replay_event_log, ReplayLog::in_memory());
}

constexpr auto kReplayAppend = signature("append", arg<std::string>("scope"), arg<Ref>("event")).noting_failures();
Ref replay_append(Call call, std::string scope, Ref event) {
  auto parsed = parse_record<stream::ReplayEvent>(call.state, event.get(), "replay event");
  if (!parsed) return nullptr;
  return spawn_store_call(call, BoxedReplayLog::of(call.self),
                          [scope = ReplayScope(std::move(scope)), event = std::move(*parsed)](ReplayLog& log) mutable {
                            return log.append(std::move(scope), std::move(event));
                          });
}

// The limit is converted before the cursor: a bad limit is reported first.
constexpr auto kReplayAfter = signature("replay_after", arg<std::string>("scope"), arg<Ref>("cursor", none),
                                        arg<std::optional<std::uint64_t>>("limit", none))
                                  .noting_failures();
Ref replay_after(Call call, std::string scope, Ref cursor, std::optional<std::uint64_t> limit) {
  auto parsed = parse_optional_record<ReplayCursor>(call.state, cursor.get(), "replay cursor");
  if (!parsed) return nullptr;
  std::optional<std::size_t> count;
  if (limit) count = static_cast<std::size_t>(*limit);
  return spawn_store_call(call, BoxedReplayLog::of(call.self),
                          [scope = ReplayScope(std::move(scope)), cursor = std::move(*parsed), count](ReplayLog& log) {
                            return log.replay_after(scope, cursor, count);
                          });
}

constexpr auto kCompactSnapshot = signature("compact_snapshot", arg<std::string>("scope")).noting_failures();
Ref compact_snapshot(Call call, std::string scope) {
  return spawn_store_call(call, BoxedReplayLog::of(call.self),
                          [scope = ReplayScope(std::move(scope))](ReplayLog& log) { return log.compact_snapshot(scope); });
}

// The log saves synchronously and may wait out the busy timeout: on the blocking pool.
constexpr auto kSaveSnapshot =
    signature("save_snapshot", arg<std::string>("scope"), arg<Ref>("snapshot")).noting_failures();
Ref save_snapshot(Call call, std::string scope, Ref snapshot) {
  auto parsed = parse_record<stream::ReplaySnapshot>(call.state, snapshot.get(), "replay snapshot");
  if (!parsed) return nullptr;
  return spawn_store_call(
      call, BoxedReplayLog::of(call.self),
      [scope = ReplayScope(std::move(scope)), snapshot = std::move(*parsed)](ReplayLog& log) mutable {
        return async::blocking::run([&log, scope = std::move(scope), snapshot = std::move(snapshot)]() mutable {
          return log.save_snapshot(std::move(scope), std::move(snapshot));
        });
      });
}

// ---- SqliteStreamArchive ----

using Archive = storage::SqliteStreamArchive;
using BoxedArchive = Boxed<std::shared_ptr<Archive>>;

Ref open_archive(Call call, const std::string& path) {
  if (!refuse_nul(path, "path")) return nullptr;
  auto storage = open_replay_storage(path);
  if (!storage) return replay_error_to_py(storage.error());
  return box_replay_value(call, ClassSlot::sqlite_stream_archive, stream::ReplayResult<Archive>(Archive(storage->connection())));
}

constexpr auto kArchiveNew = signature("SqliteStreamArchive", arg<std::string>("path")).noting_failures();
Ref archive_new(Call call, std::string path) { return open_archive(call, path); }

constexpr auto kArchiveOpen = signature("open", arg<std::string>("path")).noting_failures();
Ref archive_open(Call call, std::string path) { return open_archive(call, path); }

constexpr auto kArchiveInMemory = signature("in_memory");
Ref archive_in_memory(Call call) { return box_replay_value(call, ClassSlot::sqlite_stream_archive, Archive::in_memory()); }

constexpr auto kAppendRawRecords = signature("append_raw_records", arg<std::string>("session_id"),
                                             arg<std::string>("run_id"), arg<Ref>("records"))
                                       .noting_failures();
Ref append_raw_records(Call call, std::string session_id, std::string run_id, Ref records) {
  auto parsed = parse_record<std::vector<stream::AgentStreamRecord>>(call.state, records.get(), "raw stream records");
  if (!parsed) return nullptr;
  return spawn_store_call(call, BoxedArchive::of(call.self),
                          [session = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id)),
                           records = std::move(*parsed)](Archive& archive) mutable {
                            return archive.append_raw_records(session, run, std::move(records));
                          });
}

constexpr auto kReplayRawAfter = signature("replay_raw_after", arg<std::string>("session_id"),
                                           arg<std::string>("run_id"), arg<Ref>("cursor", none))
                                     .noting_failures();
Ref replay_raw_after(Call call, std::string session_id, std::string run_id, Ref cursor) {
  auto parsed = parse_optional_record<ReplayCursor>(call.state, cursor.get(), "replay cursor");
  if (!parsed) return nullptr;
  return spawn_store_call(call, BoxedArchive::of(call.self),
                          [session = core::SessionId(std::move(session_id)), run = core::RunId(std::move(run_id)),
                           cursor = std::move(*parsed)](Archive& archive) mutable {
                            return archive.replay_raw_after(session, run, std::move(cursor));
                          });
}

constexpr auto kAppendDisplayMessages =
    signature("append_display_messages", arg<std::string>("scope"), arg<Ref>("messages")).noting_failures();
Ref append_display_messages(Call call, std::string scope, Ref messages) {
  auto parsed = parse_record<std::vector<stream::DisplayMessage>>(call.state, messages.get(), "display messages");
  if (!parsed) return nullptr;
  return spawn_store_call(call, BoxedArchive::of(call.self),
                          [scope = ReplayScope(std::move(scope)), messages = std::move(*parsed)](Archive& archive) mutable {
                            return archive.append_display_messages(std::move(scope), std::move(messages));
                          });
}

constexpr auto kReplayDisplayAfter =
    signature("replay_display_after", arg<std::string>("scope"), arg<Ref>("cursor", none)).noting_failures();
Ref replay_display_after(Call call, std::string scope, Ref cursor) {
  auto parsed = parse_optional_record<ReplayCursor>(call.state, cursor.get(), "replay cursor");
  if (!parsed) return nullptr;
  return spawn_store_call(call, BoxedArchive::of(call.self),
                          [scope = ReplayScope(std::move(scope)), cursor = std::move(*parsed)](Archive& archive) mutable {
                            return archive.replay_display_after(scope, std::move(cursor));
                          });
}

constexpr auto kAppendSnapshot =
    signature("append_snapshot", arg<std::string>("scope"), arg<Ref>("snapshot")).noting_failures();
Ref append_snapshot(Call call, std::string scope, Ref snapshot) {
  auto parsed = parse_record<stream::ReplaySnapshot>(call.state, snapshot.get(), "replay snapshot");
  if (!parsed) return nullptr;
  return spawn_store_call(call, BoxedArchive::of(call.self),
                          [scope = ReplayScope(std::move(scope)), snapshot = std::move(*parsed)](Archive& archive) mutable {
                            return archive.append_snapshot(std::move(scope), std::move(snapshot));
                          });
}

constexpr auto kLatestSnapshot = signature("latest_snapshot", arg<std::string>("scope")).noting_failures();
Ref latest_snapshot(Call call, std::string scope) {
  return spawn_store_call(call, BoxedArchive::of(call.self), [scope = ReplayScope(std::move(scope))](Archive& archive) {
    return archive.latest_snapshot(scope);
  });
}

constexpr auto kCursorRange = signature("cursor_range", arg<std::string>("scope")).noting_failures();
Ref cursor_range(Call call, std::string scope) {
  using Range = std::optional<std::pair<ReplayCursor, ReplayCursor>>;
  return spawn_store_call(
      call, BoxedArchive::of(call.self),
      [scope = ReplayScope(std::move(scope))](Archive& archive) { return archive.cursor_range(scope); },
      [](Range&& range) -> Ref {
        if (!range) return Ref::borrow(Py_None);
        return conversion::json_to_py(base::Json{{"first", base::to_json(range->first)}, {"last", base::to_json(range->second)}});
      });
}

}  // namespace

std::shared_ptr<stream::ReplayEventLog> sqlite_replay_event_log_handle(ModuleState& state, PyObject* value) {
  if (!PyObject_TypeCheck(value, state.type(ClassSlot::sqlite_replay_event_log))) return nullptr;
  return BoxedReplayLog::of(value);
}

std::shared_ptr<stream::StreamArchive> sqlite_stream_archive_handle(ModuleState& state, PyObject* value) {
  if (!PyObject_TypeCheck(value, state.type(ClassSlot::sqlite_stream_archive))) return nullptr;
  return BoxedArchive::of(value);
}

Ref create_sqlite_replay_event_log_class(PyObject* module) {
  return TypeBuilder("quorvantis._native.SqliteReplayEventLog", "Python-visible SQLite-backed replay event log handle.")
      .holds<std::shared_ptr<ReplayLog>>()
      .constructor<kReplayLogNew, replay_log_new>()
      .static_method<kReplayLogOpen, replay_log_open>("Open or create a SQLite replay event log and apply native migrations.")
      .static_method<kReplayLogInMemory, replay_log_in_memory>(
          "Open an in-memory SQLite replay event log for deterministic tests.")
      .method<kReplayAppend, replay_append>("Append a replay event under a scope.")
      .method<kReplayAfter, replay_after>("Replay a scope's events after a cursor.")
      .method<kCompactSnapshot, compact_snapshot>("Return a scope's saved or compacted snapshot.")
      .method<kSaveSnapshot, save_snapshot>("Save a scope's snapshot.")
      .build(module, ClassSlot::sqlite_replay_event_log);
}

Ref create_sqlite_stream_archive_class(PyObject* module) {
  return TypeBuilder("quorvantis._native.SqliteStreamArchive", "Python-visible SQLite-backed stream archive handle.")
      .holds<std::shared_ptr<Archive>>()
      .constructor<kArchiveNew, archive_new>()
      .static_method<kArchiveOpen, archive_open>("Open or create a SQLite stream archive and apply native migrations.")
      .static_method<kArchiveInMemory, archive_in_memory>("Open an in-memory SQLite stream archive for deterministic tests.")
      .method<kAppendRawRecords, append_raw_records>("Append a run's raw stream records.")
      .method<kReplayRawAfter, replay_raw_after>("Replay a run's raw stream records after a cursor.")
      .method<kAppendDisplayMessages, append_display_messages>("Append display messages under a scope.")
      .method<kReplayDisplayAfter, replay_display_after>("Replay a scope's display messages after a cursor.")
      .method<kAppendSnapshot, append_snapshot>("Store a scope's display snapshot.")
      .method<kLatestSnapshot, latest_snapshot>("Return a scope's latest display snapshot.")
      .method<kCursorRange, cursor_range>("Return the first and last display cursors of a scope.")
      .build(module, ClassSlot::sqlite_stream_archive);
}

}  // namespace quorvantis::python::store
