#pragma once
// The SQLite session store's handle and the one frame every operation of it runs in: on first
// resume the operation copies what it borrowed, hands one closure to the blocking pool, and the
// closure takes the connection lock for its whole work. Cancelling the wait stops only the
// waiting; the closure runs to its end and its commit stands.

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/session/store/store.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/blocking.hpp"
#include "quorvantis/storage/sqlite/transaction.hpp"
#include "quorvantis/storage/storage.hpp"

namespace quorvantis::storage {

using session::StoreFuture;

// The items a maintenance pass handles in one transaction unless the store is told otherwise: a
// few milliseconds of work when every item changes.
inline constexpr std::size_t kMaintenanceBatch = 64;

namespace background {
class ArtifactSizes;
}  // namespace background

// Cheap to copy: copies share the connection, the tracker, the kept artifact sizes and the kept
// texts. Every operation reads and writes the database; kept beside it are the size of each live
// background artifact the quota check has read (see transactions/artifact_sizes.hpp), which the
// table can always rebuild, and the texts of the rows the store wrote and read lately (see
// kept/record_texts.hpp), within their budget.
class SqliteSessionStore final : public session::SessionStore {
 public:
  SqliteSessionStore(ConnectionHandle connection, blocking::BlockingOperationTracker tracker,
                     std::shared_ptr<KeptRecordTexts> kept_texts)
      : connection_(std::move(connection)),
        tracker_(std::move(tracker)),
        clock_(base::system_clock()),
        kept_texts_(std::move(kept_texts)) {}

  // Opens (creating when missing) and migrates the file; the storage's live replay log is dropped.
  // `clock` gives every time the operations write and compare against.
  static StoreResult<SqliteSessionStore> open(const std::string& path,
                                              std::shared_ptr<const base::Clock> clock = base::system_clock());
  // A new, private, fully migrated database.
  static StoreResult<SqliteSessionStore> in_memory(std::shared_ptr<const base::Clock> clock = base::system_clock());

  StoreResult<ConnectionGuard> lock() const { return lock_connection(connection_); }
  const ConnectionHandle& connection() const { return connection_; }
  const blocking::BlockingOperationTracker& tracker() const { return tracker_; }
  // What the store keeps of its rows (see kept/record_texts.hpp), shared by its copies and its connection.
  const std::shared_ptr<KeptRecordTexts>& kept_texts() const { return kept_texts_; }
  // The clock of the times the operations write (the system clock unless a test sets one).
  const std::shared_ptr<const base::Clock>& clock() const { return clock_; }
  SqliteSessionStore with_clock(std::shared_ptr<const base::Clock> clock) const {
    auto copy = *this;
    copy.clock_ = std::move(clock);
    return copy;
  }
  // How many items a maintenance pass (expiry sweep, reconciliation, retention) reads or changes
  // in one transaction (see maintenance_batches.hpp); at least one.
  std::size_t maintenance_batch() const { return maintenance_batch_; }
  SqliteSessionStore with_maintenance_batch(std::size_t items) const {
    auto copy = *this;
    copy.maintenance_batch_ = std::max<std::size_t>(items, 1);
    return copy;
  }

  // Runs `work(connection)` on the blocking pool under the connection lock. `work` must own what
  // it uses; a lock failure is the result. A writing operation passes `immediate(body)`, so its
  // body runs in one immediate transaction.
  template <class F>
  auto run_locked(F work) const -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> {
    return blocking::run(locked_closure(std::move(work)));
  }
  // The same, counted by the store's tracker (the background-subagent operations).
  template <class F>
  auto run_tracked(F work) const -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> {
    return tracker_.run(locked_closure(std::move(work)));
  }
  // As `run_locked` and `run_tracked`, unless `precheck` (made before the call, from the arguments
  // alone) failed: its error is then the result, and nothing is locked or spawned.
  template <class F>
  auto run_locked_after(StoreResult<void> precheck, F work) const
      -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> {
    if (!precheck) co_return base::forward_error(std::move(precheck));
    co_return co_await run_locked(std::move(work));
  }
  template <class F>
  auto run_tracked_after(StoreResult<void> precheck, F work) const
      -> boost::asio::awaitable<std::invoke_result_t<F&, sqlite::Connection&>> {
    if (!precheck) co_return base::forward_error(std::move(precheck));
    co_return co_await run_tracked(std::move(work));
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
  StoreFuture<std::vector<stream::AgentStreamRecord>> replay_stream_records_after(
      const core::SessionId& session_id, const core::RunId& run_id,
      std::optional<std::uint64_t> after_sequence) override;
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
  // The run's reads and its evidence commit on one trip to the pool.
  bool offers_run_completion() const override { return true; }
  StoreFuture<session::RunRecord> commit_run_completion(session::RunCompletion completion) override;
  // The session's load, save and pending publications on one trip to the pool.
  bool offers_session_ensure() const override { return true; }
  StoreFuture<void> ensure_session(session::SessionEnsure ensure) override;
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

  // ---- Coordination: one role per file (store/<role>.cpp); an operation not built yet
  // answers "unsupported" through the interface's own body ----
  // Fenced replay events (store/fenced.cpp).
  StoreFuture<void> append_replay_events_fenced(const session::RunAdmissionLease& lease,
                                                std::vector<stream::ReplayEvent> events) override;

  // HITL resume claims (store/hitl_claims.cpp).
  StoreFuture<void> claim_hitl_resume(session::HitlResumeClaim claim) override;
  StoreFuture<void> start_hitl_resume_effect(const session::RunAdmissionLease& lease, const core::RunId& run_id,
                                             const std::string& claim_id) override;
  StoreFuture<session::HitlResumeAbortOutcome> abort_admitted_hitl_resume(const session::RunAdmissionLease& lease,
                                                                          const core::RunId& run_id,
                                                                          const std::string& claim_id,
                                                                          const std::string& failure) override;
  StoreFuture<void> mark_hitl_resume_started(const core::SessionId& session_id, const core::RunId& run_id,
                                             const std::string& claim_id) override;
  StoreFuture<void> release_hitl_resume_claim(const core::SessionId& session_id, const core::RunId& run_id,
                                              const std::string& claim_id) override;

  // Host-event outbox, log, replay and fence (store/host_events.cpp).
  StoreFuture<void> enqueue_host_event_publications(
      std::vector<session::PendingHostEventPublication> publications) override;
  StoreFuture<std::vector<session::PendingHostEventPublication>> pending_host_event_publications(
      std::size_t limit) override;
  StoreFuture<std::vector<session::DurableHostEventRecord>> materialize_host_event_publications(
      std::size_t limit) override;
  StoreFuture<session::DurableHostEventPage> replay_host_events(session::DurableHostEventQuery query) override;
  StoreFuture<std::optional<std::uint64_t>> host_event_fence(
      const session::DurableHostEventScope& scope, const std::vector<session::DurableHostEventClass>& classes) override;

  // Managed sessions, mutation receipts and deletion fences (store/managed_sessions.cpp).
  StoreFuture<session::SessionRecord> create_session_idempotent(session::SessionRecord record,
                                                                const std::string& idempotency_key,
                                                                const std::string& command_fingerprint) override;
  StoreFuture<session::SessionRecord> create_session_idempotent_with_host_events(
      session::SessionRecord record, const std::string& idempotency_key, const std::string& command_fingerprint,
      std::vector<session::PendingHostEventPublication> publications) override;
  StoreFuture<std::optional<session::SessionRecord>> load_session_mutation_receipt(
      const std::string& namespace_id, const std::string& idempotency_key,
      const std::string& command_fingerprint) override;
  StoreFuture<session::SessionRecord> update_managed_session(session::UpdateManagedSession update,
                                                             const std::string& command_fingerprint) override;
  StoreFuture<session::SessionRecord> update_managed_session_with_host_events(
      session::UpdateManagedSession update, const std::string& command_fingerprint,
      std::vector<session::PendingHostEventPublication> publications) override;
  StoreFuture<session::SessionRecord> acquire_session_deletion_fence(const core::SessionId& session_id,
                                                                     std::uint64_t expected_revision,
                                                                     const std::string& fence_id,
                                                                     const std::string& requested_by,
                                                                     const std::string& idempotency_key,
                                                                     const std::string& command_fingerprint) override;
  StoreFuture<session::SessionRecord> tombstone_session(const core::SessionId& session_id,
                                                        const std::string& fence_id) override;
  StoreFuture<session::SessionRecord> tombstone_session_idempotent_with_host_events(
      const core::SessionId& session_id, const std::string& fence_id, const std::string& idempotency_key,
      const std::string& command_fingerprint, std::vector<session::PendingHostEventPublication> publications) override;
  StoreFuture<session::SessionContinuationFence> session_continuation_fence(
      const std::string& namespace_id, const core::SessionId& session_id) override;

  // Run admission leases (store/admission.cpp).
  StoreFuture<session::RunAdmissionReceipt> acquire_run_admission(session::AcquireRunAdmission request) override;
  StoreFuture<std::optional<session::RunAdmissionReceipt>> load_run_admission_receipt(
      const std::string& namespace_id, const std::string& idempotency_key,
      const std::string& command_fingerprint) override;
  StoreFuture<session::RunAdmissionLease> heartbeat_run_admission(const session::RunAdmissionLease& lease,
                                                                  base::Timestamp lease_expires_at) override;
  StoreFuture<void> release_run_admission(const session::RunAdmissionLease& lease) override;
  StoreFuture<std::optional<session::RunAdmissionLease>> load_run_admission(
      const session::ManagedSessionTarget& target) override;
  StoreFuture<bool> renew_unowned_run(const core::SessionId& session_id, const core::RunId& run_id) override;
  // A run lock beside the file (transactions/run_locks.hpp); null, at once, for a store not opened on a file,
  // and when the lock cannot be placed.
  StoreFuture<std::shared_ptr<void>> hold_unowned_run(const core::SessionId& session_id,
                                                      const core::RunId& run_id) override;

  // Ending an admission: finalization, fenced status updates, the expiry sweep
  // (store/finalization.cpp).
  StoreFuture<session::RunRecord> update_run_status_fenced(const session::RunAdmissionLease& lease,
                                                           session::DurableRunStatus status,
                                                           std::optional<std::string> output_preview) override;
  StoreFuture<session::RunRecord> finalize_run_admission(const session::RunAdmissionLease& lease,
                                                         session::RunTerminalProjection projection) override;
  StoreFuture<std::vector<session::ManagedRunTarget>> reconcile_expired_run_admissions(
      const std::string& namespace_id, base::Timestamp now) override;
  // The expiry sweep of every namespace, at the store's clock, run once when a file is opened: the
  // runs and resume claims of owners that died are recovered without waiting for the next
  // admission of their session. Each expired admission is reclaimed in a transaction of its own;
  // one that fails is left as it was and the rest go on. How many were reclaimed. Synchronous.
  std::size_t reclaim_expired_run_admissions() const;
  // Ends the active runs that no lease holds and that for a lease's length nothing has written and
  // their owner has not renewed (`renew_unowned_run`), as the next admission of their session would
  // (a process killed in an ordinary run leaves one), and frees their sessions; waiting runs stay.
  // Sessions are read in pages of `maintenance_batch()` rows, and each run is ended in a transaction
  // of its own; one that cannot be ended is left as it was and the rest go on. The runs ended, in
  // session order; `open` starts it in the background (store/unowned_runs.cpp).
  StoreFuture<std::vector<session::ManagedRunTarget>> reclaim_unowned_runs() const;
  // Starts the pass of `reclaim_unowned_runs` in the background over `store`, which it hands back
  // over a handle of the caller's own: when the caller's last copy goes, the connection closes at
  // once, after the pass's step in progress, and the pass ends there, leaving the rest to the next
  // open (store/unowned_runs.cpp).
  static SqliteSessionStore reclaiming_unowned_runs_in_background(SqliteSessionStore store);

  // Run-control intents and control receipts (store/run_control.cpp).
  StoreFuture<session::DurableRunControlIntent> admit_run_control(session::AdmitRunControl command) override;
  StoreFuture<std::optional<session::DurableRunControlIntent>> load_run_control_intent(
      const session::ManagedRunTarget& target, const std::string& operation_id) override;
  StoreFuture<std::vector<session::DurableRunControlIntent>> list_run_control_intents(
      const session::ManagedRunTarget& target, const std::vector<session::DurableRunControlStatus>& statuses,
      std::size_t limit) override;
  StoreFuture<session::DurableRunControlIntent> advance_run_control_intent(
      const session::RunAdmissionLease& lease, const std::string& operation_id,
      std::optional<session::DurableRunControlStatus> expected, session::DurableRunControlStatus next,
      base::Timestamp at) override;
  StoreFuture<session::DurableRunControlIntent> reconcile_run_control_intent(const session::ManagedRunTarget& target,
                                                                             const std::string& operation_id,
                                                                             base::Timestamp at) override;
  StoreFuture<std::optional<session::DurableControlReceipt>> load_control_receipt(
      const session::ManagedRunTarget& target, const std::string& idempotency_key) override;
  StoreFuture<session::DurableControlReceipt> reserve_control_receipt(session::DurableControlReceipt receipt) override;
  StoreFuture<session::DurableControlReceipt> update_control_receipt_state(const std::string& receipt_id,
                                                                           const std::string& state) override;

  // Background subagents, counted by the tracker (store/background*.cpp).
  StoreFuture<session::BackgroundSubagentRecord> record_background_subagent_acceptance(
      session::BackgroundSubagentRecord record) override;
  StoreFuture<session::BackgroundSubagentRecord> update_background_subagent_execution(
      session::BackgroundSubagentRecord record) override;
  StoreFuture<session::BackgroundSubagentRecord> heartbeat_background_subagent(const std::string& attempt_id,
                                                                              const std::string& host_instance_id,
                                                                              std::uint64_t fencing_generation,
                                                                              base::Timestamp lease_expires_at) override;
  StoreFuture<session::BackgroundSubagentRecord> commit_background_subagent_terminal(
      session::BackgroundSubagentTerminalCommit commit) override;
  StoreFuture<session::BackgroundSubagentArtifact> load_background_subagent_artifact(
      const std::string& artifact_ref) override;
  StoreFuture<std::vector<session::BackgroundSubagentRecord>> expire_background_subagent_retention(
      const std::string& namespace_id, base::Timestamp now, std::size_t limit) override;
  StoreFuture<session::BackgroundSubagentRecord> record_background_subagent_terminal(
      session::BackgroundSubagentRecord record) override;
  StoreFuture<session::BackgroundSubagentRecord> load_background_subagent(const std::string& attempt_id) override;
  StoreFuture<std::vector<session::BackgroundSubagentRecord>> list_background_subagents(
      const std::string& namespace_id, const std::optional<std::string>& parent_session_id,
      std::size_t limit) override;
  StoreFuture<std::vector<session::BackgroundSubagentRecord>> list_pending_background_subagents(
      const std::string& namespace_id, const std::optional<std::string>& parent_session_id,
      std::size_t limit) override;
  StoreFuture<session::BackgroundSubagentRecord> claim_background_subagent_delivery(
      const std::string& attempt_id, session::DurableBackgroundSubagentDeliveryClaim claim) override;
  StoreFuture<session::BackgroundSubagentRecord> acknowledge_background_subagent_delivery(
      const std::string& attempt_id, const std::string& claim_id) override;
  StoreFuture<session::BackgroundSubagentRecord> release_background_subagent_delivery(
      const std::string& attempt_id, const std::string& claim_id, std::optional<std::string> release) override;
  StoreFuture<session::BackgroundSubagentContinuationReceipt> acquire_background_subagent_continuation(
      session::AcquireBackgroundSubagentContinuation request) override;
  StoreFuture<std::vector<session::BackgroundSubagentRecord>> reconcile_background_subagents(
      const std::string& namespace_id, base::Timestamp now) override;

 private:
  template <class F>
  auto locked_closure(F work) const {
    return [connection = connection_, work = std::move(work)]() mutable
           -> std::invoke_result_t<F&, sqlite::Connection&> {
      auto guard = lock_connection(connection);
      if (!guard) return base::forward_error(std::move(guard));
      return work(**guard);
    };
  }

  ConnectionHandle connection_;
  // Where this store's runs are held (transactions/run_locks.hpp): set when the store opens a file.
  std::shared_ptr<const std::filesystem::path> run_lock_folder_;
  blocking::BlockingOperationTracker tracker_;
  std::shared_ptr<const base::Clock> clock_;
  std::shared_ptr<KeptRecordTexts> kept_texts_;
  std::size_t maintenance_batch_ = kMaintenanceBatch;
  std::shared_ptr<background::ArtifactSizes> artifact_sizes_ = new_artifact_sizes();

  static std::shared_ptr<background::ArtifactSizes> new_artifact_sizes();
  // Reads where the runs of the file the store opened are held.
  void find_run_lock_folder();
};

// The outcome of a check made before an operation locks anything, for `run_locked_after`.
template <class T>
StoreResult<void> precheck_of(const StoreResult<T>& checked) {
  if (!checked) return base::forward_error(checked);
  return {};
}

namespace impl_store {
// The terminal diagnostic of a run created by a checkpoint of a failed or cancelled run.
std::optional<session::RunTerminalError> checkpoint_terminal_error(core::RunLifecycle lifecycle);
// The run's checkpoints in checkpoint order, as `load_checkpoints` gives them.
StoreResult<std::vector<context::AgentCheckpoint>> list_checkpoints(sqlite::Connection& connection,
                                                                    const std::string& session_id,
                                                                    const std::string& run_id);
// What `save_session` and `pending_stream_publications` do once they hold the connection.
StoreResult<void> save_session(sqlite::Connection& connection, session::SessionRecord record, const base::Clock& clock);
StoreResult<std::vector<session::PendingStreamPublication>> pending_stream_publications(sqlite::Connection& connection,
                                                                                        const std::string& session_id);
}  // namespace impl_store


}  // namespace quorvantis::storage
