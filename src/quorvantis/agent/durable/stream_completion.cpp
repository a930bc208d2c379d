// Where the road of every live run of a runtime's session ends: the session is brought up to date,
// and, when durable, the outcome recorded as a result or as a failure.
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/run_liveness.hpp"
#include "quorvantis/agent/durable/ensure_session.hpp"
#include "quorvantis/agent/live/run_outcome.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/session/store/store.hpp"

namespace quorvantis::agent::durable {

namespace {

const std::optional<core::RunId>& run_id_of(const AgentStreamCompletion& completion) {
  return completion.live_result ? completion.live_result->context.run_id : completion.final_state.run_id;
}

// What the owner of a run no lease holds is told when another process ended the run as abandoned,
// having found its lease run out: the recording fails then on what the store holds instead.
constexpr std::string_view kEndedElsewhere =
    "run {} was ended by another process after its lease ran out; the store holds it as {}";

boost::asio::awaitable<std::optional<AgentDurabilityError>> ended_elsewhere(std::shared_ptr<session::SessionStore> store,
                                                                            core::SessionId session_id,
                                                                            core::RunId run_id) {
  auto loading = store->load_run(session_id, run_id);
  const auto stored = co_await std::move(loading);
  if (!stored || !session::is_terminal(stored->status) || !stored->terminal_error ||
      stored->terminal_error->code != session::kLeaseExpiredCode) {
    co_return std::nullopt;
  }
  co_return AgentDurabilityError::store(session::SessionStoreError::run_conflict(
      fmt::format(kEndedElsewhere, run_id.view(), session::status_text(stored->status))));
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
  auto recorded = co_await std::move(recording);
  if (!recorded && let_go.liveness && let_go.run_id) {
    auto checking = ended_elsewhere(core_->durability->store, core::SessionId(recorder.session_id), *let_go.run_id);
    if (auto ended = co_await std::move(checking)) co_return std::unexpected(std::move(*ended));
  }
  co_return recorded;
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
