#pragma once
// `ForwardingStore<Derived>`: a session store whose every operation, of every role, hands itself, its
// name and its arguments to `Derived::forward`, which calls it on another store. A decorator of a
// store (a test double that logs calls and injects failures, say) writes its handling once, in
// `forward`, instead of once per operation:
//
//   template <class R, class Role, class... P>
//   StoreFuture<R> forward(std::string_view operation, StoreFuture<R> (Role::*op)(P...),
//                          std::type_identity_t<P>... args);
//
// The operation starts only when its result is awaited, after the override has returned, so
// `forward` must keep what it takes by value in its own frame: a coroutine taking `args` as declared
// does.

#include <string_view>
#include <utility>

#include "quorvantis/session/store/store.hpp"

namespace quorvantis::session {

template <class Derived>
class ForwardingStore : public SessionStore {
 public:
  // ---- EvidenceStore ----
  StoreFuture<RunRecord> commit_run_evidence(RunEvidenceCommit commit) override {
    return self().forward("commit_run_evidence", &EvidenceStore::commit_run_evidence, std::move(commit));
  }
  StoreFuture<RunRecord> commit_run_evidence_fenced(const RunAdmissionLease& lease,
      RunEvidenceCommit commit) override {
    return self().forward("commit_run_evidence_fenced", &EvidenceStore::commit_run_evidence_fenced, lease,
                          std::move(commit));
  }
  StoreFuture<void> append_replay_events_fenced(const RunAdmissionLease& lease,
      std::vector<stream::ReplayEvent> events) override {
    return self().forward("append_replay_events_fenced", &EvidenceStore::append_replay_events_fenced, lease,
                          std::move(events));
  }
  StoreFuture<std::vector<PendingStreamPublication>> pending_stream_publications(
      const core::SessionId& session_id) override {
    return self().forward("pending_stream_publications", &EvidenceStore::pending_stream_publications,
                          session_id);
  }
  StoreFuture<void> acknowledge_stream_publication(const std::string& publication_id,
      StreamPublicationTarget target) override {
    return self().forward("acknowledge_stream_publication", &EvidenceStore::acknowledge_stream_publication,
                          publication_id, std::move(target));
  }
  // ---- CheckpointStore ----
  StoreFuture<void> commit_checkpoint(const core::SessionId& session_id,
      context::AgentCheckpoint checkpoint) override {
    return self().forward("commit_checkpoint", &CheckpointStore::commit_checkpoint, session_id,
                          std::move(checkpoint));
  }
  StoreFuture<void> commit_checkpoint_fenced(const RunAdmissionLease& lease,
      context::AgentCheckpoint checkpoint) override {
    return self().forward("commit_checkpoint_fenced", &CheckpointStore::commit_checkpoint_fenced, lease,
                          std::move(checkpoint));
  }
  StoreFuture<void> append_checkpoint(const core::SessionId& session_id,
      context::AgentCheckpoint checkpoint) override {
    return self().forward("append_checkpoint", &CheckpointStore::append_checkpoint, session_id,
                          std::move(checkpoint));
  }
  StoreFuture<std::vector<context::AgentCheckpoint>> load_checkpoints(const core::SessionId& session_id,
      const core::RunId& run_id) override {
    return self().forward("load_checkpoints", &CheckpointStore::load_checkpoints, session_id, run_id);
  }
  StoreFuture<std::optional<context::AgentCheckpoint>> latest_checkpoint(const core::SessionId& session_id,
      const core::RunId& run_id) override {
    return self().forward("latest_checkpoint", &CheckpointStore::latest_checkpoint, session_id, run_id);
  }
  // ---- HitlClaimStore ----
  StoreFuture<void> claim_hitl_resume(HitlResumeClaim claim) override {
    return self().forward("claim_hitl_resume", &HitlClaimStore::claim_hitl_resume, std::move(claim));
  }
  StoreFuture<void> start_hitl_resume_effect(const RunAdmissionLease& lease, const core::RunId& run_id,
      const std::string& claim_id) override {
    return self().forward("start_hitl_resume_effect", &HitlClaimStore::start_hitl_resume_effect, lease,
                          run_id, claim_id);
  }
  StoreFuture<HitlResumeAbortOutcome> abort_admitted_hitl_resume(const RunAdmissionLease& lease,
      const core::RunId& run_id, const std::string& claim_id, const std::string& failure) override {
    return self().forward("abort_admitted_hitl_resume", &HitlClaimStore::abort_admitted_hitl_resume, lease,
                          run_id, claim_id, failure);
  }
  StoreFuture<void> mark_hitl_resume_started(const core::SessionId& session_id, const core::RunId& run_id,
      const std::string& claim_id) override {
    return self().forward("mark_hitl_resume_started", &HitlClaimStore::mark_hitl_resume_started, session_id,
                          run_id, claim_id);
  }
  StoreFuture<void> release_hitl_resume_claim(const core::SessionId& session_id, const core::RunId& run_id,
      const std::string& claim_id) override {
    return self().forward("release_hitl_resume_claim", &HitlClaimStore::release_hitl_resume_claim, session_id,
                          run_id, claim_id);
  }
  // ---- HostEventStore ----
  StoreFuture<void> enqueue_host_event_publications(
      std::vector<PendingHostEventPublication> publications) override {
    return self().forward("enqueue_host_event_publications", &HostEventStore::enqueue_host_event_publications,
                          std::move(publications));
  }
  StoreFuture<std::vector<PendingHostEventPublication>> pending_host_event_publications(
      std::size_t limit) override {
    return self().forward("pending_host_event_publications", &HostEventStore::pending_host_event_publications,
                          limit);
  }
  StoreFuture<std::vector<DurableHostEventRecord>> materialize_host_event_publications(
      std::size_t limit) override {
    return self().forward("materialize_host_event_publications",
                          &HostEventStore::materialize_host_event_publications, limit);
  }
  StoreFuture<DurableHostEventPage> replay_host_events(DurableHostEventQuery query) override {
    return self().forward("replay_host_events", &HostEventStore::replay_host_events, std::move(query));
  }
  StoreFuture<std::optional<std::uint64_t>> host_event_fence(const DurableHostEventScope& scope,
      const std::vector<DurableHostEventClass>& classes) override {
    return self().forward("host_event_fence", &HostEventStore::host_event_fence, scope, classes);
  }
  // ---- ManagedSessionStore ----
  StoreFuture<SessionRecord> create_session_idempotent(SessionRecord record,
      const std::string& idempotency_key, const std::string& command_fingerprint) override {
    return self().forward("create_session_idempotent", &ManagedSessionStore::create_session_idempotent,
                          std::move(record), idempotency_key, command_fingerprint);
  }
  StoreFuture<SessionRecord> create_session_idempotent_with_host_events(SessionRecord record,
      const std::string& idempotency_key, const std::string& command_fingerprint,
      std::vector<PendingHostEventPublication> publications) override {
    return self().forward("create_session_idempotent_with_host_events",
                          &ManagedSessionStore::create_session_idempotent_with_host_events, std::move(record),
                          idempotency_key, command_fingerprint, std::move(publications));
  }
  StoreFuture<std::optional<SessionRecord>> load_session_mutation_receipt(const std::string& namespace_id,
      const std::string& idempotency_key, const std::string& command_fingerprint) override {
    return self().forward("load_session_mutation_receipt",
                          &ManagedSessionStore::load_session_mutation_receipt, namespace_id, idempotency_key,
                          command_fingerprint);
  }
  StoreFuture<SessionRecord> update_managed_session(UpdateManagedSession update,
      const std::string& command_fingerprint) override {
    return self().forward("update_managed_session", &ManagedSessionStore::update_managed_session,
                          std::move(update), command_fingerprint);
  }
  StoreFuture<SessionRecord> update_managed_session_with_host_events(UpdateManagedSession update,
      const std::string& command_fingerprint,
      std::vector<PendingHostEventPublication> publications) override {
    return self().forward("update_managed_session_with_host_events",
                          &ManagedSessionStore::update_managed_session_with_host_events, std::move(update),
                          command_fingerprint, std::move(publications));
  }
  StoreFuture<SessionRecord> acquire_session_deletion_fence(const core::SessionId& session_id,
      std::uint64_t expected_revision, const std::string& fence_id, const std::string& requested_by,
      const std::string& idempotency_key, const std::string& command_fingerprint) override {
    return self().forward("acquire_session_deletion_fence",
                          &ManagedSessionStore::acquire_session_deletion_fence, session_id, expected_revision,
                          fence_id, requested_by, idempotency_key, command_fingerprint);
  }
  StoreFuture<SessionRecord> tombstone_session(const core::SessionId& session_id,
      const std::string& fence_id) override {
    return self().forward("tombstone_session", &ManagedSessionStore::tombstone_session, session_id, fence_id);
  }
  StoreFuture<SessionRecord> tombstone_session_idempotent_with_host_events(const core::SessionId& session_id,
      const std::string& fence_id, const std::string& idempotency_key, const std::string& command_fingerprint,
      std::vector<PendingHostEventPublication> publications) override {
    return self().forward("tombstone_session_idempotent_with_host_events",
                          &ManagedSessionStore::tombstone_session_idempotent_with_host_events, session_id,
                          fence_id, idempotency_key, command_fingerprint, std::move(publications));
  }
  StoreFuture<SessionContinuationFence> session_continuation_fence(const std::string& namespace_id,
      const core::SessionId& session_id) override {
    return self().forward("session_continuation_fence", &ManagedSessionStore::session_continuation_fence,
                          namespace_id, session_id);
  }
  // ---- RunAdmissionStore ----
  StoreFuture<RunAdmissionReceipt> acquire_run_admission(AcquireRunAdmission request) override {
    return self().forward("acquire_run_admission", &RunAdmissionStore::acquire_run_admission,
                          std::move(request));
  }
  StoreFuture<std::optional<RunAdmissionReceipt>> load_run_admission_receipt(const std::string& namespace_id,
      const std::string& idempotency_key, const std::string& command_fingerprint) override {
    return self().forward("load_run_admission_receipt", &RunAdmissionStore::load_run_admission_receipt,
                          namespace_id, idempotency_key, command_fingerprint);
  }
  StoreFuture<RunAdmissionLease> heartbeat_run_admission(const RunAdmissionLease& lease,
      base::Timestamp lease_expires_at) override {
    return self().forward("heartbeat_run_admission", &RunAdmissionStore::heartbeat_run_admission, lease,
                          lease_expires_at);
  }
  StoreFuture<void> release_run_admission(const RunAdmissionLease& lease) override {
    return self().forward("release_run_admission", &RunAdmissionStore::release_run_admission, lease);
  }
  StoreFuture<RunRecord> update_run_status_fenced(const RunAdmissionLease& lease, DurableRunStatus status,
      std::optional<std::string> output_preview) override {
    return self().forward("update_run_status_fenced", &RunAdmissionStore::update_run_status_fenced, lease,
                          std::move(status), std::move(output_preview));
  }
  StoreFuture<RunRecord> finalize_run_admission(const RunAdmissionLease& lease,
      RunTerminalProjection projection) override {
    return self().forward("finalize_run_admission", &RunAdmissionStore::finalize_run_admission, lease,
                          std::move(projection));
  }
  StoreFuture<std::optional<RunAdmissionLease>> load_run_admission(
      const ManagedSessionTarget& target) override {
    return self().forward("load_run_admission", &RunAdmissionStore::load_run_admission, target);
  }
  StoreFuture<std::vector<ManagedRunTarget>> reconcile_expired_run_admissions(const std::string& namespace_id,
      base::Timestamp now) override {
    return self().forward("reconcile_expired_run_admissions",
                          &RunAdmissionStore::reconcile_expired_run_admissions, namespace_id, now);
  }
  StoreFuture<bool> renew_unowned_run(const core::SessionId& session_id, const core::RunId& run_id) override {
    return self().forward("renew_unowned_run", &RunAdmissionStore::renew_unowned_run, session_id, run_id);
  }
  StoreFuture<std::shared_ptr<void>> hold_unowned_run(const core::SessionId& session_id,
                                                      const core::RunId& run_id) override {
    return self().forward("hold_unowned_run", &RunAdmissionStore::hold_unowned_run, session_id, run_id);
  }
  // ---- RunControlStore ----
  StoreFuture<DurableRunControlIntent> admit_run_control(AdmitRunControl command) override {
    return self().forward("admit_run_control", &RunControlStore::admit_run_control, std::move(command));
  }
  StoreFuture<std::optional<DurableRunControlIntent>> load_run_control_intent(const ManagedRunTarget& target,
      const std::string& operation_id) override {
    return self().forward("load_run_control_intent", &RunControlStore::load_run_control_intent, target,
                          operation_id);
  }
  StoreFuture<std::vector<DurableRunControlIntent>> list_run_control_intents(const ManagedRunTarget& target,
      const std::vector<DurableRunControlStatus>& statuses, std::size_t limit) override {
    return self().forward("list_run_control_intents", &RunControlStore::list_run_control_intents, target,
                          statuses, limit);
  }
  StoreFuture<DurableRunControlIntent> advance_run_control_intent(const RunAdmissionLease& lease,
      const std::string& operation_id, std::optional<DurableRunControlStatus> expected,
      DurableRunControlStatus next, base::Timestamp at) override {
    return self().forward("advance_run_control_intent", &RunControlStore::advance_run_control_intent, lease,
                          operation_id, std::move(expected), std::move(next), at);
  }
  StoreFuture<DurableRunControlIntent> reconcile_run_control_intent(const ManagedRunTarget& target,
      const std::string& operation_id, base::Timestamp at) override {
    return self().forward("reconcile_run_control_intent", &RunControlStore::reconcile_run_control_intent,
                          target, operation_id, at);
  }
  StoreFuture<std::optional<DurableControlReceipt>> load_control_receipt(const ManagedRunTarget& target,
      const std::string& idempotency_key) override {
    return self().forward("load_control_receipt", &RunControlStore::load_control_receipt, target,
                          idempotency_key);
  }
  StoreFuture<DurableControlReceipt> reserve_control_receipt(DurableControlReceipt receipt) override {
    return self().forward("reserve_control_receipt", &RunControlStore::reserve_control_receipt,
                          std::move(receipt));
  }
  StoreFuture<DurableControlReceipt> update_control_receipt_state(const std::string& receipt_id,
      const std::string& state) override {
    return self().forward("update_control_receipt_state", &RunControlStore::update_control_receipt_state,
                          receipt_id, state);
  }
  // ---- BackgroundSubagentStore ----
  StoreFuture<void> drain_background_subagent_operations() override {
    return self().forward("drain_background_subagent_operations",
                          &BackgroundSubagentStore::drain_background_subagent_operations);
  }
  StoreFuture<BackgroundSubagentRecord> record_background_subagent_acceptance(
      BackgroundSubagentRecord record) override {
    return self().forward("record_background_subagent_acceptance",
                          &BackgroundSubagentStore::record_background_subagent_acceptance, std::move(record));
  }
  StoreFuture<BackgroundSubagentRecord> update_background_subagent_execution(
      BackgroundSubagentRecord record) override {
    return self().forward("update_background_subagent_execution",
                          &BackgroundSubagentStore::update_background_subagent_execution, std::move(record));
  }
  StoreFuture<BackgroundSubagentRecord> heartbeat_background_subagent(const std::string& attempt_id,
      const std::string& host_instance_id, std::uint64_t fencing_generation,
      base::Timestamp lease_expires_at) override {
    return self().forward("heartbeat_background_subagent",
                          &BackgroundSubagentStore::heartbeat_background_subagent, attempt_id,
                          host_instance_id, fencing_generation, lease_expires_at);
  }
  StoreFuture<BackgroundSubagentRecord> commit_background_subagent_terminal(
      BackgroundSubagentTerminalCommit commit) override {
    return self().forward("commit_background_subagent_terminal",
                          &BackgroundSubagentStore::commit_background_subagent_terminal, std::move(commit));
  }
  StoreFuture<BackgroundSubagentArtifact> load_background_subagent_artifact(
      const std::string& artifact_ref) override {
    return self().forward("load_background_subagent_artifact",
                          &BackgroundSubagentStore::load_background_subagent_artifact, artifact_ref);
  }
  StoreFuture<std::vector<BackgroundSubagentRecord>> expire_background_subagent_retention(
      const std::string& namespace_id, base::Timestamp now, std::size_t limit) override {
    return self().forward("expire_background_subagent_retention",
                          &BackgroundSubagentStore::expire_background_subagent_retention, namespace_id, now,
                          limit);
  }
  StoreFuture<BackgroundSubagentRecord> record_background_subagent_terminal(
      BackgroundSubagentRecord record) override {
    return self().forward("record_background_subagent_terminal",
                          &BackgroundSubagentStore::record_background_subagent_terminal, std::move(record));
  }
  StoreFuture<BackgroundSubagentRecord> load_background_subagent(const std::string& attempt_id) override {
    return self().forward("load_background_subagent", &BackgroundSubagentStore::load_background_subagent,
                          attempt_id);
  }
  StoreFuture<std::vector<BackgroundSubagentRecord>> list_background_subagents(
      const std::string& namespace_id, const std::optional<std::string>& parent_session_id,
      std::size_t limit) override {
    return self().forward("list_background_subagents", &BackgroundSubagentStore::list_background_subagents,
                          namespace_id, parent_session_id, limit);
  }
  StoreFuture<std::vector<BackgroundSubagentRecord>> list_pending_background_subagents(
      const std::string& namespace_id, const std::optional<std::string>& parent_session_id,
      std::size_t limit) override {
    return self().forward("list_pending_background_subagents",
                          &BackgroundSubagentStore::list_pending_background_subagents, namespace_id,
                          parent_session_id, limit);
  }
  StoreFuture<BackgroundSubagentRecord> claim_background_subagent_delivery(const std::string& attempt_id,
      DurableBackgroundSubagentDeliveryClaim claim) override {
    return self().forward("claim_background_subagent_delivery",
                          &BackgroundSubagentStore::claim_background_subagent_delivery, attempt_id,
                          std::move(claim));
  }
  StoreFuture<BackgroundSubagentRecord> acknowledge_background_subagent_delivery(
      const std::string& attempt_id, const std::string& claim_id) override {
    return self().forward("acknowledge_background_subagent_delivery",
                          &BackgroundSubagentStore::acknowledge_background_subagent_delivery, attempt_id,
                          claim_id);
  }
  StoreFuture<BackgroundSubagentRecord> release_background_subagent_delivery(const std::string& attempt_id,
      const std::string& claim_id, std::optional<std::string> release) override {
    return self().forward("release_background_subagent_delivery",
                          &BackgroundSubagentStore::release_background_subagent_delivery, attempt_id,
                          claim_id, std::move(release));
  }
  StoreFuture<BackgroundSubagentContinuationReceipt> acquire_background_subagent_continuation(
      AcquireBackgroundSubagentContinuation request) override {
    return self().forward("acquire_background_subagent_continuation",
                          &BackgroundSubagentStore::acquire_background_subagent_continuation,
                          std::move(request));
  }
  StoreFuture<std::vector<BackgroundSubagentRecord>> reconcile_background_subagents(
      const std::string& namespace_id, base::Timestamp now) override {
    return self().forward("reconcile_background_subagents",
                          &BackgroundSubagentStore::reconcile_background_subagents, namespace_id, now);
  }
  // ---- SessionRecordStore ----
  StoreFuture<void> save_session(SessionRecord record) override {
    return self().forward("save_session", &SessionRecordStore::save_session, std::move(record));
  }
  StoreFuture<SessionRecord> load_session(const core::SessionId& session_id) override {
    return self().forward("load_session", &SessionRecordStore::load_session, session_id);
  }
  StoreFuture<std::vector<SessionRecord>> list_sessions(SessionFilter filter) override {
    return self().forward("list_sessions", &SessionRecordStore::list_sessions, std::move(filter));
  }
  StoreFuture<SessionPage> list_session_page(SessionPageQuery query) override {
    return self().forward("list_session_page", &SessionRecordStore::list_session_page, std::move(query));
  }
  StoreFuture<void> update_session_status(const core::SessionId& session_id, SessionStatus status) override {
    return self().forward("update_session_status", &SessionRecordStore::update_session_status, session_id,
                          std::move(status));
  }
  StoreFuture<void> save_context_state(const core::SessionId& session_id,
      context::ResumableState state) override {
    return self().forward("save_context_state", &SessionRecordStore::save_context_state, session_id,
                          std::move(state));
  }
  StoreFuture<void> save_environment_state(const core::SessionId& session_id,
      EnvironmentStateRef environment_state) override {
    return self().forward("save_environment_state", &SessionRecordStore::save_environment_state, session_id,
                          std::move(environment_state));
  }
  // ---- RunRecordStore ----
  StoreFuture<void> append_run(RunRecord record) override {
    return self().forward("append_run", &RunRecordStore::append_run, std::move(record));
  }
  StoreFuture<RunRecord> load_run(const core::SessionId& session_id, const core::RunId& run_id) override {
    return self().forward("load_run", &RunRecordStore::load_run, session_id, run_id);
  }
  StoreFuture<std::vector<RunRecord>> list_runs(const core::SessionId& session_id) override {
    return self().forward("list_runs", &RunRecordStore::list_runs, session_id);
  }
  StoreFuture<std::vector<RunRecord>> list_recent_runs(const core::SessionId& session_id,
      std::size_t limit) override {
    return self().forward("list_recent_runs", &RunRecordStore::list_recent_runs, session_id, limit);
  }
  StoreFuture<RunPage> list_run_page(const core::SessionId& session_id, const RunPageQuery& query) override {
    return self().forward("list_run_page", &RunRecordStore::list_run_page, session_id, query);
  }
  StoreFuture<void> update_run_status(const core::SessionId& session_id, const core::RunId& run_id,
      DurableRunStatus status, std::optional<std::string> output_preview) override {
    return self().forward("update_run_status", &RunRecordStore::update_run_status, session_id, run_id,
                          std::move(status), std::move(output_preview));
  }
  // ---- StreamRecordStore ----
  StoreFuture<void> append_stream_records(const core::SessionId& session_id, const core::RunId& run_id,
      std::vector<stream::AgentStreamRecord> records) override {
    return self().forward("append_stream_records", &StreamRecordStore::append_stream_records, session_id,
                          run_id, std::move(records));
  }
  StoreFuture<std::vector<stream::AgentStreamRecord>> replay_stream_records(const core::SessionId& session_id,
      const core::RunId& run_id) override {
    return self().forward("replay_stream_records", &StreamRecordStore::replay_stream_records, session_id,
                          run_id);
  }
  StoreFuture<std::vector<stream::AgentStreamRecord>> replay_stream_records_after(
      const core::SessionId& session_id, const core::RunId& run_id,
      std::optional<std::uint64_t> after_sequence) override {
    return self().forward("replay_stream_records_after", &StreamRecordStore::replay_stream_records_after,
                          session_id, run_id, std::move(after_sequence));
  }
  StoreFuture<void> save_stream_cursor(const core::SessionId& session_id, const core::RunId& run_id,
      StreamCursorRef cursor) override {
    return self().forward("save_stream_cursor", &StreamRecordStore::save_stream_cursor, session_id, run_id,
                          std::move(cursor));
  }
  // ---- ApprovalStore ----
  StoreFuture<void> append_approval(ApprovalRecord record) override {
    return self().forward("append_approval", &ApprovalStore::append_approval, std::move(record));
  }
  StoreFuture<std::vector<ApprovalRecord>> load_approvals(const core::SessionId& session_id,
      const core::RunId& run_id) override {
    return self().forward("load_approvals", &ApprovalStore::load_approvals, session_id, run_id);
  }
  StoreFuture<void> append_deferred_tool(DeferredToolRecord record) override {
    return self().forward("append_deferred_tool", &ApprovalStore::append_deferred_tool, std::move(record));
  }
  StoreFuture<std::vector<DeferredToolRecord>> load_deferred_tools(const core::SessionId& session_id,
      const core::RunId& run_id) override {
    return self().forward("load_deferred_tools", &ApprovalStore::load_deferred_tools, session_id, run_id);
  }
  // ---- TraceStore ----
  StoreFuture<SessionResumeSnapshot> resume_snapshot(const core::SessionId& session_id,
      const core::RunId& run_id) override {
    return self().forward("resume_snapshot", &TraceStore::resume_snapshot, session_id, run_id);
  }
  StoreFuture<PreparedContinuation> prepare_continuation(const core::SessionId& session_id,
      const core::RunId& run_id, bool waiting_hitl) override {
    return self().forward("prepare_continuation", &TraceStore::prepare_continuation, session_id, run_id,
                          waiting_hitl);
  }
  StoreFuture<CompactRunTrace> compact_run_trace(const core::SessionId& session_id,
      const core::RunId& run_id) override {
    return self().forward("compact_run_trace", &TraceStore::compact_run_trace, session_id, run_id);
  }
  StoreFuture<CompactSessionTrace> compact_session_trace(const core::SessionId& session_id) override {
    return self().forward("compact_session_trace", &TraceStore::compact_session_trace, session_id);
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

}  // namespace quorvantis::session
