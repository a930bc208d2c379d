#include "quorvantis/session/store/store.hpp"

#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"

namespace quorvantis::session {

StoreResult<RunPageQuery> RunPageQuery::create(std::optional<std::uint64_t> before_sequence, std::size_t limit) {
  if (limit == 0 || limit > kMaxStablePageLimit) {
    return std::unexpected(
        SessionStoreError::failed(fmt::format("stable page limit must be between 1 and {}", kMaxStablePageLimit)));
  }
  return RunPageQuery(before_sequence, limit);
}

namespace {

// Completes at once without touching anything.
template <class T>
StoreFuture<T> unsupported() {
  co_return std::unexpected(SessionStoreError::unsupported());
}

}  // namespace

// clang-format off
StoreFuture<RunRecord> EvidenceStore::commit_run_evidence_fenced(const RunAdmissionLease&, RunEvidenceCommit) { return unsupported<RunRecord>(); }
StoreFuture<void> EvidenceStore::append_replay_events_fenced(const RunAdmissionLease&, std::vector<stream::ReplayEvent>) { return unsupported<void>(); }
StoreFuture<void> CheckpointStore::commit_checkpoint_fenced(const RunAdmissionLease&, context::AgentCheckpoint) { return unsupported<void>(); }
StoreFuture<void> HitlClaimStore::start_hitl_resume_effect(const RunAdmissionLease&, const core::RunId&, const std::string&) { return unsupported<void>(); }
StoreFuture<HitlResumeAbortOutcome> HitlClaimStore::abort_admitted_hitl_resume(const RunAdmissionLease&, const core::RunId&, const std::string&, const std::string&) { return unsupported<HitlResumeAbortOutcome>(); }
StoreFuture<void> HostEventStore::enqueue_host_event_publications(std::vector<PendingHostEventPublication>) { return unsupported<void>(); }
StoreFuture<std::vector<PendingHostEventPublication>> HostEventStore::pending_host_event_publications(std::size_t) { return unsupported<std::vector<PendingHostEventPublication>>(); }
StoreFuture<std::vector<DurableHostEventRecord>> HostEventStore::materialize_host_event_publications(std::size_t) { return unsupported<std::vector<DurableHostEventRecord>>(); }
StoreFuture<DurableHostEventPage> HostEventStore::replay_host_events(DurableHostEventQuery) { return unsupported<DurableHostEventPage>(); }
StoreFuture<std::optional<std::uint64_t>> HostEventStore::host_event_fence(const DurableHostEventScope&, const std::vector<DurableHostEventClass>&) { return unsupported<std::optional<std::uint64_t>>(); }
StoreFuture<SessionRecord> ManagedSessionStore::create_session_idempotent(SessionRecord, const std::string&, const std::string&) { return unsupported<SessionRecord>(); }
StoreFuture<SessionRecord> ManagedSessionStore::create_session_idempotent_with_host_events(SessionRecord, const std::string&, const std::string&, std::vector<PendingHostEventPublication>) { return unsupported<SessionRecord>(); }
StoreFuture<std::optional<SessionRecord>> ManagedSessionStore::load_session_mutation_receipt(const std::string&, const std::string&, const std::string&) { return unsupported<std::optional<SessionRecord>>(); }
StoreFuture<SessionRecord> ManagedSessionStore::update_managed_session(UpdateManagedSession, const std::string&) { return unsupported<SessionRecord>(); }
StoreFuture<SessionRecord> ManagedSessionStore::update_managed_session_with_host_events(UpdateManagedSession, const std::string&, std::vector<PendingHostEventPublication>) { return unsupported<SessionRecord>(); }
StoreFuture<SessionRecord> ManagedSessionStore::acquire_session_deletion_fence(const core::SessionId&, std::uint64_t, const std::string&, const std::string&, const std::string&, const std::string&) { return unsupported<SessionRecord>(); }
StoreFuture<SessionRecord> ManagedSessionStore::tombstone_session(const core::SessionId&, const std::string&) { return unsupported<SessionRecord>(); }
StoreFuture<SessionRecord> ManagedSessionStore::tombstone_session_idempotent_with_host_events(const core::SessionId&, const std::string&, const std::string&, const std::string&, std::vector<PendingHostEventPublication>) { return unsupported<SessionRecord>(); }
StoreFuture<SessionContinuationFence> ManagedSessionStore::session_continuation_fence(const std::string&, const core::SessionId&) { return unsupported<SessionContinuationFence>(); }
StoreFuture<RunAdmissionReceipt> RunAdmissionStore::acquire_run_admission(AcquireRunAdmission) { return unsupported<RunAdmissionReceipt>(); }
StoreFuture<std::optional<RunAdmissionReceipt>> RunAdmissionStore::load_run_admission_receipt(const std::string&, const std::string&, const std::string&) { return unsupported<std::optional<RunAdmissionReceipt>>(); }
StoreFuture<RunAdmissionLease> RunAdmissionStore::heartbeat_run_admission(const RunAdmissionLease&, base::Timestamp) { return unsupported<RunAdmissionLease>(); }
StoreFuture<void> RunAdmissionStore::release_run_admission(const RunAdmissionLease&) { return unsupported<void>(); }
StoreFuture<RunRecord> RunAdmissionStore::update_run_status_fenced(const RunAdmissionLease&, DurableRunStatus, std::optional<std::string>) { return unsupported<RunRecord>(); }
StoreFuture<RunRecord> RunAdmissionStore::finalize_run_admission(const RunAdmissionLease&, RunTerminalProjection) { return unsupported<RunRecord>(); }
StoreFuture<std::optional<RunAdmissionLease>> RunAdmissionStore::load_run_admission(const ManagedSessionTarget&) { return unsupported<std::optional<RunAdmissionLease>>(); }
StoreFuture<std::vector<ManagedRunTarget>> RunAdmissionStore::reconcile_expired_run_admissions(const std::string&, base::Timestamp) { return unsupported<std::vector<ManagedRunTarget>>(); }
StoreFuture<DurableRunControlIntent> RunControlStore::admit_run_control(AdmitRunControl) { return unsupported<DurableRunControlIntent>(); }
StoreFuture<std::optional<DurableRunControlIntent>> RunControlStore::load_run_control_intent(const ManagedRunTarget&, const std::string&) { return unsupported<std::optional<DurableRunControlIntent>>(); }
StoreFuture<std::vector<DurableRunControlIntent>> RunControlStore::list_run_control_intents(const ManagedRunTarget&, const std::vector<DurableRunControlStatus>&, std::size_t) { return unsupported<std::vector<DurableRunControlIntent>>(); }
StoreFuture<DurableRunControlIntent> RunControlStore::advance_run_control_intent(const RunAdmissionLease&, const std::string&, std::optional<DurableRunControlStatus>, DurableRunControlStatus, base::Timestamp) { return unsupported<DurableRunControlIntent>(); }
StoreFuture<DurableRunControlIntent> RunControlStore::reconcile_run_control_intent(const ManagedRunTarget&, const std::string&, base::Timestamp) { return unsupported<DurableRunControlIntent>(); }
StoreFuture<std::optional<DurableControlReceipt>> RunControlStore::load_control_receipt(const ManagedRunTarget&, const std::string&) { return unsupported<std::optional<DurableControlReceipt>>(); }
StoreFuture<DurableControlReceipt> RunControlStore::reserve_control_receipt(DurableControlReceipt) { return unsupported<DurableControlReceipt>(); }
StoreFuture<DurableControlReceipt> RunControlStore::update_control_receipt_state(const std::string&, const std::string&) { return unsupported<DurableControlReceipt>(); }
StoreFuture<void> BackgroundSubagentStore::drain_background_subagent_operations() { return unsupported<void>(); }
StoreFuture<BackgroundSubagentRecord> BackgroundSubagentStore::record_background_subagent_acceptance(BackgroundSubagentRecord) { return unsupported<BackgroundSubagentRecord>(); }
StoreFuture<BackgroundSubagentRecord> BackgroundSubagentStore::update_background_subagent_execution(BackgroundSubagentRecord) { return unsupported<BackgroundSubagentRecord>(); }
StoreFuture<BackgroundSubagentRecord> BackgroundSubagentStore::heartbeat_background_subagent(const std::string&, const std::string&, std::uint64_t, base::Timestamp) { return unsupported<BackgroundSubagentRecord>(); }
StoreFuture<BackgroundSubagentArtifact> BackgroundSubagentStore::load_background_subagent_artifact(const std::string&) { return unsupported<BackgroundSubagentArtifact>(); }
StoreFuture<std::vector<BackgroundSubagentRecord>> BackgroundSubagentStore::expire_background_subagent_retention(const std::string&, base::Timestamp, std::size_t) { return unsupported<std::vector<BackgroundSubagentRecord>>(); }
StoreFuture<BackgroundSubagentRecord> BackgroundSubagentStore::record_background_subagent_terminal(BackgroundSubagentRecord) { return unsupported<BackgroundSubagentRecord>(); }
StoreFuture<BackgroundSubagentRecord> BackgroundSubagentStore::load_background_subagent(const std::string&) { return unsupported<BackgroundSubagentRecord>(); }
StoreFuture<std::vector<BackgroundSubagentRecord>> BackgroundSubagentStore::list_background_subagents(const std::string&, const std::optional<std::string>&, std::size_t) { return unsupported<std::vector<BackgroundSubagentRecord>>(); }
StoreFuture<std::vector<BackgroundSubagentRecord>> BackgroundSubagentStore::list_pending_background_subagents(const std::string&, const std::optional<std::string>&, std::size_t) { return unsupported<std::vector<BackgroundSubagentRecord>>(); }
StoreFuture<BackgroundSubagentRecord> BackgroundSubagentStore::claim_background_subagent_delivery(const std::string&, DurableBackgroundSubagentDeliveryClaim) { return unsupported<BackgroundSubagentRecord>(); }
StoreFuture<BackgroundSubagentRecord> BackgroundSubagentStore::acknowledge_background_subagent_delivery(const std::string&, const std::string&) { return unsupported<BackgroundSubagentRecord>(); }
StoreFuture<BackgroundSubagentRecord> BackgroundSubagentStore::release_background_subagent_delivery(const std::string&, const std::string&, std::optional<std::string>) { return unsupported<BackgroundSubagentRecord>(); }
StoreFuture<BackgroundSubagentContinuationReceipt> BackgroundSubagentStore::acquire_background_subagent_continuation(AcquireBackgroundSubagentContinuation) { return unsupported<BackgroundSubagentContinuationReceipt>(); }
StoreFuture<std::vector<BackgroundSubagentRecord>> BackgroundSubagentStore::reconcile_background_subagents(const std::string&, base::Timestamp) { return unsupported<std::vector<BackgroundSubagentRecord>>(); }
// clang-format on

StoreFuture<BackgroundSubagentRecord> BackgroundSubagentStore::commit_background_subagent_terminal(
    BackgroundSubagentTerminalCommit commit) {
  if (commit.artifact) co_return std::unexpected(SessionStoreError::unsupported());
  co_return co_await record_background_subagent_terminal(std::move(commit.record));
}

StoreFuture<std::optional<context::AgentCheckpoint>> CheckpointStore::latest_checkpoint(const core::SessionId& session_id,
                                                                                    const core::RunId& run_id) {
  auto checkpoints = co_await load_checkpoints(session_id, run_id);
  if (!checkpoints) co_return base::forward_error(std::move(checkpoints));
  if (checkpoints->empty()) co_return std::nullopt;
  co_return std::move(checkpoints->back());
}

StoreFuture<std::vector<stream::AgentStreamRecord>> StreamRecordStore::replay_stream_records_after(
    const core::SessionId& session_id, const core::RunId& run_id, std::optional<std::uint64_t> after_sequence) {
  auto records = co_await replay_stream_records(session_id, run_id);
  if (!records) co_return base::forward_error(std::move(records));
  if (after_sequence) {
    std::erase_if(*records, [after = *after_sequence](const auto& record) { return record.sequence <= after; });
  }
  co_return std::move(*records);
}

StoreFuture<PreparedContinuation> TraceStore::prepare_continuation(const core::SessionId& session_id,
                                                                     const core::RunId& run_id, bool waiting_hitl) {
  auto snapshot = co_await resume_snapshot(session_id, run_id);
  if (!snapshot) co_return base::forward_error(std::move(snapshot));
  auto prepared = waiting_hitl ? PreparedContinuation::waiting_hitl(std::move(*snapshot))
                               : PreparedContinuation::ordinary(std::move(*snapshot));
  if (!prepared) co_return std::unexpected(SessionStoreError::record_conflict(prepared.error().display()));
  co_return std::move(*prepared);
}

}  // namespace quorvantis::session
