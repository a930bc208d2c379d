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

// clang-format off
StoreFuture<RunRecord> EvidenceStore::commit_run_evidence_fenced(const RunAdmissionLease&, RunEvidenceCommit) { return unsupported_operation<RunRecord>(); }
StoreFuture<RunRecord> EvidenceStore::commit_run_completion(RunCompletion) { return unsupported_operation<RunRecord>(); }
StoreFuture<void> EvidenceStore::ensure_session(SessionEnsure) { return unsupported_operation<void>(); }
StoreFuture<void> EvidenceStore::append_replay_events_fenced(const RunAdmissionLease&, std::vector<stream::ReplayEvent>) { return unsupported_operation<void>(); }
StoreFuture<void> CheckpointStore::commit_checkpoint_fenced(const RunAdmissionLease&, context::AgentCheckpoint) { return unsupported_operation<void>(); }
StoreFuture<void> HitlClaimStore::start_hitl_resume_effect(const RunAdmissionLease&, const core::RunId&, const std::string&) { return unsupported_operation<void>(); }
StoreFuture<HitlResumeAbortOutcome> HitlClaimStore::abort_admitted_hitl_resume(const RunAdmissionLease&, const core::RunId&, const std::string&, const std::string&) { return unsupported_operation<HitlResumeAbortOutcome>(); }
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
