// The rows a Python store does not serve yet answer as the interface's defaults do.
#include "quorvantis/python/store/python_session_store.hpp"

namespace quorvantis::python::store {

namespace {

template <class T>
session::StoreFuture<T> not_yet_served() {
  co_return std::unexpected(session::SessionStoreError::unsupported());
}

}  // namespace

// clang-format off
PythonSessionStore::Future<session::RunRecord> PythonSessionStore::commit_run_evidence(session::RunEvidenceCommit) { return not_yet_served<session::RunRecord>(); }
PythonSessionStore::Future<void> PythonSessionStore::commit_checkpoint(const core::SessionId&, context::AgentCheckpoint) { return not_yet_served<void>(); }
PythonSessionStore::Future<void> PythonSessionStore::claim_hitl_resume(session::HitlResumeClaim) { return not_yet_served<void>(); }
PythonSessionStore::Future<void> PythonSessionStore::mark_hitl_resume_started(const core::SessionId&, const core::RunId&, const std::string&) { return not_yet_served<void>(); }
PythonSessionStore::Future<void> PythonSessionStore::release_hitl_resume_claim(const core::SessionId&, const core::RunId&, const std::string&) { return not_yet_served<void>(); }
PythonSessionStore::Future<std::vector<session::PendingStreamPublication>> PythonSessionStore::pending_stream_publications(const core::SessionId&) { return not_yet_served<std::vector<session::PendingStreamPublication>>(); }
PythonSessionStore::Future<void> PythonSessionStore::acknowledge_stream_publication(const std::string&, session::StreamPublicationTarget) { return not_yet_served<void>(); }
PythonSessionStore::Future<void> PythonSessionStore::save_context_state(const core::SessionId&, context::ResumableState) { return not_yet_served<void>(); }
PythonSessionStore::Future<void> PythonSessionStore::save_environment_state(const core::SessionId&, session::EnvironmentStateRef) { return not_yet_served<void>(); }
PythonSessionStore::Future<void> PythonSessionStore::append_checkpoint(const core::SessionId&, context::AgentCheckpoint) { return not_yet_served<void>(); }
PythonSessionStore::Future<std::vector<context::AgentCheckpoint>> PythonSessionStore::load_checkpoints(const core::SessionId&, const core::RunId&) { return not_yet_served<std::vector<context::AgentCheckpoint>>(); }
PythonSessionStore::Future<void> PythonSessionStore::append_stream_records(const core::SessionId&, const core::RunId&, std::vector<stream::AgentStreamRecord>) { return not_yet_served<void>(); }
PythonSessionStore::Future<std::vector<stream::AgentStreamRecord>> PythonSessionStore::replay_stream_records(const core::SessionId&, const core::RunId&) { return not_yet_served<std::vector<stream::AgentStreamRecord>>(); }
PythonSessionStore::Future<std::vector<stream::AgentStreamRecord>> PythonSessionStore::replay_stream_records_after(const core::SessionId&, const core::RunId&, std::optional<std::uint64_t>) { return not_yet_served<std::vector<stream::AgentStreamRecord>>(); }
PythonSessionStore::Future<void> PythonSessionStore::save_stream_cursor(const core::SessionId&, const core::RunId&, session::StreamCursorRef) { return not_yet_served<void>(); }
PythonSessionStore::Future<void> PythonSessionStore::append_approval(session::ApprovalRecord) { return not_yet_served<void>(); }
PythonSessionStore::Future<std::vector<session::ApprovalRecord>> PythonSessionStore::load_approvals(const core::SessionId&, const core::RunId&) { return not_yet_served<std::vector<session::ApprovalRecord>>(); }
PythonSessionStore::Future<void> PythonSessionStore::append_deferred_tool(session::DeferredToolRecord) { return not_yet_served<void>(); }
PythonSessionStore::Future<std::vector<session::DeferredToolRecord>> PythonSessionStore::load_deferred_tools(const core::SessionId&, const core::RunId&) { return not_yet_served<std::vector<session::DeferredToolRecord>>(); }
PythonSessionStore::Future<session::SessionResumeSnapshot> PythonSessionStore::resume_snapshot(const core::SessionId&, const core::RunId&) { return not_yet_served<session::SessionResumeSnapshot>(); }
PythonSessionStore::Future<session::CompactRunTrace> PythonSessionStore::compact_run_trace(const core::SessionId&, const core::RunId&) { return not_yet_served<session::CompactRunTrace>(); }
PythonSessionStore::Future<session::CompactSessionTrace> PythonSessionStore::compact_session_trace(const core::SessionId&) { return not_yet_served<session::CompactSessionTrace>(); }
// clang-format on

}  // namespace quorvantis::python::store
