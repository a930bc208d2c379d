#pragma once
// A session store written in Python: each operation the adapter serves calls one method of the
// store object with positional arguments (a coroutine runs on the loop captured at construction)
// and reads what it returned into the interface's result. It has the roles a Python store has
// (sessions, runs, checkpoints, stream records, approvals and deferred tools, evidence, HITL claims,
// traces). The operations of those roles it does not serve keep the roles' defaults:
// `latest_checkpoint` and `prepare_continuation` work through this adapter's `load_checkpoints`
// and `resume_snapshot`; the fenced forms answer "unsupported" without calling Python. The runtime
// takes it as a `session::WholeStore`, where the roles it lacks (managed sessions, admission, run
// control, host events, background subagents) answer "unsupported" too.

#include <string_view>

#include "quorvantis/python/object_adapter.hpp"
#include "quorvantis/session/store/approval_store.hpp"
#include "quorvantis/session/store/checkpoint_store.hpp"
#include "quorvantis/session/store/evidence_store.hpp"
#include "quorvantis/session/store/hitl_claim_store.hpp"
#include "quorvantis/session/store/run_record_store.hpp"
#include "quorvantis/session/store/session_record_store.hpp"
#include "quorvantis/session/store/stream_record_store.hpp"
#include "quorvantis/session/store/trace_store.hpp"

namespace quorvantis::python::store {

// The store error of an exception the store method raised: not found when its display text holds
// "not found", "unknown session" or "unknown run" in any case (the text as detail), else failed
// "{operation} failed: {text}". Lock held.
session::SessionStoreError py_err_to_store_error(std::string_view operation, PyObject* exception);
// The adapter's own failures after the call (reading the result, `_jsonify`, the conversion) are
// always failed "{operation} failed: {text}", whatever their text says: a result that does not read
// must not pass for an absent record. Lock held.
session::SessionStoreError py_err_to_store_failure(std::string_view operation, PyObject* exception);

// The package module whose `_jsonify` prepares what the store's methods return.
inline constexpr const char* kStorePackage = "quorvantis.store";

class PythonSessionStore : public session::SessionRecordStore,
                           public session::RunRecordStore,
                           public session::CheckpointStore,
                           public session::StreamRecordStore,
                           public session::ApprovalStore,
                           public session::EvidenceStore,
                           public session::HitlClaimStore,
                           public session::TraceStore {
 public:
  template <class T>
  using Future = session::StoreFuture<T>;

  // The lock must be held for `module`.
  PythonSessionStore(ModuleRef module, GilSafeRef store, GilSafeRef event_loop)
      : target_(std::move(module), std::move(store), std::move(event_loop)) {}

  // ---- Sessions ----
  Future<void> save_session(session::SessionRecord record) override;
  Future<session::SessionRecord> load_session(const core::SessionId& session_id) override;
  Future<std::vector<session::SessionRecord>> list_sessions(session::SessionFilter filter) override;
  Future<session::SessionPage> list_session_page(session::SessionPageQuery query) override;
  Future<void> update_session_status(const core::SessionId& session_id, session::SessionStatus status) override;
  Future<void> save_context_state(const core::SessionId& session_id, context::ResumableState state) override;
  Future<void> save_environment_state(const core::SessionId& session_id,
                                      session::EnvironmentStateRef environment_state) override;
  // ---- Runs ----
  Future<void> append_run(session::RunRecord record) override;
  Future<session::RunRecord> load_run(const core::SessionId& session_id, const core::RunId& run_id) override;
  Future<std::vector<session::RunRecord>> list_runs(const core::SessionId& session_id) override;
  Future<std::vector<session::RunRecord>> list_recent_runs(const core::SessionId& session_id,
                                                           std::size_t limit) override;
  Future<session::RunPage> list_run_page(const core::SessionId& session_id,
                                         const session::RunPageQuery& query) override;
  Future<void> update_run_status(const core::SessionId& session_id, const core::RunId& run_id,
                                 session::DurableRunStatus status, std::optional<std::string> output_preview) override;
  // ---- Checkpoints ----
  Future<void> commit_checkpoint(const core::SessionId& session_id, context::AgentCheckpoint checkpoint) override;
  Future<void> append_checkpoint(const core::SessionId& session_id, context::AgentCheckpoint checkpoint) override;
  Future<std::vector<context::AgentCheckpoint>> load_checkpoints(const core::SessionId& session_id,
                                                                 const core::RunId& run_id) override;
  // ---- Stream records ----
  Future<void> append_stream_records(const core::SessionId& session_id, const core::RunId& run_id,
                                     std::vector<stream::AgentStreamRecord> records) override;
  Future<std::vector<stream::AgentStreamRecord>> replay_stream_records(const core::SessionId& session_id,
                                                                       const core::RunId& run_id) override;
  Future<std::vector<stream::AgentStreamRecord>> replay_stream_records_after(
      const core::SessionId& session_id, const core::RunId& run_id,
      std::optional<std::uint64_t> after_sequence) override;
  Future<void> save_stream_cursor(const core::SessionId& session_id, const core::RunId& run_id,
                                  session::StreamCursorRef cursor) override;
  // ---- Approvals and deferred tools ----
  Future<void> append_approval(session::ApprovalRecord record) override;
  Future<std::vector<session::ApprovalRecord>> load_approvals(const core::SessionId& session_id,
                                                              const core::RunId& run_id) override;
  Future<void> append_deferred_tool(session::DeferredToolRecord record) override;
  Future<std::vector<session::DeferredToolRecord>> load_deferred_tools(const core::SessionId& session_id,
                                                                       const core::RunId& run_id) override;
  // ---- Evidence and its stream publications ----
  Future<session::RunRecord> commit_run_evidence(session::RunEvidenceCommit commit) override;
  Future<std::vector<session::PendingStreamPublication>> pending_stream_publications(
      const core::SessionId& session_id) override;
  Future<void> acknowledge_stream_publication(const std::string& publication_id,
                                              session::StreamPublicationTarget target) override;
  // ---- HITL resume claims ----
  Future<void> claim_hitl_resume(session::HitlResumeClaim claim) override;
  Future<void> mark_hitl_resume_started(const core::SessionId& session_id, const core::RunId& run_id,
                                        const std::string& claim_id) override;
  Future<void> release_hitl_resume_claim(const core::SessionId& session_id, const core::RunId& run_id,
                                         const std::string& claim_id) override;
  // ---- Resume snapshots and traces ----
  Future<session::SessionResumeSnapshot> resume_snapshot(const core::SessionId& session_id,
                                                         const core::RunId& run_id) override;
  Future<session::CompactRunTrace> compact_run_trace(const core::SessionId& session_id,
                                                     const core::RunId& run_id) override;
  Future<session::CompactSessionTrace> compact_session_trace(const core::SessionId& session_id) override;

  // Runs of the call bridge with this adapter's error mapping; `method` names the errors too.
  Future<void> call_unit(const char* method, callbacks::ArgumentsBuilder arguments) const;
  template <class T>
  Future<T> call_json(const char* method, callbacks::ArgumentsBuilder arguments) const;

  // The store object and the loop, for the collector of the Python object that solely owns this
  // adapter (the store object may refer back to it).
  int traverse(visitproc visit, void* arg) const { return target_.traverse(visit, arg); }
  void clear() { target_.clear(); }

 private:
  adapter::PythonObject target_;
};

template <class T>
session::StoreFuture<T> PythonSessionStore::call_json(const char* method, callbacks::ArgumentsBuilder arguments) const {
  co_return co_await adapter::call_json<T>(target_, method, method, std::move(arguments), kStorePackage,
                                           &py_err_to_store_error, &py_err_to_store_failure);
}

}  // namespace quorvantis::python::store
