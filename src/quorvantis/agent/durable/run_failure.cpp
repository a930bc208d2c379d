// Recording a durable live run that ended without a result: the session takes the state the run
// left, and the run is committed failed or cancelled with its terminal error.
#include <algorithm>
#include <utility>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/hitl_records.hpp"
#include "quorvantis/agent/durable/publication_flush.hpp"
#include "quorvantis/agent/durable/run_evidence.hpp"
#include "quorvantis/agent/session/environment_state.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/context/state_export.hpp"
#include "quorvantis/session/store/executor.hpp"

namespace quorvantis::agent::durable {

namespace {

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
  const auto error = completion.error.value_or(AgentStreamError::task_failed(std::string(kStreamCompletedWithoutResult)));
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

}  // namespace quorvantis::agent::durable
