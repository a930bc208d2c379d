// The runtime's runs: `run`, `stream` and `resume_after_hitl_by_id`, each taking the runtime lock
// and keeping the runtime until its run is recorded.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/session_binding.hpp"
#include "quorvantis/agent/live_stream.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/async/unabandoned_task.hpp"
#include "quorvantis/runtime/run_loop.hpp"

namespace quorvantis::agent::durable {

namespace {

namespace asio = boost::asio;
using runtime::AgentInput;
using RunOutcome = AgentRuntime::RunOutcome;
using ResumeOutcome = std::expected<AgentStreamResult, AgentDurabilityError>;

// Counts a run or resume from its call, before its coroutine first runs, until it ends: a stream
// started meanwhile is refused as the lock would refuse it.
class PendingRun {
 public:
  explicit PendingRun(std::atomic<std::size_t>& count) : count_(&count) { count_->fetch_add(1); }
  PendingRun(PendingRun&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
  PendingRun& operator=(PendingRun&&) = delete;
  ~PendingRun() { finish(); }
  // Given back before the outcome reaches the caller: a caller who starts a stream at once after
  // the run must not find it still counted.
  void finish() {
    if (count_) count_->fetch_sub(1);
    count_ = nullptr;
  }

 private:
  std::atomic<std::size_t>* count_;
};

asio::awaitable<RunOutcome> run_in_memory(AgentSession& session, std::string prompt, RunRecords records) {
  if (records == RunRecords::dropped) {
    auto running = session.run(std::move(prompt));
    auto result = co_await std::move(running);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return AgentStreamResult{std::move(*result), {}};
  }
  runtime::StreamRecords collected;
  auto running = runtime::run_with_context_and_stream_events(session.agent(), AgentInput::text(std::move(prompt)),
                                                             session.context(), collected);
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(std::move(result.error()));
  session.record_result(*result);
  co_return AgentStreamResult{std::move(*result), std::move(collected)};
}

// A coroutine's parameters live until its frame is destroyed, after its caller may have gone on:
// a hold taken as a parameter is moved into a local, which goes at the coroutine's end.
asio::awaitable<RunOutcome> complete_held(AgentRuntime::Hold hold, AgentStreamHandle handle, AgentInput input) {
  auto held = std::move(hold);
  auto completing = held->complete_durable_stream(std::move(handle), std::move(input));
  co_return co_await std::move(completing);
}

// The wait for the completion must not cancel it: dropped half-way it would leave the run's record
// "running" for ever. So the completion is a task of its own that keeps the hold until the run is
// recorded; a caller who gives up aborts the live run, which is then recorded as cancelled.
asio::awaitable<RunOutcome> run_durable(AgentRuntime::Hold hold, std::string prompt) {
  auto held = std::move(hold);
  auto ensuring = ensure_durable_session(*held);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return std::unexpected(std::move(ensured.error()));
  auto input = AgentInput::text(std::move(prompt));
  const auto& session = held->session();
  auto handle = start_session_stream(session.agent(), session.context(), input);
  auto stop = [run = handle.task.abort_handle()](const async::AbortHandle&) { run.abort(); };
  auto completing =
      async::run_unless_given_up(complete_held(std::move(held), std::move(handle), std::move(input)), std::move(stop));
  auto completed = co_await std::move(completing);
  if (!completed) co_return std::unexpected(agent_error_from_stream(AgentStreamError::task_failed(completed.error().display())));
  co_return std::move(*completed);
}

asio::awaitable<RunOutcome> run_held(AgentRuntime::Hold hold, std::string prompt, RunRecords records) {
  auto held = std::move(hold);
  if (held->durability()) {
    auto running = run_durable(std::move(held), std::move(prompt));
    co_return co_await std::move(running);
  }
  auto running = run_in_memory(held->session(), std::move(prompt), records);
  co_return co_await std::move(running);
}

// The hold goes with `run_held`, before the count is given back.
asio::awaitable<RunOutcome> run_counted(AgentRuntime runtime, PendingRun pending, std::string prompt,
                                        RunRecords records) {
  auto holding = runtime.hold();
  auto held = co_await std::move(holding);
  auto running = run_held(std::move(held), std::move(prompt), records);
  auto outcome = co_await std::move(running);
  pending.finish();
  co_return outcome;
}

// How a resume whose caller gave up is stopped: once the continuation's live run has started, that
// run is aborted and the resume goes on to record it as cancelled; before that, the resume itself.
class ContinuationStop {
 public:
  void started(async::AbortHandle run) {
    std::lock_guard guard(mutex_);
    run_ = std::move(run);
    if (given_up_) run_->abort();
  }
  void give_up(const async::AbortHandle& resume) {
    std::lock_guard guard(mutex_);
    given_up_ = true;
    if (run_) {
      run_->abort();
    } else {
      resume.abort();
    }
  }

 private:
  std::mutex mutex_;
  std::optional<async::AbortHandle> run_;
  bool given_up_ = false;
};

}  // namespace

// ---- run ----

asio::awaitable<RunOutcome> AgentRuntime::run(std::string prompt, RunRecords records) {
  return run_counted(share(), PendingRun(core_->pending_runs), std::move(prompt), records);
}

// ---- stream ----

std::expected<AgentRuntimeStream, AgentRuntimeBusy> AgentRuntime::stream(std::string prompt,
                                                                         AgentStreamOptions options) {
  auto held = try_hold();
  if (!held || core_->pending_runs.load() != 0) return std::unexpected(AgentRuntimeBusy{});
  auto handle = core_->session.stream_with_stream_options(prompt, options);
  return AgentRuntimeStream{std::move(handle), AgentRuntimeStreamFinish(share(), std::move(prompt))};
}

// What reaches the runtime's private members on the entries' behalf.
struct RuntimeRuns {
  static asio::awaitable<std::expected<AgentLiveStreamResult, AgentDurabilityError>> finish_stream(
      AgentRuntime runtime, std::string prompt, AgentStreamHandle handle) {
    auto holding = runtime.hold();
    auto held = co_await std::move(holding);
    auto finishing = held->finish_stream(std::move(handle), AgentInput::text(std::move(prompt)));
    co_return co_await std::move(finishing);
  }

  static asio::awaitable<ResumeOutcome> resume_held(AgentRuntime::Hold hold, std::string session_id,
                                                    std::string run_id, AgentHitlResults results,
                                                    std::shared_ptr<ContinuationStop> stop) {
    auto held = std::move(hold);
    auto resuming = held->resume_held_after_hitl_by_id(
        std::move(session_id), std::move(run_id), std::move(results),
        [stop](const AgentStreamHandle& handle) { stop->started(handle.task.abort_handle()); });
    co_return co_await std::move(resuming);
  }

  // As for a durable run, the wait must not cancel the resume: dropped half-way it would leave the
  // continuation going headless and its records unwritten.
  static asio::awaitable<ResumeOutcome> resume_on(AgentRuntime::Hold held, std::string session_id, std::string run_id,
                                                  AgentHitlResults results) {
    auto stop = std::make_shared<ContinuationStop>();
    auto resuming = async::run_unless_given_up(
        resume_held(std::move(held), std::move(session_id), std::move(run_id), std::move(results), stop),
        [stop](const async::AbortHandle& resume) { stop->give_up(resume); });
    auto resumed = co_await std::move(resuming);
    if (!resumed) {
      co_return std::unexpected(AgentDurabilityError::stream(AgentStreamError::task_failed(resumed.error().display())));
    }
    co_return std::move(*resumed);
  }

  static asio::awaitable<ResumeOutcome> resume_counted(AgentRuntime runtime, PendingRun pending,
                                                       std::string session_id, std::string run_id,
                                                       AgentHitlResults results) {
    auto holding = runtime.hold();
    auto held = co_await std::move(holding);
    auto resuming = resume_on(std::move(held), std::move(session_id), std::move(run_id), std::move(results));
    auto outcome = co_await std::move(resuming);
    pending.finish();
    co_return outcome;
  }
};

// The coroutine keeps its own handle on the runtime: the finish may outlive this object.
asio::awaitable<std::expected<AgentLiveStreamResult, AgentDurabilityError>> AgentRuntimeStreamFinish::finish(
    AgentStreamHandle handle) const {
  return RuntimeRuns::finish_stream(runtime_.share(), prompt_, std::move(handle));
}

// ---- resume by id ----

asio::awaitable<ResumeOutcome> AgentRuntime::resume_after_hitl_by_id(std::string session_id, std::string run_id,
                                                                     AgentHitlResults results) {
  return RuntimeRuns::resume_counted(share(), PendingRun(core_->pending_runs), std::move(session_id),
                                     std::move(run_id), std::move(results));
}

}  // namespace quorvantis::agent::durable
