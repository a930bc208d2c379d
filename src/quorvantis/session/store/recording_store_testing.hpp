#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Stores for tests of code that talks to a session store: one that provides only the operations
// every store must provide, logging each call and answering from the values the test sets, and one
// that provides the fenced checkpoint too. Each has the roles of a store written in Python; as a
// `WholeStore` it is a whole store whose other roles answer "unsupported".

#include <optional>
#include <string>
#include <vector>

#include "quorvantis/session/store/approval_store.hpp"
#include "quorvantis/session/store/checkpoint_store.hpp"
#include "quorvantis/session/store/evidence_store.hpp"
#include "quorvantis/session/store/hitl_claim_store.hpp"
#include "quorvantis/session/store/run_record_store.hpp"
#include "quorvantis/session/store/session_record_store.hpp"
#include "quorvantis/session/store/stream_record_store.hpp"
#include "quorvantis/session/store/trace_store.hpp"
#include "quorvantis/session/store/whole_store.hpp"

namespace quorvantis::session::test_support {

// A store that provides only the operations every store must provide; it logs each call and
// answers from the values the test sets.
class PlainStore : public SessionRecordStore,
                   public RunRecordStore,
                   public CheckpointStore,
                   public StreamRecordStore,
                   public ApprovalStore,
                   public EvidenceStore,
                   public HitlClaimStore,
                   public TraceStore {
 public:
  std::vector<std::string> calls;
  std::vector<context::AgentCheckpoint> checkpoints;
  std::vector<stream::AgentStreamRecord> records;
  std::optional<SessionResumeSnapshot> snapshot;
  std::optional<SessionStoreError> commit_error;

  StoreFuture<RunRecord> commit_run_evidence(RunEvidenceCommit) override { return logged<RunRecord>("commit_run_evidence"); }
  StoreFuture<void> commit_checkpoint(const core::SessionId&, context::AgentCheckpoint) override {
    calls.push_back("commit_checkpoint");
    if (commit_error) co_return std::unexpected(*commit_error);
    co_return StoreResult<void>{};
  }
  StoreFuture<void> claim_hitl_resume(HitlResumeClaim) override { return logged<void>("claim_hitl_resume"); }
  StoreFuture<void> mark_hitl_resume_started(const core::SessionId&, const core::RunId&, const std::string&) override {
    return logged<void>("mark_hitl_resume_started");
  }
  StoreFuture<void> release_hitl_resume_claim(const core::SessionId&, const core::RunId&, const std::string&) override {
    return logged<void>("release_hitl_resume_claim");
  }
  StoreFuture<std::vector<PendingStreamPublication>> pending_stream_publications(const core::SessionId&) override {
    return logged<std::vector<PendingStreamPublication>>("pending_stream_publications");
  }
  StoreFuture<void> acknowledge_stream_publication(const std::string&, StreamPublicationTarget) override {
    return logged<void>("acknowledge_stream_publication");
  }
  StoreFuture<void> save_session(SessionRecord) override { return logged<void>("save_session"); }
  StoreFuture<SessionRecord> load_session(const core::SessionId&) override { return logged<SessionRecord>("load_session"); }
  StoreFuture<std::vector<SessionRecord>> list_sessions(SessionFilter) override {
    return logged<std::vector<SessionRecord>>("list_sessions");
  }
  StoreFuture<SessionPage> list_session_page(SessionPageQuery) override { return logged<SessionPage>("list_session_page"); }
  StoreFuture<void> update_session_status(const core::SessionId&, SessionStatus) override {
    return logged<void>("update_session_status");
  }
  StoreFuture<void> save_context_state(const core::SessionId&, context::ResumableState) override {
    return logged<void>("save_context_state");
  }
  StoreFuture<void> save_environment_state(const core::SessionId&, EnvironmentStateRef) override {
    return logged<void>("save_environment_state");
  }
  StoreFuture<void> append_run(RunRecord) override { return logged<void>("append_run"); }
  StoreFuture<RunRecord> load_run(const core::SessionId&, const core::RunId&) override { return logged<RunRecord>("load_run"); }
  StoreFuture<std::vector<RunRecord>> list_runs(const core::SessionId&) override {
    return logged<std::vector<RunRecord>>("list_runs");
  }
  StoreFuture<std::vector<RunRecord>> list_recent_runs(const core::SessionId&, std::size_t) override {
    return logged<std::vector<RunRecord>>("list_recent_runs");
  }
  StoreFuture<RunPage> list_run_page(const core::SessionId&, const RunPageQuery&) override {
    return logged<RunPage>("list_run_page");
  }
  StoreFuture<void> update_run_status(const core::SessionId&, const core::RunId&, DurableRunStatus,
                                      std::optional<std::string>) override {
    return logged<void>("update_run_status");
  }
  StoreFuture<void> append_checkpoint(const core::SessionId&, context::AgentCheckpoint) override {
    return logged<void>("append_checkpoint");
  }
  StoreFuture<std::vector<context::AgentCheckpoint>> load_checkpoints(const core::SessionId&, const core::RunId&) override {
    calls.push_back("load_checkpoints");
    co_return checkpoints;
  }
  StoreFuture<void> append_stream_records(const core::SessionId&, const core::RunId&,
                                          std::vector<stream::AgentStreamRecord>) override {
    return logged<void>("append_stream_records");
  }
  StoreFuture<std::vector<stream::AgentStreamRecord>> replay_stream_records(const core::SessionId&,
                                                                           const core::RunId&) override {
    calls.push_back("replay_stream_records");
    co_return records;
  }
  StoreFuture<void> save_stream_cursor(const core::SessionId&, const core::RunId&, StreamCursorRef) override {
    return logged<void>("save_stream_cursor");
  }
  StoreFuture<void> append_approval(ApprovalRecord) override { return logged<void>("append_approval"); }
  StoreFuture<std::vector<ApprovalRecord>> load_approvals(const core::SessionId&, const core::RunId&) override {
    return logged<std::vector<ApprovalRecord>>("load_approvals");
  }
  StoreFuture<void> append_deferred_tool(DeferredToolRecord) override { return logged<void>("append_deferred_tool"); }
  StoreFuture<std::vector<DeferredToolRecord>> load_deferred_tools(const core::SessionId&, const core::RunId&) override {
    return logged<std::vector<DeferredToolRecord>>("load_deferred_tools");
  }
  StoreFuture<SessionResumeSnapshot> resume_snapshot(const core::SessionId&, const core::RunId&) override {
    calls.push_back("resume_snapshot");
    if (!snapshot) co_return std::unexpected(SessionStoreError::not_found("run r"));
    co_return *snapshot;
  }
  StoreFuture<CompactRunTrace> compact_run_trace(const core::SessionId&, const core::RunId&) override {
    return logged<CompactRunTrace>("compact_run_trace");
  }
  StoreFuture<CompactSessionTrace> compact_session_trace(const core::SessionId&) override {
    return logged<CompactSessionTrace>("compact_session_trace");
  }

 private:
  template <class T>
  StoreFuture<T> logged(std::string name) {
    calls.push_back(std::move(name));
    co_return std::unexpected(SessionStoreError::failed("not scripted"));
  }
};

// A store whose fenced checkpoint is provided too.
class FencedStore : public PlainStore {
 public:
  StoreFuture<void> commit_checkpoint_fenced(const RunAdmissionLease&, context::AgentCheckpoint) override {
    calls.push_back("commit_checkpoint_fenced");
    co_return StoreResult<void>{};
  }
};

}  // namespace quorvantis::session::test_support
