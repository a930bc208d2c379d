#pragma once
// The storage handle: one migrated connection behind one poisonable mutex, shared by every store
// object made from it.

#include <chrono>
#include <functional>
#include <memory>

#include "quorvantis/base/time.hpp"
#include "quorvantis/storage/kept/history_texts.hpp"
#include "quorvantis/storage/migrations/migrations.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"
#include "quorvantis/stream/in_memory_replay_log.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::session {
struct RunAdmissionLease;
struct RunEvidenceCommit;
struct RunRecord;
}  // namespace quorvantis::session

namespace quorvantis::storage {

inline constexpr std::chrono::milliseconds kStorageBusyTimeout{10'000};

using ConnectionHandle = std::shared_ptr<sqlite::SharedConnection>;

// The connection held, and meanwhile its store's kept texts this thread's writer of histories.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(sqlite::SharedConnection::Guard guard)
      : guard_(std::move(guard)), histories_(guard_->kept_texts()) {}

  sqlite::Connection& operator*() const { return *guard_; }
  sqlite::Connection* operator->() const { return guard_.operator->(); }

 private:
  sqlite::SharedConnection::Guard guard_;
  // Ends before the connection is let go.
  HistoryTextScope histories_;
};

// The lock of every object made from one storage: the guard, or the failed kind once a task failed
// while holding it.
StoreResult<ConnectionGuard> lock_connection(const ConnectionHandle& connection);
// The same for the stream archive and the replay log, in their error type.
stream::ReplayResult<ConnectionGuard> lock_replay_connection(const ConnectionHandle& connection);

class SqliteSessionStore;
class SqliteReplayEventLog;

// Called once inside a new evidence commit's transaction, before its first write; a failure vetoes
// the commit.
using EvidenceObserver = std::function<StoreResult<void>(sqlite::Connection&)>;

class SqliteStorage {
 public:
  // Raises the busy timeout, applies every pending migration, then shares the connection. The
  // connection is closed when this fails.
  static StoreResult<SqliteStorage> from_connection(sqlite::Connection connection);

  StoreResult<ConnectionGuard> lock() const { return lock_connection(connection_); }
  const ConnectionHandle& connection() const { return connection_; }
  // The clock that judges leases (the system clock unless a test sets one).
  const std::shared_ptr<const base::Clock>& clock() const { return clock_; }
  SqliteStorage with_clock(std::shared_ptr<const base::Clock> clock) const {
    auto copy = *this;
    copy.clock_ = std::move(clock);
    return copy;
  }
  // A store sharing this connection and this clock, with a tracker of its own.
  SqliteSessionStore session_store() const;
  // A replay log sharing this connection and this storage's live log, so every replay log made
  // from one storage delivers to the same live subscribers.
  SqliteReplayEventLog replay_event_log() const;
  // A run's whole evidence in one transaction; the same evidence again returns the stored run.
  StoreResult<session::RunRecord> commit_run_evidence(session::RunEvidenceCommit commit) const;
  // The same while `lease` still owns the run (checked inside the transaction, by this storage's
  // clock).
  StoreResult<session::RunRecord> commit_run_evidence_fenced(session::RunEvidenceCommit commit,
                                                             const session::RunAdmissionLease& lease) const;
  StoreResult<session::RunRecord> commit_run_evidence_observed(session::RunEvidenceCommit commit,
                                                               const EvidenceObserver& observer) const;
  // Carries the live subscriptions of the replay logs made from this storage.
  const stream::InMemoryReplayEventLog& live_replay_log() const { return live_replay_log_; }
  // What the stores made from this storage keep of their rows, shared with the connection: it goes
  // when the last of them and of the connection's handles goes.
  const std::shared_ptr<KeptRecordTexts>& kept_texts() const { return kept_texts_; }

 private:
  // The store's evidence commit runs over a storage sharing its connection.
  friend class SqliteSessionStore;
  SqliteStorage(ConnectionHandle connection, std::shared_ptr<const base::Clock> clock,
                std::shared_ptr<KeptRecordTexts> kept_texts)
      : connection_(std::move(connection)), clock_(std::move(clock)), kept_texts_(std::move(kept_texts)) {}

  ConnectionHandle connection_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<KeptRecordTexts> kept_texts_;
  stream::InMemoryReplayEventLog live_replay_log_;
};

namespace sqlite {

// A private, empty in-memory database opened with the store's flags; no PRAGMA runs here.
StoreResult<Connection> open_in_memory_sqlite_connection();
// A file (or "file:" URI) opened with the store's flags, created when missing.
StoreResult<Connection> open_sqlite_connection(const std::string& path);

}  // namespace sqlite
}  // namespace quorvantis::storage
