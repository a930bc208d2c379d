#pragma once
// The SQLite session store's handle and the one frame every operation of it runs in: on first
// resume the operation copies what it borrowed, hands one closure to the blocking pool, and the
// closure takes the connection lock for its whole work. Cancelling the wait stops only the
// waiting; the closure runs to its end and its commit stands.

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/store/store.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/blocking.hpp"
#include "quorvantis/storage/storage.hpp"

namespace quorvantis::storage {

using session::StoreFuture;

// Cheap to copy: copies share the connection and the tracker. The store keeps no other state: every
// operation reads and writes the database.
class SqliteSessionStore final : public session::SessionStore {
 public:
  SqliteSessionStore(ConnectionHandle connection, blocking::BlockingOperationTracker tracker)
      : connection_(std::move(connection)), tracker_(std::move(tracker)), clock_(base::system_clock()) {}

  // Opens (creating when missing) and migrates the file; the storage's live replay log is dropped.
  static StoreResult<SqliteSessionStore> open(const std::string& path);
  // A new, private, fully migrated database.
  static StoreResult<SqliteSessionStore> in_memory();

  StoreResult<ConnectionGuard> lock() const { return lock_connection(connection_); }
  const ConnectionHandle& connection() const { return connection_; }
  const blocking::BlockingOperationTracker& tracker() const { return tracker_; }
  // The clock of the times the operations write (the system clock unless a test sets one).
  const std::shared_ptr<const base::Clock>& clock() const { return clock_; }
  SqliteSessionStore with_clock(std::shared_ptr<const base::Clock> clock) const {
    auto copy = *this;
    copy.clock_ = std::move(clock);
    return copy;
  }

  // Runs `work(connection)` on the blocking pool under the connection lock. `work` must own what
  // it uses; a lock failure is the result.
  template <class F>
  auto run_locked(F work) const -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> {
    auto closure = locked_closure(std::move(work));
    co_return co_await blocking::run(std::move(closure));
  }
  // The same, counted by the store's tracker (the background-subagent operations).
  template <class F>
  auto run_tracked(F work) const -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> {
    auto closure = locked_closure(std::move(work));
    auto tracker = tracker_;
    co_return co_await tracker.run(std::move(closure));
  }
  // Waits until the tracked operations already started have ended.
  StoreFuture<void> drain_background_subagent_operations() override;

  // ---- Sessions and session-level state ----
  StoreFuture<void> save_session(session::SessionRecord record) override;
  StoreFuture<session::SessionRecord> load_session(const core::SessionId& session_id) override;
  StoreFuture<std::vector<session::SessionRecord>> list_sessions(session::SessionFilter filter) override;
  StoreFuture<session::SessionPage> list_session_page(session::SessionPageQuery query) override;
  StoreFuture<void> update_session_status(const core::SessionId& session_id, session::SessionStatus status) override;
  StoreFuture<void> save_context_state(const core::SessionId& session_id, context::ResumableState state) override;
  StoreFuture<void> save_environment_state(const core::SessionId& session_id,
                                           session::EnvironmentStateRef environment_state) override;

  // ---- Runs ----
  // Synchronous: runs on the calling thread and takes the lock itself. The run as written, with its
  // sequence number, revision and update time.
  StoreResult<session::RunRecord> append_run_allocated(session::RunRecord run) const;
  StoreFuture<void> append_run(session::RunRecord record) override;
  StoreFuture<session::RunRecord> load_run(const core::SessionId& session_id, const core::RunId& run_id) override;
  StoreFuture<std::vector<session::RunRecord>> list_runs(const core::SessionId& session_id) override;
  StoreFuture<std::vector<session::RunRecord>> list_recent_runs(const core::SessionId& session_id,
                                                                std::size_t limit) override;
  StoreFuture<session::RunPage> list_run_page(const core::SessionId& session_id,
                                              const session::RunPageQuery& query) override;
  StoreFuture<void> update_run_status(const core::SessionId& session_id, const core::RunId& run_id,
                                      session::DurableRunStatus status,
                                      std::optional<std::string> output_preview) override;

  // ---- Checkpoints ----
  // The blocking routine of both commit forms; takes the lock itself. With a lease, a new
  // checkpoint lands only while the lease owns the run.
  StoreResult<void> commit_checkpoint_sync(const std::string& session_id, const context::AgentCheckpoint& checkpoint,
                                           const std::optional<session::RunAdmissionLease>& lease) const;
  StoreFuture<void> commit_checkpoint(const core::SessionId& session_id, context::AgentCheckpoint checkpoint) override;
  StoreFuture<void> commit_checkpoint_fenced(const session::RunAdmissionLease& lease,
                                             context::AgentCheckpoint checkpoint) override;
  StoreFuture<void> append_checkpoint(const core::SessionId& session_id, context::AgentCheckpoint checkpoint) override;
  StoreFuture<std::vector<context::AgentCheckpoint>> load_checkpoints(const core::SessionId& session_id,
                                                                      const core::RunId& run_id) override;
  // The checkpoint the run's reference names (the last inserted), not the highest sequence.
  StoreFuture<std::optional<context::AgentCheckpoint>> latest_checkpoint(const core::SessionId& session_id,
                                                                         const core::RunId& run_id) override;

  // ---- Stream records, cursors, approvals and deferred tools ----
  StoreFuture<void> append_stream_records(const core::SessionId& session_id, const core::RunId& run_id,
                                          std::vector<stream::AgentStreamRecord> records) override;
  StoreFuture<std::vector<stream::AgentStreamRecord>> replay_stream_records(const core::SessionId& session_id,
                                                                            const core::RunId& run_id) override;
  StoreFuture<void> save_stream_cursor(const core::SessionId& session_id, const core::RunId& run_id,
                                       session::StreamCursorRef cursor) override;
  StoreFuture<void> append_approval(session::ApprovalRecord record) override;
  StoreFuture<std::vector<session::ApprovalRecord>> load_approvals(const core::SessionId& session_id,
                                                                   const core::RunId& run_id) override;
  StoreFuture<void> append_deferred_tool(session::DeferredToolRecord record) override;
  StoreFuture<std::vector<session::DeferredToolRecord>> load_deferred_tools(const core::SessionId& session_id,
                                                                            const core::RunId& run_id) override;

  // ---- Run evidence, publications, resume snapshots and traces ----
  StoreFuture<session::RunRecord> commit_run_evidence(session::RunEvidenceCommit commit) override;
  StoreFuture<session::RunRecord> commit_run_evidence_fenced(const session::RunAdmissionLease& lease,
                                                             session::RunEvidenceCommit commit) override;
  StoreFuture<std::vector<session::PendingStreamPublication>> pending_stream_publications(
      const core::SessionId& session_id) override;
  StoreFuture<void> acknowledge_stream_publication(const std::string& publication_id,
                                                   session::StreamPublicationTarget target) override;
  // Six store operations and one read of its own, one after another; nothing spans them.
  StoreFuture<session::SessionResumeSnapshot> resume_snapshot(const core::SessionId& session_id,
                                                              const core::RunId& run_id) override;
  StoreFuture<session::CompactRunTrace> compact_run_trace(const core::SessionId& session_id,
                                                          const core::RunId& run_id) override;
  StoreFuture<session::CompactSessionTrace> compact_session_trace(const core::SessionId& session_id) override;

  // ---- Not built yet: these answer "unsupported" (session_store_pending.cpp) ----
  StoreFuture<void> claim_hitl_resume(session::HitlResumeClaim claim) override;
  StoreFuture<void> mark_hitl_resume_started(const core::SessionId& session_id, const core::RunId& run_id,
                                             const std::string& claim_id) override;
  StoreFuture<void> release_hitl_resume_claim(const core::SessionId& session_id, const core::RunId& run_id,
                                              const std::string& claim_id) override;

 private:
  template <class F>
  auto locked_closure(F work) const {
    return [connection = connection_, work = std::move(work)]() mutable
           -> std::invoke_result_t<F&, sqlite::Connection&> {
      auto guard = lock_connection(connection);
      if (!guard) return std::unexpected(std::move(guard.error()));
      return work(**guard);
    };
  }

  ConnectionHandle connection_;
  blocking::BlockingOperationTracker tracker_;
  std::shared_ptr<const base::Clock> clock_;
};

// One transaction of a closure: BEGIN IMMEDIATE now; ROLLBACK when it goes uncommitted (an error
// return or an exception unwinding), if the connection is still inside a transaction.
namespace impl_store {
// The terminal diagnostic of a run created by a checkpoint of a failed or cancelled run.
std::optional<session::RunTerminalError> checkpoint_terminal_error(core::RunLifecycle lifecycle);
}  // namespace impl_store

class ImmediateTransaction {
 public:
  static StoreResult<ImmediateTransaction> begin(sqlite::Connection& connection);
  ImmediateTransaction(ImmediateTransaction&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)) {}
  ImmediateTransaction(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(const ImmediateTransaction&) = delete;
  ImmediateTransaction& operator=(ImmediateTransaction&&) = delete;
  ~ImmediateTransaction();

  StoreResult<void> commit();

 private:
  explicit ImmediateTransaction(sqlite::Connection& connection) : connection_(&connection) {}
  sqlite::Connection* connection_;
};

}  // namespace quorvantis::storage
