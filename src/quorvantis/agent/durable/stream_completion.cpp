// Where the road of every live run of a runtime's session ends: the session is brought up to date,
// and, when durable, the outcome recorded as a result or as a failure.
#include <utility>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/run_liveness.hpp"
#include "quorvantis/agent/durable/ensure_session.hpp"
#include "quorvantis/agent/live/run_outcome.hpp"
#include "quorvantis/base/expected.hpp"

namespace quorvantis::agent::durable {

namespace {

AgentStreamError stream_error_of(const AgentStreamCompletion& completion) {
  return completion.error.value_or(AgentStreamError::task_failed(std::string(kStreamCompletedWithoutResult)));
}

const std::optional<core::RunId>& run_id_of(const AgentStreamCompletion& completion) {
  return completion.live_result ? completion.live_result->context.run_id : completion.final_state.run_id;
}

// Stops the renewals of a run when its finish ends.
struct LetGo {
  ~LetGo() {
    if (liveness && run_id) liveness->let_go(*run_id);
  }
  std::shared_ptr<RunLiveness> liveness;
  std::optional<core::RunId> run_id;
};

}  // namespace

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

std::vector<model::ToolReturnPart> AgentRuntime::pending_before_run() const {
  if (!core_->durability) return {};
  return core_->session.pending_hitl_tool_returns();
}

boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> AgentRuntime::record_run(
    AgentStreamCompletion completion, std::vector<model::ToolReturnPart> pending_before, runtime::AgentInput input,
    SessionRecord record, std::optional<WaitingRunClose> closes) {
  if (!core_->durability) {
    // In memory the session takes the run and nothing is recorded.
    if (!completion.live_result) co_return std::unexpected(AgentDurabilityError::stream(stream_error_of(completion)));
    core_->session.take_run(std::move(completion.live_result->context), completion.live_result->stream_result.result);
    co_return into_stream_result(std::move(*completion.live_result));
  }
  // The recording goes on with the binding as it stood when the run ended.
  const auto recorder = core_->durability->recorder;
  // Recorded or not, the run is no longer run here once this ends: a run left active is for others
  // to end.
  const LetGo let_go{core_->durability->liveness, run_id_of(completion)};
  recorder.take_run(core_->session, completion, pending_before);
  if (record == SessionRecord::to_ensure) {
    if (auto ensured = co_await ensure_durable_session(*this); !ensured)
      co_return std::unexpected(AgentDurabilityError::agent(std::move(ensured.error())));
  }
  std::optional<core::RunId> restore_from;
  std::optional<session::RelatedRunUpdate> related;
  if (closes) {
    restore_from = closes->run_id;
    related = closes->update(completion);
  }
  auto recording = recorder.record(core_->session, std::move(completion), input, std::move(restore_from),
                                   std::move(related));
  co_return co_await std::move(recording);
}

boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> AgentRuntime::finish_handle(
    AgentStreamHandle handle, runtime::AgentInput input, SessionRecord record) {
  auto pending_before = pending_before_run();
  auto completion = co_await std::move(handle).complete();
  co_return co_await record_run(std::move(completion), std::move(pending_before), std::move(input), record);
}

boost::asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> AgentRuntime::finish_stream(
    AgentStreamHandle handle, runtime::AgentInput input) {
  return finish_handle(std::move(handle), std::move(input), SessionRecord::to_ensure);
}

}  // namespace quorvantis::agent::durable
