#include "quorvantis/agent/durable/recorder.hpp"

#include <algorithm>
#include <utility>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/hitl_records.hpp"
#include "quorvantis/agent/durable/publication_flush.hpp"
#include "quorvantis/agent/durable/run_evidence.hpp"
#include "quorvantis/agent/live/run_outcome.hpp"
#include "quorvantis/agent/session/environment_state.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/context/state_export.hpp"
#include "quorvantis/runtime/conventions/stream_push.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/store/checkpoint_store.hpp"
#include "quorvantis/session/store/evidence_store.hpp"
#include "quorvantis/session/store/executor.hpp"
#include "quorvantis/session/store/run_record_store.hpp"
#include "quorvantis/session/store/store.hpp"

namespace quorvantis::agent::durable {

namespace {

using Finalized = std::expected<void, AgentDurabilityError>;

inline constexpr std::string_view kLiveStreamErrorKey = "live_stream_error";
inline constexpr std::string_view kLiveStreamErrorCodeKey = "live_stream_error_code";

// The code the run's metadata reports: an agent error's own kind, so a cancelled agent error reads
// "cancelled" there while its terminal code reads "agent_cancelled".
std::string live_stream_error_code(const AgentStreamError& error, const session::RunTerminalError& terminal) {
  if (const auto* agent_error = error.agent_error()) return std::string(runtime::agent_error_kind(*agent_error));
  return terminal.code;
}

bool has_run_cancelled(const runtime::StreamRecords& records) {
  return std::ranges::any_of(records, [](const stream::AgentStreamRecord& record) {
    return std::holds_alternative<stream::RunCancelledEvent>(record.event);
  });
}

}  // namespace

RunRecorder::RunRecorder(std::string session_id, std::optional<session::RunAdmissionLease> admission,
                         const std::shared_ptr<session::SessionStore>& store,
                         std::shared_ptr<const stream::DisplayMessageProjector> projector,
                         std::shared_ptr<stream::StreamArchive> stream_archive,
                         std::shared_ptr<stream::ReplayEventLog> replay_event_log)
    : session_id(std::move(session_id)),
      admission(std::move(admission)),
      run_records(store),
      checkpoints(store),
      evidence(store),
      admissions(store),
      projector(std::move(projector)),
      stream_archive(std::move(stream_archive)),
      replay_event_log(std::move(replay_event_log)) {}

void RunRecorder::take_run(AgentSession& session, AgentStreamCompletion& completion,
                           const std::vector<model::ToolReturnPart>& pending_before) const {
  if (auto& live = completion.live_result) {
    session.take_run(std::move(live->context), live->stream_result.result);
    return;
  }
  take_failed_run(session, completion, pending_before);
}

boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> RunRecorder::record(
    const AgentSession& session, AgentStreamCompletion completion, const runtime::AgentInput& input,
    std::optional<core::RunId> restore_from_run_id, std::optional<session::RelatedRunUpdate> related_run_update) const {
  if (completion.live_result) {
    auto stream_result = into_stream_result(std::move(*completion.live_result));
    auto recording =
        record_result(session, input, stream_result, std::move(restore_from_run_id), std::move(related_run_update));
    if (auto recorded = co_await std::move(recording); !recorded)
      co_return std::unexpected(AgentDurabilityError::agent(std::move(recorded.error())));
    co_return std::move(stream_result);
  }
  auto recording =
      record_failure(session, input, completion, std::move(restore_from_run_id), std::move(related_run_update));
  if (auto recorded = co_await std::move(recording); !recorded) co_return base::forward_error(std::move(recorded));
  co_return std::unexpected(AgentDurabilityError::stream(stream_error_of(completion)));
}

void RunRecorder::take_failed_run(AgentSession& session, const AgentStreamCompletion& completion,
                                  const std::vector<model::ToolReturnPart>& pending_before) const {
  auto context = context::from_state(completion.final_state);
  bind_durable_identity(context.metadata, session_id);
  // A failed run never loses the answers that were pending before it.
  if (context.pending_tool_returns.empty()) context.pending_tool_returns = pending_before;
  session.replace_context(std::move(context));
}

boost::asio::awaitable<std::expected<void, AgentDurabilityError>> RunRecorder::record_failure(
    const AgentSession& session, const runtime::AgentInput& input, const AgentStreamCompletion& completion,
    std::optional<core::RunId> restore_from_run_id, std::optional<session::RelatedRunUpdate> related_run_update) const {
  using Result = std::expected<void, AgentDurabilityError>;
  const auto& recorder = *this;
  const auto& final_state = completion.final_state;
  if (!final_state.run_id) co_return Result{};
  const auto& run_id = *final_state.run_id;
  const auto conversation_id = final_state.conversation_id.value_or(core::ConversationId::generate());
  const auto error = stream_error_of(completion);
  const bool cancelled = is_cancellation(error);
  const auto status = cancelled ? core::RunLifecycle::cancelled : core::RunLifecycle::failed;
  auto terminal = terminal_error_from_stream(error);

  auto records = completion.records;
  if (cancelled && !has_run_cancelled(records)) {
    const auto sequence = records.empty() ? std::uint64_t{0} : base::saturating_add(records.back().sequence, 1);
    records.push_back(stream::AgentStreamRecord{
        .sequence = sequence,
        .source = {},
        .event = stream::RunCancelledEvent{.run_id = run_id.str(), .reason = live_stream_cancellation_reason(error)}});
  }

  auto loaded = co_await completion_run_record(recorder, run_id, conversation_id);
  if (!loaded) co_return std::unexpected(AgentDurabilityError::store(std::move(loaded.error())));
  auto record = std::move(*loaded);
  const auto& context = session.context();
  record.input = input_parts_from_agent_input(input);
  record.status = session::from_lifecycle(status);
  if (completion.error) {
    record.metadata.insert_or_assign(std::string(kLiveStreamErrorKey), terminal.message);
    record.metadata.insert_or_assign(std::string(kLiveStreamErrorCodeKey), live_stream_error_code(error, terminal));
  }
  record.terminal_error = std::move(terminal);
  record.structured_output = base::Json();
  record.trace_context = context.trace_snapshot;
  record.parent_run_id = final_state.parent_run_id;
  record.parent_task_id = final_state.parent_task_id;
  record.restore_from_run_id = std::move(restore_from_run_id);

  auto environment_state = co_await agent::export_environment_state(session);
  if (!environment_state) {
    co_return std::unexpected(
        AgentDurabilityError::agent(runtime::AgentError::capability(environment_state.error().display())));
  }
  if (*environment_state) record.environment_state = environment_state_ref(run_id, **environment_state);

  auto evidence = co_await project_stream_evidence(recorder, context, run_id.str(), records, status);
  auto context_state = session.export_full_state();
  bind_durable_identity(context_state.metadata, recorder.session_id, run_id.str());
  auto hitl = pending_hitl_records_from_context(recorder.session_id, context, run_id.str());

  auto commit = assemble_run_evidence(recorder, std::move(record), std::move(context_state), *environment_state,
                                      records, std::move(evidence), std::move(hitl), std::move(related_run_update));

  auto checkpoints = co_await load_existing_checkpoints(recorder, run_id);
  if (!checkpoints) co_return std::unexpected(AgentDurabilityError::store(std::move(checkpoints.error())));
  commit.checkpoints = std::move(*checkpoints);

  auto committed = co_await this->commit(std::move(commit));
  if (!committed) co_return std::unexpected(AgentDurabilityError::store(std::move(committed.error())));
  // What could not be delivered stays pending for the next flush; the run is recorded regardless.
  (void)co_await flush_publications();
  co_return Result{};
}

session::StoreFuture<session::RunRecord> RunRecorder::commit(session::RunEvidenceCommit evidence_commit) const {
  if (admission) return evidence->commit_run_evidence_fenced(*admission, std::move(evidence_commit));
  return evidence->commit_run_evidence(std::move(evidence_commit));
}

boost::asio::awaitable<std::expected<void, runtime::AgentError>> RunRecorder::record_result(
    const AgentSession& session, const runtime::AgentInput& input, const AgentStreamResult& stream_result,
    std::optional<core::RunId> restore_from_run_id, std::optional<session::RelatedRunUpdate> related_run_update) const {
  using session::StoreResult;
  using Result = std::expected<void, runtime::AgentError>;
  const auto& recorder = *this;
  const auto& result = stream_result.result;
  const auto& run_state = result.state;
  const auto& run_id = run_state.run_id;
  const auto& context = session.context();
  // What the run writes into its record; every other field keeps what the store holds.
  auto write_run_fields = [input = input_parts_from_agent_input(input), status = session::from_lifecycle(run_state.status),
                           output = result.output.empty() ? std::nullopt : std::optional(result.output),
                           structured = result.structured_output.value_or(base::Json()),
                           trace = context.trace_snapshot, restore = std::move(restore_from_run_id),
                           parent_run_id = run_state.parent_run_id, parent_task_id = run_state.parent_task_id,
                           run_step = run_state.run_step](session::RunRecord& record) mutable {
    record.input = std::move(input);
    record.status = status;
    record.output_preview = std::move(output);
    record.structured_output = std::move(structured);
    record.trace_context = std::move(trace);
    if (restore) record.restore_from_run_id = std::move(restore);
    record.parent_run_id = std::move(parent_run_id);
    record.parent_task_id = std::move(parent_task_id);
    record.metadata.insert_or_assign("run_step", run_step);
  };

  // A store that reads on its commit's trip gets the record, the checkpoints and the commit asked
  // in one operation, in the same order; what needs no store (the environment export, the
  // projection) comes first. An export that fails is reported after the record's read, as when it
  // follows it.
  if (recorder.evidence->offers_run_completion()) {
    auto environment_state = co_await agent::export_environment_state(session);
    if (!environment_state) {
      auto loaded = co_await completion_run_record(recorder, run_id, run_state.conversation_id);
      if (!loaded) co_return std::unexpected(agent_error_from_session_store(loaded.error()));
      co_return std::unexpected(runtime::AgentError::capability(environment_state.error().display()));
    }
    std::optional<session::EnvironmentStateRef> environment_ref;
    if (*environment_state) environment_ref = environment_state_ref(run_id, **environment_state);
    auto evidence = co_await project_stream_evidence(recorder, context, run_id.str(), stream_result.records,
                                                     run_state.status);
    auto hitl = pending_hitl_records(recorder.session_id, context, run_state);
    auto context_state = session.export_full_state();
    bind_durable_identity(context_state.metadata, recorder.session_id, run_id.str());
    const core::SessionId session_id(recorder.session_id);
    // The run record is the store's, read on the commit's trip: this one only names the run.
    auto commit = assemble_run_evidence(recorder, session::RunRecord::create(session_id, run_id, run_state.conversation_id),
                                        std::move(context_state), *environment_state, stream_result.records,
                                        std::move(evidence), std::move(hitl), std::move(related_run_update));
    // The flush's read of the pending publications follows the commit on its trip.
    PendingRead read;
    session::RunCompletion completion{
        .session_id = session_id,
        .run_id = run_id,
        .lease = recorder.admission,
        .commit_of_run = [commit = std::move(commit), write_run_fields = std::move(write_run_fields),
                          environment_ref = std::move(environment_ref), session_id, run_id,
                          conversation_id = run_state.conversation_id](
                             StoreResult<session::RunRecord> loaded) mutable -> StoreResult<session::RunEvidenceCommit> {
          auto record = completion_run_record_of(std::move(loaded), session_id, run_id, conversation_id);
          if (!record) return base::forward_error(std::move(record));
          write_run_fields(*record);
          if (environment_ref) record->environment_state = std::move(*environment_ref);
          commit.run = std::move(*record);
          return std::move(commit);
        },
        .checkpoints_of = existing_checkpoints_of,
        .pending_publications = read.sink()};
    auto committed = co_await recorder.evidence->commit_run_completion(std::move(completion));
    if (!committed) co_return std::unexpected(agent_error_from_session_store(committed.error()));
    (void)co_await flush_read(std::move(read));
    co_return Result{};
  }

  auto loaded = co_await completion_run_record(recorder, run_id, run_state.conversation_id);
  if (!loaded) co_return std::unexpected(agent_error_from_session_store(loaded.error()));
  auto record = std::move(*loaded);
  write_run_fields(record);

  auto environment_state = co_await agent::export_environment_state(session);
  if (!environment_state) co_return std::unexpected(runtime::AgentError::capability(environment_state.error().display()));
  if (*environment_state) record.environment_state = environment_state_ref(run_id, **environment_state);

  auto evidence = co_await project_stream_evidence(recorder, context, run_id.str(), stream_result.records,
                                                   run_state.status);
  auto hitl = pending_hitl_records(recorder.session_id, context, run_state);
  auto context_state = session.export_full_state();
  bind_durable_identity(context_state.metadata, recorder.session_id, run_id.str());

  auto checkpoints = co_await load_existing_checkpoints(recorder, run_id);
  if (!checkpoints) co_return std::unexpected(agent_error_from_session_store(checkpoints.error()));

  auto commit = assemble_run_evidence(recorder, std::move(record), std::move(context_state), *environment_state,
                                      stream_result.records, std::move(evidence), std::move(hitl),
                                      std::move(related_run_update));
  commit.checkpoints = std::move(*checkpoints);

  auto committed = co_await this->commit(std::move(commit));
  if (!committed) co_return std::unexpected(agent_error_from_session_store(committed.error()));
  // What could not be delivered stays pending for the next flush; the run is recorded regardless.
  (void)co_await flush_publications();
  co_return Result{};
}

boost::asio::awaitable<std::expected<void, AgentDurabilityError>> RunRecorder::flush_publications() const {
  auto pending = co_await evidence->pending_stream_publications(core::SessionId(session_id));
  co_return co_await publish_all_pending(*this, std::move(pending));
}

boost::asio::awaitable<std::expected<void, AgentDurabilityError>> RunRecorder::flush_read(PendingRead read) const {
  if (!read.answer->has_value()) co_return co_await flush_publications();
  auto pending = std::move(**read.answer);
  co_return co_await publish_all_pending(*this, std::move(pending));
}

boost::asio::awaitable<Finalized> RunRecorder::finalize_continuation(const core::RunId& continuation_run_id,
                                                                     const session::RunAdmissionLease& lease) const {
  auto record = co_await run_records->load_run(core::SessionId(session_id), continuation_run_id);
  if (!record) co_return std::unexpected(AgentDurabilityError::store(std::move(record.error())));
  if (record->status == session::DurableRunStatus::waiting) {
    // A continuation that stops for new decisions has no outcome to finalize: its lease is given
    // up, and the session keeps it as its waiting active run, to be resumed by id in turn.
    auto released = co_await admissions->release_run_admission(lease);
    if (!released) co_return std::unexpected(AgentDurabilityError::store(std::move(released.error())));
    co_return Finalized{};
  }
  auto projection = terminal_projection_from_record(*record);
  if (!projection) co_return base::forward_error(std::move(projection));
  auto finalized = co_await admissions->finalize_run_admission(lease, std::move(*projection));
  if (!finalized) co_return std::unexpected(AgentDurabilityError::store(std::move(finalized.error())));
  co_return Finalized{};
}

}  // namespace quorvantis::agent::durable
