#include "quorvantis/agent/durable/run_evidence.hpp"

#include <utility>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/hitl_records.hpp"
#include "quorvantis/agent/durable/publication_flush.hpp"
#include "quorvantis/agent/session/environment_state.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/runtime/loop/stream_push.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/store/checkpoint_store.hpp"
#include "quorvantis/session/store/evidence_store.hpp"
#include "quorvantis/session/store/executor.hpp"
#include "quorvantis/session/store/run_record_store.hpp"

namespace quorvantis::agent::durable {

namespace {

using StoreError = session::SessionStoreError;
template <class T>
using StoreResult = session::StoreResult<T>;

bool not_found(const StoreError& error) { return error.kind() == StoreError::Kind::NotFound; }

}  // namespace

session::EnvironmentStateRef environment_state_ref(const core::RunId& run_id,
                                                   const environment::EnvironmentState& state) {
  return session::EnvironmentStateRef{
      .provider = state.provider_id, .reference = "run:" + run_id.str() + ":environment", .revision = "1", .metadata = {}};
}

session::StreamPublicationTargets publication_targets(const RunRecorder& recorder) {
  return {.archive = recorder.stream_archive != nullptr, .replay = recorder.replay_event_log != nullptr};
}

session::RunEvidenceCommit assemble_run_evidence(const RunRecorder& recorder, session::RunRecord run,
                                                 context::ResumableState context_state,
                                                 const std::optional<environment::EnvironmentState>& environment_state,
                                                 const std::vector<stream::AgentStreamRecord>& records,
                                                 DurableStreamEvidence evidence, HitlRecords hitl,
                                                 std::optional<session::RelatedRunUpdate> related_run_update) {
  session::RunEvidenceCommit commit;
  commit.stream_cursors =
      stream_cursors_for_evidence(run.run_id.str(), records, evidence.display_messages, evidence.replay_events);
  commit.run = std::move(run);
  commit.context_state = std::move(context_state);
  if (environment_state) commit.environment_state = environment_state->to_json();
  commit.stream_records = runtime::project_stream_records_for_durable_evidence(records);
  commit.approvals = std::move(hitl.approvals);
  commit.deferred_tools = std::move(hitl.deferred_tools);
  commit.display_messages = std::move(evidence.display_messages);
  commit.replay_events = std::move(evidence.replay_events);
  commit.publication_targets = publication_targets(recorder);
  if (related_run_update) commit.related_run_updates.push_back(std::move(*related_run_update));
  return commit;
}

session::StoreFuture<session::RunRecord> RunRecorder::commit(session::RunEvidenceCommit evidence_commit) const {
  if (admission) return evidence->commit_run_evidence_fenced(*admission, std::move(evidence_commit));
  return evidence->commit_run_evidence(std::move(evidence_commit));
}

StoreResult<session::RunRecord> completion_run_record_of(StoreResult<session::RunRecord> loaded,
                                                         const core::SessionId& session_id, const core::RunId& run_id,
                                                         const core::ConversationId& conversation_id) {
  if (loaded) {
    loaded->conversation_id = conversation_id;
    return std::move(*loaded);
  }
  if (!not_found(loaded.error())) return base::forward_error(std::move(loaded));
  return session::RunRecord::create(session_id, run_id, conversation_id);
}

StoreResult<std::vector<context::AgentCheckpoint>> existing_checkpoints_of(
    StoreResult<std::vector<context::AgentCheckpoint>> loaded) {
  if (!loaded && not_found(loaded.error())) return std::vector<context::AgentCheckpoint>{};
  return loaded;
}

boost::asio::awaitable<std::expected<session::RunRecord, StoreError>> completion_run_record(
    const RunRecorder& recorder, const core::RunId& run_id, const core::ConversationId& conversation_id) {
  const core::SessionId session_id(recorder.session_id);
  auto loaded = co_await recorder.run_records->load_run(session_id, run_id);
  co_return completion_run_record_of(std::move(loaded), session_id, run_id, conversation_id);
}

boost::asio::awaitable<std::expected<std::vector<context::AgentCheckpoint>, StoreError>> load_existing_checkpoints(
    const RunRecorder& recorder, const core::RunId& run_id) {
  const core::SessionId session_id(recorder.session_id);
  auto loaded = co_await recorder.checkpoints->load_checkpoints(session_id, run_id);
  co_return existing_checkpoints_of(std::move(loaded));
}

boost::asio::awaitable<DurableStreamEvidence> project_stream_evidence(
    const RunRecorder& recorder, const context::AgentContext& context, std::string_view run_id,
    const std::vector<stream::AgentStreamRecord>& records, core::RunLifecycle status) {
  DurableStreamEvidence evidence;
  if (!recorder.stream_archive && !recorder.replay_event_log) co_return evidence;
  const auto scope = stream::run_scope(run_id);

  stream::DisplayProjectionContext projection{.session_id = recorder.session_id,
                                              .run_id = std::string(run_id),
                                              .agent_id = context.agent_id.str(),
                                              .agent_name = std::nullopt,
                                              .trace_context = context.trace_snapshot};
  if (const auto entry = context.agent_registry.find(context.agent_id.str()); entry != context.agent_registry.end())
    projection.agent_name = entry->second.agent_name;
  for (const auto& record : records) {
    auto messages = co_await recorder.projector->project(projection, record);
    for (auto& message : messages) evidence.display_messages.push_back(std::move(message));
  }
  resequence_display_messages(evidence.display_messages);

  if (!recorder.replay_event_log) co_return evidence;
  evidence.replay_events.reserve(evidence.display_messages.size() + 1);
  // Each event needs a message of its own: the commit keeps the messages as well.
  for (const auto& message : evidence.display_messages)
    evidence.replay_events.push_back(stream::ReplayEvent::display(scope, message));
  if (auto marker = terminal_marker(status)) {
    const auto sequence = evidence.display_messages.empty()
                              ? std::uint64_t{0}
                              : base::saturating_add(evidence.display_messages.back().sequence, 1);
    evidence.replay_events.push_back(
        stream::ReplayEvent::create(scope, sequence, stream::ReplayTerminal{std::move(*marker)}));
  }
  co_return evidence;
}

boost::asio::awaitable<std::expected<void, runtime::AgentError>> RunRecorder::record_result(
    const AgentSession& session, const runtime::AgentInput& input, const AgentStreamResult& stream_result,
    std::optional<core::RunId> restore_from_run_id, std::optional<session::RelatedRunUpdate> related_run_update) const {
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

}  // namespace quorvantis::agent::durable
