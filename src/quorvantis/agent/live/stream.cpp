#include "quorvantis/agent/live/stream.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "quorvantis/agent/live/run_outcome.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/context/subagent_context.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::agent::AgentStreamOptions);
QUORVANTIS_DEFINE_RECORD(quorvantis::agent::AgentStreamCurrentErrorSnapshot);
QUORVANTIS_DEFINE_RECORD(quorvantis::agent::AgentStreamStatusSnapshot);

namespace quorvantis::agent {

namespace {

constexpr std::string_view kStreamInterruptedMessage = "stream interrupted";
constexpr std::string_view kStreamsNeedRuntime = "live agent streams require an active asynchronous runtime: {}";
constexpr std::string_view kUnknownTaskFailure = "unknown exception";

bool ends_control_input(const stream::AgentStreamRecord& record) {
  return std::holds_alternative<stream::SuspendedEvent>(record.event) ||
         std::holds_alternative<stream::RunCompleteEvent>(record.event) ||
         std::holds_alternative<stream::RunFailedEvent>(record.event);
}

base::Json live_run_id_json(const context::AgentContext& context) {
  if (!context.run_id) return nullptr;
  return context.run_id->str();
}

asio::awaitable<void> replace_shared_context(LiveRunState& state, const context::AgentContext& context) {
  auto shared = co_await state.context.lock();
  *shared = context;
}

// What the run task does with a failed run before it ends with the error: the status shows the
// failure at once, dangling tool calls get answers, and a cancelled run says so and is closed.
asio::awaitable<void> settle_failed_run(LiveRunState& state, context::AgentContext& context,
                                        const runtime::AgentError& error) {
  const bool cancelled = error.kind() == runtime::AgentError::Kind::cancelled;
  const std::string public_message = error.public_message();
  state.set_current_error(cancelled ? AgentStreamCurrentError::interrupted()
                                    : AgentStreamCurrentError::agent(public_message));
  if (const auto repaired = context::repair_dangling_tool_calls(context, public_message); repaired > 0) {
    context.publish_event(core::AgentEvent(std::string(kToolCallsRepairedEvent),
                                           {{"run_id", live_run_id_json(context)}, {"repaired_tool_calls", repaired}}));
  }
  if (cancelled) {
    // The run loop announces most cancellations itself; one announcement per run is enough.
    core::AgentEvent announcement(std::string(kRunCancelledEvent),
                                  {{"run_id", live_run_id_json(context)}, {"reason", public_message}});
    if (std::ranges::find(context.events.events, announcement) == context.events.events.end()) {
      context.publish_event(std::move(announcement));
    }
    context.finish_run();
  }
  co_await replace_shared_context(state, context);
}

// The run on a context its caller keeps: a run nobody watches needs no copy of it in the shared
// state until it fails.
asio::awaitable<AgentLiveStreamOutcome> run_live_stream(const runtime::Agent& agent, context::AgentContext& context,
                                                        runtime::AgentInput input, std::shared_ptr<LiveRunState> state) {
  runtime::StreamRecords records;
  auto result = co_await runtime::run_to_end(agent, std::move(input), context, &records);
  if (!result) {
    co_await settle_failed_run(*state, context, result.error());
    co_return base::forward_error(std::move(result));
  }
  co_return AgentLiveStreamResult{std::move(context), AgentStreamResult{std::move(*result), std::move(records)}};
}

// An exception escaping the run is a bug; the status shows it as a "join" failure before the join
// reports it. An abort's unwinding is no failure.
asio::awaitable<AgentLiveStreamOutcome> guarded_live_run(const runtime::Agent& agent, context::AgentContext& context,
                                                         runtime::AgentInput input, std::shared_ptr<LiveRunState> state) {
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  try {
    co_return co_await run_live_stream(agent, context, std::move(input), state);
  } catch (const std::exception& error) {
    if (cancellation.cancelled() != asio::cancellation_type::none) throw;
    state->set_current_error(AgentStreamCurrentError::join(async::JoinError::failed(error.what()).display()));
    throw;
  } catch (...) {
    if (cancellation.cancelled() != asio::cancellation_type::none) throw;
    state->set_current_error(
        AgentStreamCurrentError::join(async::JoinError::failed(std::string(kUnknownTaskFailure)).display()));
    throw;
  }
}

// The run task of a handle, whose holder may read the run's context at any time: the task owns the
// context and leaves the final one in the shared state.
asio::awaitable<AgentLiveStreamOutcome> live_stream_task(runtime::Agent agent, context::AgentContext context,
                                                         runtime::AgentInput input, std::shared_ptr<LiveRunState> state) {
  auto outcome = co_await guarded_live_run(agent, context, std::move(input), state);
  if (outcome) co_await replace_shared_context(*state, outcome->context);
  co_return outcome;
}

// The agent a live run runs: it drains control input at its drain points, offers its records to
// the queue and keeps the shared state, and stops at the run's cancellation token.
runtime::Agent live_run_agent(runtime::Agent agent, async::Sender<stream::AgentStreamRecord> sender,
                              const std::shared_ptr<LiveRunState>& state, AgentStreamDropPolicy drop_policy,
                              ContextSnapshots snapshots) {
  return std::move(agent)
      .with_capability(std::make_shared<AgentControlDrainCapability>(state))
      .with_stream_observer(std::make_shared<LiveStreamObserver>(std::move(sender), state, drop_policy, snapshots))
      .with_cancellation_token(state->cancellation);
}

// How a task that ran `body` would have ended with `failure`: an abort's unwinding is a
// cancellation, anything else a failure with its message.
async::JoinError join_error_of(std::exception_ptr failure, bool aborted) {
  if (aborted) return async::JoinError::cancelled();
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return async::JoinError::failed(error.what());
  } catch (...) {
    return async::JoinError::failed(std::string(kUnknownTaskFailure));
  }
}

// A run nobody records pays for no live state: the loop runs as a plain run does.
asio::awaitable<AgentStreamCompletion> complete_unrecorded_run_here(const runtime::Agent& agent,
                                                                    context::AgentContext& context,
                                                                    runtime::AgentInput input, RunReaders readers) {
  runtime::StreamRecords records;
  auto running = runtime::run_to_end(agent, std::move(input), context,
                                     readers == RunReaders::records ? &records : nullptr);
  auto result = co_await std::move(running);
  AgentStreamCompletion completion;
  if (!result) {
    completion.error = AgentStreamError::agent(std::move(result.error()));
    completion.records = std::move(records);
  } else {
    completion.live_result.emplace(
        AgentLiveStreamResult{std::move(context), AgentStreamResult{std::move(*result), std::move(records)}});
  }
  co_return completion;
}

// A recorded run takes the live road: the recorder reads what the run emitted and how it ended.
asio::awaitable<AgentStreamCompletion> complete_recorded_run_here(runtime::Agent agent, context::AgentContext& context,
                                                                  runtime::AgentInput input) {
  // Nobody receives: the queue is closed from the start, so no record is offered to it. Nobody reads
  // the shared context either: the run works on the caller's, which outlives an abort, and the
  // shared one is written only for a failure's completion.
  auto [sender, receiver] = async::channel<stream::AgentStreamRecord>(1);
  receiver.close();
  auto state = std::make_shared<LiveRunState>(context::AgentContext{});
  state->note_run_ids(context);
  state->receiver_closed.store(true);
  AgentControlHandle control(state);
  auto run_agent = live_run_agent(std::move(agent), std::move(sender), state, AgentStreamDropPolicy::drop_newest,
                                  ContextSnapshots::at_end);
  std::optional<AgentLiveStreamOutcome> outcome;
  std::exception_ptr failure;
  try {
    auto running = guarded_live_run(run_agent, context, std::move(input), state);
    // Named first: GCC 12 destroys a co_await result passed straight into a call twice.
    AgentLiveStreamOutcome ended = co_await std::move(running);
    outcome.emplace(std::move(ended));
  } catch (...) {
    failure = std::current_exception();
  }
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  const bool aborted = cancellation.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  // A run cut short by an abort or an exception left its context here, where its failure is read.
  if (!outcome) co_await replace_shared_context(*state, context);
  async::TaskResult<AgentLiveStreamOutcome> joined =
      outcome ? async::TaskResult<AgentLiveStreamOutcome>(std::move(*outcome))
              : std::unexpected(join_error_of(std::move(failure), aborted));
  auto mapped = map_stream_join_result(std::move(joined));
  control.mark_finished();
  co_return co_await completion_of_joined_run(std::move(mapped), std::move(state), std::nullopt);
}

}  // namespace

// Hands over the run's own coroutine: one of its own would only move the completion once more.
asio::awaitable<AgentStreamCompletion> complete_session_run_here(const runtime::Agent& agent,
                                                                 context::AgentContext& context,
                                                                 runtime::AgentInput input, RunReaders readers) {
  if (readers != RunReaders::recorder) return complete_unrecorded_run_here(agent, context, std::move(input), readers);
  return complete_recorded_run_here(agent, context, std::move(input));
}

runtime::CapabilityTask<void> LiveStreamObserver::on_stream_event_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, const stream::AgentStreamRecord& record) const {
  if (snapshots_ == ContextSnapshots::every_record) co_await replace_shared_context(*state_, context);
  state_->note_run_ids(context);
  if (ends_control_input(record)) state_->finished.store(true);
  state_->append_emitted_record(record);
  if (state_->cancel_requested.load()) {
    co_return std::unexpected(runtime::CapabilityError::cancelled(AgentControlHandle(state_).interrupt_reason()));
  }
  if (state_->receiver_closed.load()) co_return runtime::CapabilityResult<void>{};
  if (drop_policy_ == AgentStreamDropPolicy::backpressure) {
    if (auto sent = co_await sender_.send(record); !sent) state_->receiver_closed.store(true);
    co_return runtime::CapabilityResult<void>{};
  }
  // Never waits: a slow consumer must not hold up the model stream.
  if (auto sent = sender_.try_send(record); !sent) {
    if (sent.error().kind == async::TrySendError<stream::AgentStreamRecord>::Kind::full) {
      state_->dropped_events.fetch_add(1);
    } else {
      state_->receiver_closed.store(true);
    }
  }
  co_return runtime::CapabilityResult<void>{};
}

AgentStreamStatusSnapshot AgentStreamStatus::snapshot() const {
  std::optional<AgentStreamCurrentErrorSnapshot> error;
  if (current_error) {
    error = AgentStreamCurrentErrorSnapshot{
        current_error->kind, current_error->kind == AgentStreamCurrentErrorKind::interrupted
                                 ? std::string(kStreamInterruptedMessage)
                                 : current_error->message};
  }
  return AgentStreamStatusSnapshot{live_state,       live_state == AgentStreamLiveState::closed,
                                   std::move(error), cancel_requested,
                                   dropped_events,   receiver_closed,
                                   options,          options.buffer_size,
                                   options.drop_policy};
}

AgentStreamStatus AgentStreamHandle::status() const {
  const auto& shared = *state();
  const bool cancelling = shared.cancel_requested.load();
  const auto live_state = task.is_finished() ? AgentStreamLiveState::closed
                          : cancelling       ? AgentStreamLiveState::cancelling
                                             : AgentStreamLiveState::active;
  return AgentStreamStatus{shared.current_error(),  options, shared.dropped_events.load(), cancelling,
                           shared.receiver_closed.load(), live_state};
}

void AgentStreamHandle::close_receiver() {
  receiver.close();
  state()->receiver_closed.store(true);
}

std::expected<AgentStreamHandle, AgentStreamError> try_spawn_live_run_with_options(
    runtime::Agent agent, context::AgentContext context, runtime::AgentInput input, std::uint64_t buffer_size,
    AgentStreamDropPolicy drop_policy, std::shared_ptr<async::TimerSource> timers, ContextSnapshots snapshots) {
  auto runtime = async::try_shared_runtime();
  if (!runtime) return std::unexpected(AgentStreamError::runtime_unavailable(runtime.error().display()));

  const std::uint64_t capacity = buffer_size == 0 ? 1 : buffer_size;
  auto [sender, receiver] = async::channel<stream::AgentStreamRecord>(capacity);
  auto state = std::make_shared<LiveRunState>(context);
  AgentControlHandle control(state);
  auto run_agent = live_run_agent(std::move(agent), std::move(sender), state, drop_policy, snapshots);
  auto task = async::spawn((*runtime)->executor(),
                           live_stream_task(std::move(run_agent), std::move(context), std::move(input), state));
  return AgentStreamHandle{AgentStreamOptions{capacity, drop_policy},
                           std::move(receiver),
                           std::move(task),
                           std::move(control),
                           std::nullopt,
                           timers ? std::move(timers) : async::real_timers()};
}

AgentStreamHandle spawn_live_run(runtime::Agent agent, context::AgentContext context, runtime::AgentInput input) {
  return spawn_live_run_with_options(std::move(agent), std::move(context), std::move(input), kDefaultStreamBufferSize,
                                     AgentStreamDropPolicy::drop_newest);
}

AgentStreamHandle spawn_live_run_with_options(runtime::Agent agent, context::AgentContext context,
                                              runtime::AgentInput input, std::uint64_t buffer_size,
                                              AgentStreamDropPolicy drop_policy, ContextSnapshots snapshots) {
  auto started = try_spawn_live_run_with_options(std::move(agent), std::move(context), std::move(input), buffer_size,
                                                 drop_policy, nullptr, snapshots);
  if (!started) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            fmt::format(fmt::runtime(kStreamsNeedRuntime), started.error().display()));
  }
  return std::move(*started);
}

}  // namespace quorvantis::agent
