#include "quorvantis/agent/durable/run_evidence.hpp"

#include <utility>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/hitl_records.hpp"
#include "quorvantis/agent/durable/publication_flush.hpp"
#include "quorvantis/agent/session/environment_state.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/runtime/conventions/stream_push.hpp"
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

}  // namespace quorvantis::agent::durable
