// Ending the runs that a killed process left active in sessions no lease holds. Without this pass
// such a run stays running until the next run of its session, which may never come.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/store/maintenance_batches.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::storage {

namespace {

using session::ManagedRunTarget;
using session::SessionStoreError;

// A page of session rows in id order: the ids of the rows whose text names an active run, and the
// page's last id, where the next page starts. The text test only narrows the rows to decode: each
// session is judged on its decoded record.
constexpr std::string_view kFirstSessionPage =
    "WITH page AS (SELECT session_id, record FROM session_records ORDER BY session_id LIMIT ?1)\n"
    "SELECT session_id FROM page\n"
    "WHERE instr(record, '\"active_run_id\"') > 0 OR session_id = (SELECT MAX(session_id) FROM page)\n"
    "ORDER BY session_id";
constexpr std::string_view kNextSessionPage =
    "WITH page AS (SELECT session_id, record FROM session_records WHERE session_id > ?1\n"
    "              ORDER BY session_id LIMIT ?2)\n"
    "SELECT session_id FROM page\n"
    "WHERE instr(record, '\"active_run_id\"') > 0 OR session_id = (SELECT MAX(session_id) FROM page)\n"
    "ORDER BY session_id";

// The session, read for an update, when its active run is one the session's next admission would
// end now: no lease (live or expired) holds the session, and the run was left by its owner.
StoreResult<std::optional<records::SessionUpdate>> session_of_abandoned_run(sqlite::Connection& connection,
                                                                           const std::string& session_id,
                                                                           base::Timestamp now) {
  auto stored = records::load_session_for_update(connection, session_id);
  if (!stored) {
    if (stored.error().kind() == SessionStoreError::Kind::NotFound) return std::nullopt;  // deleted since
    return base::forward_error(std::move(stored));
  }
  const auto& session = stored->record;
  if (!session.active_run_id) return std::nullopt;
  // An expired lease is the expiry sweep's, which also frees its session.
  auto lease = management::load_session_admission(connection, session.namespace_id, session_id);
  if (!lease) return base::forward_error(std::move(lease));
  if (*lease) return std::nullopt;
  auto run = records::load_run_record(connection, session_id, session.active_run_id->str());
  if (!run) return base::forward_error(std::move(run));
  auto abandoned = management::unowned_run_is_abandoned(connection, *run, now);
  if (!abandoned) return base::forward_error(std::move(abandoned));
  if (!*abandoned) return std::nullopt;
  return std::move(*stored);
}

// One page of the pass: the sessions whose run is to be ended, and the last id read (none past the
// last row).
struct UnownedRunPage {
  std::vector<std::string> abandoned;
  std::optional<std::string> last;
};

// Reads the page after `after` without a transaction (and so without SQLite's write lock): it only
// finds the runs to end, each judged again when it is ended. A session that cannot be read is left
// for the next pass.
StoreResult<UnownedRunPage> unowned_run_page(sqlite::Connection& connection, const std::optional<std::string>& after,
                                             std::size_t rows, base::Timestamp now) {
  const auto limit = sqlite::clamped_sql_integer(rows);
  auto ids = after ? sqlite::query_texts(connection, kNextSessionPage, *after, limit)
                   : sqlite::query_texts(connection, kFirstSessionPage, limit);
  if (!ids) return base::forward_error(std::move(ids));
  UnownedRunPage page;
  if (!ids->empty()) page.last = ids->back();
  for (auto& id : *ids) {
    auto session = session_of_abandoned_run(connection, id, now);
    if (session && *session) page.abandoned.push_back(std::move(id));
  }
  return page;
}

// Ends the session's abandoned run as its next admission would, and frees the session; none when
// the run or the session changed since the page was read.
StoreResult<std::optional<ManagedRunTarget>> end_abandoned_run(sqlite::Connection& connection,
                                                               const std::string& session_id, base::Timestamp now) {
  auto stored = session_of_abandoned_run(connection, session_id, now);
  if (!stored) return base::forward_error(std::move(stored));
  if (!*stored) return std::nullopt;
  auto& session = (*stored)->record;
  ManagedRunTarget target{.namespace_id = session.namespace_id, .session_id = session_id,
                          .run_id = session.active_run_id->str()};
  auto ended = management::end_unowned_active_run(connection, session, now);
  if (!ended) return base::forward_error(std::move(ended));
  if (!*ended) return std::nullopt;
  session.revision = base::saturating_add(session.revision, 1);
  session.updated_at = now;
  if (auto saved = records::save_session_update(connection, **stored); !saved) return base::forward_error(saved);
  return target;
}

// The pass over every page, each step run by `run_locked(work)` as the store's own `run_locked`
// would run it.
template <class RunLocked>
StoreFuture<std::vector<ManagedRunTarget>> reclaim_in_pages(RunLocked run_locked, std::size_t rows,
                                                             std::shared_ptr<const base::Clock> clock) {
  std::vector<ManagedRunTarget> ended;
  std::optional<std::string> after;
  // Closures are named: GCC 12 destroys temporaries made inside a co_await expression twice.
  for (;;) {
    auto read = [&after, rows, clock](sqlite::Connection& connection) {
      return unowned_run_page(connection, after, rows, clock->now());
    };
    auto page = co_await run_locked(std::move(read));
    if (!page) co_return base::forward_error(std::move(page));
    if (!page->last) break;
    for (const auto& session_id : page->abandoned) {
      auto end = immediate([&session_id, clock](sqlite::Connection& connection) {
        return end_abandoned_run(connection, session_id, clock->now());
      });
      auto done = co_await run_locked(std::move(end));
      // A session that could not be ended is left as it was; the others go on.
      if (!done || !*done) continue;
      ended.push_back(std::move(**done));
      // A writer of another process that this change kept out goes first.
      co_await async::sleep_for(kMaintenanceHandoff);
    }
    after = std::move(page->last);
  }
  co_return ended;
}

constexpr std::string_view kStoreClosed = "the store was closed";

// The background pass's hold on the connection: the only strong handle of it once the caller has
// its own. The pass reaches it under `mutex`, one step at a time; the caller's last handle, going,
// takes it from there under the same mutex, so it waits for the step in progress and no other.
struct BackgroundHold {
  std::mutex mutex;
  ConnectionHandle connection;
};

}  // namespace

StoreFuture<std::vector<ManagedRunTarget>> SqliteSessionStore::reclaim_unowned_runs() const {
  const SqliteSessionStore store = *this;  // the caller's handle need not outlive the first wait
  auto run_locked = [&store](auto work) { return store.run_locked(std::move(work)); };
  auto pass = reclaim_in_pages(std::move(run_locked), store.maintenance_batch(), store.clock());
  co_return co_await std::move(pass);
}

// Off the open's path: the pass reads every session row, which takes a while on a large file. A
// process that ends before the pass does leaves the rest to the next open, and so does a store
// closed before it.
SqliteSessionStore SqliteSessionStore::reclaiming_unowned_runs_in_background(SqliteSessionStore store) {
  auto runtime = async::try_shared_runtime();
  if (!runtime) return store;
  auto hold = std::make_shared<BackgroundHold>();
  auto* shared = store.connection_.get();
  hold->connection = std::exchange(store.connection_, nullptr);
  store.connection_ = ConnectionHandle(shared, [hold](sqlite::SharedConnection* connection) {
    // In a child forked since, the pass may hold the lock for good: the connection is left as it is.
    if (connection->crossed_fork()) return;
    ConnectionHandle last;
    {
      std::lock_guard lock(hold->mutex);
      last = std::move(hold->connection);
    }
    // `last` closes the connection here, on the thread that let go of the caller's last handle.
  });
  auto run_locked = [hold](auto work) {
    using Result = std::invoke_result_t<decltype(work)&, sqlite::Connection&>;
    return blocking::run([hold, work = std::move(work)]() mutable -> Result {
      std::lock_guard lock(hold->mutex);
      if (!hold->connection) return std::unexpected(SessionStoreError::failed(kStoreClosed));
      auto guard = lock_connection(hold->connection);
      if (!guard) return base::forward_error(std::move(guard));
      return work(**guard);
    });
  };
  async::spawn((*runtime)->executor(),
               [run_locked = std::move(run_locked), rows = store.maintenance_batch(),
                clock = store.clock()]() -> boost::asio::awaitable<void> {
                 auto pass = reclaim_in_pages(run_locked, rows, clock);
                 (void)co_await std::move(pass);
               });
  return store;
}

}  // namespace quorvantis::storage
