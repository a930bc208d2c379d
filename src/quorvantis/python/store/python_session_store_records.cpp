// The Python store adapter's rows for evidence, checkpoints, resume claims, publications, stream
// records, approvals, deferred tools, saved state and traces.
#include <utility>

#include "quorvantis/python/store/python_session_store.hpp"

namespace quorvantis::python::store {

namespace {

Ref store_record_id_py(const auto& id) { return new_str(id.str()); }

// The ids of a run as the first two arguments, then `rest`.
template <class... Rest>
Ref store_run_arguments(const core::SessionId& session_id, const core::RunId& run_id, const Rest&... rest) {
  return adapter::pack(store_record_id_py(session_id), store_record_id_py(run_id), rest...);
}

}  // namespace

PythonSessionStore::Future<session::RunRecord> PythonSessionStore::commit_run_evidence(
    session::RunEvidenceCommit commit) {
  return call_json<session::RunRecord>(
      "commit_run_evidence", [commit = std::move(commit)] { return adapter::pack(conversion::serialize_to_py(commit)); });
}

PythonSessionStore::Future<void> PythonSessionStore::commit_checkpoint(const core::SessionId& session_id,
                                                                       context::AgentCheckpoint checkpoint) {
  return call_unit("commit_checkpoint", [id = session_id, checkpoint = std::move(checkpoint)] {
    return adapter::pack(store_record_id_py(id), conversion::serialize_to_py(checkpoint));
  });
}

PythonSessionStore::Future<void> PythonSessionStore::claim_hitl_resume(session::HitlResumeClaim claim) {
  return call_unit("claim_hitl_resume",
                   [claim = std::move(claim)] { return adapter::pack(conversion::serialize_to_py(claim)); });
}

PythonSessionStore::Future<void> PythonSessionStore::mark_hitl_resume_started(const core::SessionId& session_id,
                                                                              const core::RunId& run_id,
                                                                              const std::string& claim_id) {
  return call_unit("mark_hitl_resume_started", [id = session_id, run = run_id, claim = claim_id] {
    return store_run_arguments(id, run, new_str(claim));
  });
}

PythonSessionStore::Future<void> PythonSessionStore::release_hitl_resume_claim(const core::SessionId& session_id,
                                                                               const core::RunId& run_id,
                                                                               const std::string& claim_id) {
  return call_unit("release_hitl_resume_claim", [id = session_id, run = run_id, claim = claim_id] {
    return store_run_arguments(id, run, new_str(claim));
  });
}

PythonSessionStore::Future<std::vector<session::PendingStreamPublication>>
PythonSessionStore::pending_stream_publications(const core::SessionId& session_id) {
  return call_json<std::vector<session::PendingStreamPublication>>(
      "pending_stream_publications", [id = session_id] { return adapter::pack(store_record_id_py(id)); });
}

PythonSessionStore::Future<void> PythonSessionStore::acknowledge_stream_publication(
    const std::string& publication_id, session::StreamPublicationTarget target) {
  return call_unit("acknowledge_stream_publication", [publication = publication_id, target] {
    return adapter::pack(new_str(publication), conversion::serialize_to_py(target));
  });
}

PythonSessionStore::Future<void> PythonSessionStore::save_context_state(const core::SessionId& session_id,
                                                                        context::ResumableState state) {
  return call_unit("save_context_state", [id = session_id, state = std::move(state)] {
    return adapter::pack(store_record_id_py(id), conversion::serialize_to_py(state));
  });
}

PythonSessionStore::Future<void> PythonSessionStore::save_environment_state(
    const core::SessionId& session_id, session::EnvironmentStateRef environment_state) {
  return call_unit("save_environment_state", [id = session_id, state = std::move(environment_state)] {
    return adapter::pack(store_record_id_py(id), conversion::serialize_to_py(state));
  });
}

PythonSessionStore::Future<void> PythonSessionStore::append_checkpoint(const core::SessionId& session_id,
                                                                       context::AgentCheckpoint checkpoint) {
  return call_unit("append_checkpoint", [id = session_id, checkpoint = std::move(checkpoint)] {
    return adapter::pack(store_record_id_py(id), conversion::serialize_to_py(checkpoint));
  });
}

PythonSessionStore::Future<std::vector<context::AgentCheckpoint>> PythonSessionStore::load_checkpoints(
    const core::SessionId& session_id, const core::RunId& run_id) {
  return call_json<std::vector<context::AgentCheckpoint>>(
      "load_checkpoints", [id = session_id, run = run_id] { return store_run_arguments(id, run); });
}

PythonSessionStore::Future<void> PythonSessionStore::append_stream_records(
    const core::SessionId& session_id, const core::RunId& run_id, std::vector<stream::AgentStreamRecord> records) {
  return call_unit("append_stream_records", [id = session_id, run = run_id, records = std::move(records)] {
    return store_run_arguments(id, run, conversion::serialize_to_py(records));
  });
}

PythonSessionStore::Future<std::vector<stream::AgentStreamRecord>> PythonSessionStore::replay_stream_records(
    const core::SessionId& session_id, const core::RunId& run_id) {
  return call_json<std::vector<stream::AgentStreamRecord>>(
      "replay_stream_records", [id = session_id, run = run_id] { return store_run_arguments(id, run); });
}

PythonSessionStore::Future<std::vector<stream::AgentStreamRecord>> PythonSessionStore::replay_stream_records_after(
    const core::SessionId& session_id, const core::RunId& run_id, std::optional<std::uint64_t> after_sequence) {
  // The same Python method as the two-argument form, told apart by its third argument. The bound is
  // the store's to apply: what it answers is the answer.
  return call_json<std::vector<stream::AgentStreamRecord>>(
      "replay_stream_records", [id = session_id, run = run_id, after_sequence] {
        return store_run_arguments(id, run, conversion::serialize_to_py(after_sequence));
      });
}

PythonSessionStore::Future<void> PythonSessionStore::save_stream_cursor(const core::SessionId& session_id,
                                                                        const core::RunId& run_id,
                                                                        session::StreamCursorRef cursor) {
  return call_unit("save_stream_cursor", [id = session_id, run = run_id, cursor = std::move(cursor)] {
    return store_run_arguments(id, run, conversion::serialize_to_py(cursor));
  });
}

PythonSessionStore::Future<void> PythonSessionStore::append_approval(session::ApprovalRecord record) {
  return call_unit("append_approval",
                   [record = std::move(record)] { return adapter::pack(conversion::serialize_to_py(record)); });
}

PythonSessionStore::Future<std::vector<session::ApprovalRecord>> PythonSessionStore::load_approvals(
    const core::SessionId& session_id, const core::RunId& run_id) {
  return call_json<std::vector<session::ApprovalRecord>>(
      "load_approvals", [id = session_id, run = run_id] { return store_run_arguments(id, run); });
}

PythonSessionStore::Future<void> PythonSessionStore::append_deferred_tool(session::DeferredToolRecord record) {
  return call_unit("append_deferred_tool",
                   [record = std::move(record)] { return adapter::pack(conversion::serialize_to_py(record)); });
}

PythonSessionStore::Future<std::vector<session::DeferredToolRecord>> PythonSessionStore::load_deferred_tools(
    const core::SessionId& session_id, const core::RunId& run_id) {
  return call_json<std::vector<session::DeferredToolRecord>>(
      "load_deferred_tools", [id = session_id, run = run_id] { return store_run_arguments(id, run); });
}

PythonSessionStore::Future<session::SessionResumeSnapshot> PythonSessionStore::resume_snapshot(
    const core::SessionId& session_id, const core::RunId& run_id) {
  return call_json<session::SessionResumeSnapshot>(
      "resume_snapshot", [id = session_id, run = run_id] { return store_run_arguments(id, run); });
}

PythonSessionStore::Future<session::CompactRunTrace> PythonSessionStore::compact_run_trace(
    const core::SessionId& session_id, const core::RunId& run_id) {
  return call_json<session::CompactRunTrace>("compact_run_trace",
                                             [id = session_id, run = run_id] { return store_run_arguments(id, run); });
}

PythonSessionStore::Future<session::CompactSessionTrace> PythonSessionStore::compact_session_trace(
    const core::SessionId& session_id) {
  return call_json<session::CompactSessionTrace>(
      "compact_session_trace", [id = session_id] { return adapter::pack(store_record_id_py(id)); });
}

}  // namespace quorvantis::python::store
