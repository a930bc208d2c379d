#pragma once
// `SessionStore`: the one interface through which sessions, runs, checkpoints, stream records,
// approvals, deferred tools, evidence, publications, host events, admissions, control intents and
// background subagents are kept durable. Shared by reference and called from many tasks at once.
//
// The operations keep a fixed order (the slot order other stores and the Python layer rely on).
// Operations that are not pure virtual have a default body: most answer "unsupported"; a few are
// derived from other operations. Bodies live in store.cpp.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/time.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/approval.hpp"
#include "quorvantis/session/background.hpp"
#include "quorvantis/session/claim.hpp"
#include "quorvantis/session/continuation.hpp"
#include "quorvantis/session/evidence.hpp"
#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/publication.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store/trace.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/stream/replay.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::session {

template <class T>
using StoreFuture = boost::asio::awaitable<StoreResult<T>>;

inline constexpr std::size_t kMaxStablePageLimit = 200;

// One page of a session's runs, newest first. Built only through `create`.
class RunPageQuery {
 public:
  // Accepts a limit from 1 to 200.
  static StoreResult<RunPageQuery> create(std::optional<std::uint64_t> before_sequence, std::size_t limit);

  // Only runs with a smaller per-session sequence number.
  std::optional<std::uint64_t> before_sequence() const { return before_sequence_; }
  std::size_t limit() const { return limit_; }

  bool operator==(const RunPageQuery&) const = default;

 private:
  RunPageQuery(std::optional<std::uint64_t> before_sequence, std::size_t limit)
      : before_sequence_(before_sequence), limit_(limit) {}
  std::optional<std::uint64_t> before_sequence_;
  std::size_t limit_;
};

struct RunPage {
  // Highest sequence number first.
  std::vector<RunRecord> runs{};
  // The last run's sequence number; for an empty page the query's own `before_sequence`.
  std::optional<std::uint64_t> next_key{};
  bool has_more = false;

  bool operator==(const RunPage&) const = default;
};

// An absent field does not filter.
struct SessionFilter {
  std::optional<SessionStatus> status{};
  std::optional<std::size_t> limit{};
  std::optional<std::string> profile{};
  std::optional<std::string> workspace{};

  bool operator==(const SessionFilter&) const = default;
};

struct SessionPageKey {
  base::Timestamp updated_at{};
  core::SessionId session_id{};

  bool operator==(const SessionPageKey&) const = default;
};

struct SessionPageQuery {
  std::optional<SessionPageKey> after{};
  std::size_t limit = 0;

  bool operator==(const SessionPageQuery&) const = default;
};

// Newest update first, ties by session id descending.
struct SessionPage {
  std::vector<SessionRecord> sessions{};
  std::optional<SessionPageKey> next_key{};
  bool has_more = false;

  bool operator==(const SessionPage&) const = default;
};

// What aborting an admitted resume did: the claim was deleted and the continuation run failed, or
// the claim had started already (the effect may have begun), so nothing was left to abort.
enum class HitlResumeAbortOutcome { Aborted, AlreadyStarted };

// Admits the continuation run that carries a delivered background result into the parent session.
struct AcquireBackgroundSubagentContinuation {
  AcquireRunAdmission admission{};
  std::string attempt_id{};
  // The id under which the result is delivered to the continuation; never empty.
  std::string delivery_claim_id{};
  // The cause the caller expects for this continuation.
  BackgroundSubagentContinuationCause cause{};
  // A first admission must happen strictly before it.
  base::Timestamp delivery_deadline{};
};

struct BackgroundSubagentContinuationReceipt {
  RunAdmissionReceipt admission{};
  BackgroundSubagentContinuationCause cause{};
  // The attempt after the operation.
  BackgroundSubagentRecord attempt{};
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // ---- Evidence and checkpoints ----
  virtual StoreFuture<RunRecord> commit_run_evidence(RunEvidenceCommit commit) = 0;
  virtual StoreFuture<RunRecord> commit_run_evidence_fenced(const RunAdmissionLease& lease, RunEvidenceCommit commit);
  virtual StoreFuture<void> append_replay_events_fenced(const RunAdmissionLease& lease,
                                                        std::vector<stream::ReplayEvent> events);
  virtual StoreFuture<void> commit_checkpoint(const core::SessionId& session_id,
                                              context::AgentCheckpoint checkpoint) = 0;
  virtual StoreFuture<void> commit_checkpoint_fenced(const RunAdmissionLease& lease,
                                                     context::AgentCheckpoint checkpoint);

  // ---- HITL resume claims ----
  virtual StoreFuture<void> claim_hitl_resume(HitlResumeClaim claim) = 0;
  virtual StoreFuture<void> start_hitl_resume_effect(const RunAdmissionLease& lease, const core::RunId& run_id,
                                                     const std::string& claim_id);
  virtual StoreFuture<HitlResumeAbortOutcome> abort_admitted_hitl_resume(const RunAdmissionLease& lease,
                                                                         const core::RunId& run_id,
                                                                         const std::string& claim_id,
                                                                         const std::string& failure);
  virtual StoreFuture<void> mark_hitl_resume_started(const core::SessionId& session_id, const core::RunId& run_id,
                                                     const std::string& claim_id) = 0;
  virtual StoreFuture<void> release_hitl_resume_claim(const core::SessionId& session_id, const core::RunId& run_id,
                                                      const std::string& claim_id) = 0;

  // ---- Stream publications ----
  virtual StoreFuture<std::vector<PendingStreamPublication>> pending_stream_publications(
      const core::SessionId& session_id) = 0;
  virtual StoreFuture<void> acknowledge_stream_publication(const std::string& publication_id,
                                                           StreamPublicationTarget target) = 0;

  // ---- Host events ----
  virtual StoreFuture<void> enqueue_host_event_publications(std::vector<PendingHostEventPublication> publications);
  virtual StoreFuture<std::vector<PendingHostEventPublication>> pending_host_event_publications(std::size_t limit);
  virtual StoreFuture<std::vector<DurableHostEventRecord>> materialize_host_event_publications(std::size_t limit);
  virtual StoreFuture<DurableHostEventPage> replay_host_events(DurableHostEventQuery query);
  virtual StoreFuture<std::optional<std::uint64_t>> host_event_fence(const DurableHostEventScope& scope,
                                                                     const std::vector<DurableHostEventClass>& classes);

  // ---- Managed sessions and deletion fences ----
  virtual StoreFuture<SessionRecord> create_session_idempotent(SessionRecord record, const std::string& idempotency_key,
                                                               const std::string& command_fingerprint);
  virtual StoreFuture<SessionRecord> create_session_idempotent_with_host_events(
      SessionRecord record, const std::string& idempotency_key, const std::string& command_fingerprint,
      std::vector<PendingHostEventPublication> publications);
  virtual StoreFuture<std::optional<SessionRecord>> load_session_mutation_receipt(
      const std::string& namespace_id, const std::string& idempotency_key, const std::string& command_fingerprint);
  virtual StoreFuture<SessionRecord> update_managed_session(UpdateManagedSession update,
                                                            const std::string& command_fingerprint);
  virtual StoreFuture<SessionRecord> update_managed_session_with_host_events(
      UpdateManagedSession update, const std::string& command_fingerprint,
      std::vector<PendingHostEventPublication> publications);
  virtual StoreFuture<SessionRecord> acquire_session_deletion_fence(const core::SessionId& session_id,
                                                                    std::uint64_t expected_revision,
                                                                    const std::string& fence_id,
                                                                    const std::string& requested_by,
                                                                    const std::string& idempotency_key,
                                                                    const std::string& command_fingerprint);
  virtual StoreFuture<SessionRecord> tombstone_session(const core::SessionId& session_id, const std::string& fence_id);
  virtual StoreFuture<SessionRecord> tombstone_session_idempotent_with_host_events(
      const core::SessionId& session_id, const std::string& fence_id, const std::string& idempotency_key,
      const std::string& command_fingerprint, std::vector<PendingHostEventPublication> publications);
  virtual StoreFuture<SessionContinuationFence> session_continuation_fence(const std::string& namespace_id,
                                                                           const core::SessionId& session_id);

  // ---- Run admission ----
  virtual StoreFuture<RunAdmissionReceipt> acquire_run_admission(AcquireRunAdmission request);
  virtual StoreFuture<std::optional<RunAdmissionReceipt>> load_run_admission_receipt(
      const std::string& namespace_id, const std::string& idempotency_key, const std::string& command_fingerprint);
  virtual StoreFuture<RunAdmissionLease> heartbeat_run_admission(const RunAdmissionLease& lease,
                                                                 base::Timestamp lease_expires_at);
  virtual StoreFuture<void> release_run_admission(const RunAdmissionLease& lease);
  virtual StoreFuture<RunRecord> update_run_status_fenced(const RunAdmissionLease& lease, DurableRunStatus status,
                                                          std::optional<std::string> output_preview);
  virtual StoreFuture<RunRecord> finalize_run_admission(const RunAdmissionLease& lease,
                                                        RunTerminalProjection projection);
  virtual StoreFuture<std::optional<RunAdmissionLease>> load_run_admission(const ManagedSessionTarget& target);
  virtual StoreFuture<std::vector<ManagedRunTarget>> reconcile_expired_run_admissions(const std::string& namespace_id,
                                                                                      base::Timestamp now);

  // ---- Run control and receipts ----
  virtual StoreFuture<DurableRunControlIntent> admit_run_control(AdmitRunControl command);
  virtual StoreFuture<std::optional<DurableRunControlIntent>> load_run_control_intent(
      const ManagedRunTarget& target, const std::string& operation_id);
  virtual StoreFuture<std::vector<DurableRunControlIntent>> list_run_control_intents(
      const ManagedRunTarget& target, const std::vector<DurableRunControlStatus>& statuses, std::size_t limit);
  virtual StoreFuture<DurableRunControlIntent> advance_run_control_intent(
      const RunAdmissionLease& lease, const std::string& operation_id, std::optional<DurableRunControlStatus> expected,
      DurableRunControlStatus next, base::Timestamp at);
  virtual StoreFuture<DurableRunControlIntent> reconcile_run_control_intent(const ManagedRunTarget& target,
                                                                            const std::string& operation_id,
                                                                            base::Timestamp at);
  virtual StoreFuture<std::optional<DurableControlReceipt>> load_control_receipt(const ManagedRunTarget& target,
                                                                                 const std::string& idempotency_key);
  virtual StoreFuture<DurableControlReceipt> reserve_control_receipt(DurableControlReceipt receipt);
  virtual StoreFuture<DurableControlReceipt> update_control_receipt_state(const std::string& receipt_id,
                                                                          const std::string& state);

  // ---- Background subagents ----
  virtual StoreFuture<void> drain_background_subagent_operations();
  virtual StoreFuture<BackgroundSubagentRecord> record_background_subagent_acceptance(BackgroundSubagentRecord record);
  virtual StoreFuture<BackgroundSubagentRecord> update_background_subagent_execution(BackgroundSubagentRecord record);
  virtual StoreFuture<BackgroundSubagentRecord> heartbeat_background_subagent(const std::string& attempt_id,
                                                                             const std::string& host_instance_id,
                                                                             std::uint64_t fencing_generation,
                                                                             base::Timestamp lease_expires_at);
  // Without an artifact: `record_background_subagent_terminal` of the commit's record.
  virtual StoreFuture<BackgroundSubagentRecord> commit_background_subagent_terminal(
      BackgroundSubagentTerminalCommit commit);
  virtual StoreFuture<BackgroundSubagentArtifact> load_background_subagent_artifact(const std::string& artifact_ref);
  virtual StoreFuture<std::vector<BackgroundSubagentRecord>> expire_background_subagent_retention(
      const std::string& namespace_id, base::Timestamp now, std::size_t limit);
  virtual StoreFuture<BackgroundSubagentRecord> record_background_subagent_terminal(BackgroundSubagentRecord record);
  virtual StoreFuture<BackgroundSubagentRecord> load_background_subagent(const std::string& attempt_id);
  virtual StoreFuture<std::vector<BackgroundSubagentRecord>> list_background_subagents(
      const std::string& namespace_id, const std::optional<std::string>& parent_session_id, std::size_t limit);
  virtual StoreFuture<std::vector<BackgroundSubagentRecord>> list_pending_background_subagents(
      const std::string& namespace_id, const std::optional<std::string>& parent_session_id, std::size_t limit);
  virtual StoreFuture<BackgroundSubagentRecord> claim_background_subagent_delivery(
      const std::string& attempt_id, DurableBackgroundSubagentDeliveryClaim claim);
  virtual StoreFuture<BackgroundSubagentRecord> acknowledge_background_subagent_delivery(const std::string& attempt_id,
                                                                                        const std::string& claim_id);
  virtual StoreFuture<BackgroundSubagentRecord> release_background_subagent_delivery(
      const std::string& attempt_id, const std::string& claim_id, std::optional<std::string> release);
  virtual StoreFuture<BackgroundSubagentContinuationReceipt> acquire_background_subagent_continuation(
      AcquireBackgroundSubagentContinuation request);
  virtual StoreFuture<std::vector<BackgroundSubagentRecord>> reconcile_background_subagents(
      const std::string& namespace_id, base::Timestamp now);

  // ---- Sessions, runs, checkpoints, stream records, approvals and deferred tools ----
  virtual StoreFuture<void> save_session(SessionRecord record) = 0;
  virtual StoreFuture<SessionRecord> load_session(const core::SessionId& session_id) = 0;
  // Most recently updated first.
  virtual StoreFuture<std::vector<SessionRecord>> list_sessions(SessionFilter filter) = 0;
  virtual StoreFuture<SessionPage> list_session_page(SessionPageQuery query) = 0;
  virtual StoreFuture<void> update_session_status(const core::SessionId& session_id, SessionStatus status) = 0;
  virtual StoreFuture<void> save_context_state(const core::SessionId& session_id, context::ResumableState state) = 0;
  virtual StoreFuture<void> save_environment_state(const core::SessionId& session_id,
                                                   EnvironmentStateRef environment_state) = 0;
  virtual StoreFuture<void> append_run(RunRecord record) = 0;
  virtual StoreFuture<RunRecord> load_run(const core::SessionId& session_id, const core::RunId& run_id) = 0;
  // By per-session sequence number.
  virtual StoreFuture<std::vector<RunRecord>> list_runs(const core::SessionId& session_id) = 0;
  // Highest sequence number first.
  virtual StoreFuture<std::vector<RunRecord>> list_recent_runs(const core::SessionId& session_id,
                                                               std::size_t limit) = 0;
  virtual StoreFuture<RunPage> list_run_page(const core::SessionId& session_id, const RunPageQuery& query) = 0;
  virtual StoreFuture<void> update_run_status(const core::SessionId& session_id, const core::RunId& run_id,
                                              DurableRunStatus status, std::optional<std::string> output_preview) = 0;
  virtual StoreFuture<void> append_checkpoint(const core::SessionId& session_id,
                                              context::AgentCheckpoint checkpoint) = 0;
  // In checkpoint order.
  virtual StoreFuture<std::vector<context::AgentCheckpoint>> load_checkpoints(const core::SessionId& session_id,
                                                                             const core::RunId& run_id) = 0;
  // The last of `load_checkpoints`.
  virtual StoreFuture<std::optional<context::AgentCheckpoint>> latest_checkpoint(const core::SessionId& session_id,
                                                                                const core::RunId& run_id);
  virtual StoreFuture<void> append_stream_records(const core::SessionId& session_id, const core::RunId& run_id,
                                                  std::vector<stream::AgentStreamRecord> records) = 0;
  // In sequence order.
  virtual StoreFuture<std::vector<stream::AgentStreamRecord>> replay_stream_records(const core::SessionId& session_id,
                                                                                   const core::RunId& run_id) = 0;
  // The records of `replay_stream_records` after `after_sequence` (all of them without one).
  virtual StoreFuture<std::vector<stream::AgentStreamRecord>> replay_stream_records_after(
      const core::SessionId& session_id, const core::RunId& run_id, std::optional<std::uint64_t> after_sequence);
  virtual StoreFuture<void> save_stream_cursor(const core::SessionId& session_id, const core::RunId& run_id,
                                               StreamCursorRef cursor) = 0;
  virtual StoreFuture<void> append_approval(ApprovalRecord record) = 0;
  virtual StoreFuture<std::vector<ApprovalRecord>> load_approvals(const core::SessionId& session_id,
                                                                  const core::RunId& run_id) = 0;
  virtual StoreFuture<void> append_deferred_tool(DeferredToolRecord record) = 0;
  virtual StoreFuture<std::vector<DeferredToolRecord>> load_deferred_tools(const core::SessionId& session_id,
                                                                           const core::RunId& run_id) = 0;

  // ---- Resume, continuation and traces ----
  virtual StoreFuture<SessionResumeSnapshot> resume_snapshot(const core::SessionId& session_id,
                                                             const core::RunId& run_id) = 0;
  // The snapshot prepared as a waiting-HITL or an ordinary continuation; a preparation error is a
  // record conflict carrying its text.
  virtual StoreFuture<PreparedContinuation> prepare_continuation(const core::SessionId& session_id,
                                                                 const core::RunId& run_id, bool waiting_hitl);
  virtual StoreFuture<CompactRunTrace> compact_run_trace(const core::SessionId& session_id,
                                                         const core::RunId& run_id) = 0;
  virtual StoreFuture<CompactSessionTrace> compact_session_trace(const core::SessionId& session_id) = 0;
};

}  // namespace quorvantis::session
