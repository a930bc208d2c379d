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
#include "quorvantis/agent/durable/ensure_session.hpp"
#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/async/unabandoned_task.hpp"
#include "quorvantis/base/expected.hpp"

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

// The run on the held runtime: durable, the session record is ensured first; then the live run on
// the session's own context, in the task the run goes in, and the one finish. Aborting that task
// before the live run leaves nothing half recorded; during it, it stops the live run alone, which
// is then recorded.
asio::awaitable<RunOutcome> run_held(AgentRuntime::Hold& held, std::string prompt, RunReaders readers) {
  auto ensuring = ensure_durable_session(*held);
  if (auto ensured = co_await std::move(ensuring); !ensured) co_return base::forward_error(std::move(ensured));
  auto input = AgentInput::text(std::move(prompt));
  auto& session = held->session();
  auto pending_before = held->pending_before_run();
  auto running = complete_session_run_here(session.agent(), session.context(), input, readers);
  auto completion = co_await std::move(running);
  auto finishing = held->record_run(std::move(completion), std::move(pending_before), std::move(input),
                                    AgentRuntime::SessionRecord::ensured);
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(agent_error_from_durability(finished.error()));
  co_return std::move(*finished);
}

// The hold is given back before the count.
asio::awaitable<RunOutcome> run_counted(AgentRuntime runtime, PendingRun pending, std::string prompt,
                                        RunReaders readers) {
  auto holding = runtime.hold();
  auto taken = co_await std::move(holding);
  std::optional<AgentRuntime::Hold> held(std::move(taken));
  auto running = run_held(*held, std::move(prompt), readers);
  auto outcome = co_await std::move(running);
  held.reset();
  pending.finish();
  co_return outcome;
}

// A caller's cancellation would cut a durable operation's recording half-way: the operation runs as
// a task of its own, which the cancelled caller aborts and waits out, and a destroyed wait aborts.
// A task that failed becomes the operation's error through `task_failed`.
template <class T, class E, class TaskFailed>
asio::awaitable<std::expected<T, E>> in_task_of_its_own(asio::awaitable<std::expected<T, E>> operation,
                                                        TaskFailed task_failed) {
  auto joining = async::run_and_wait_out(std::move(operation));
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::unexpected(task_failed(AgentStreamError::task_failed(joined.error().display())));
  co_return std::move(*joined);
}

}  // namespace

// ---- run ----

// `run` and `run_stream` differ only in who reads the run besides its result: a durable run's
// recorder reads its records and its failures whoever calls. In memory nothing is recorded, so the
// run goes in place.
asio::awaitable<RunOutcome> AgentRuntime::run_read_by(std::string prompt, RunReaders readers) {
  PendingRun pending(core_->pending_runs);
  if (!core_->durability) return run_counted(share(), std::move(pending), std::move(prompt), readers);
  return in_task_of_its_own(run_counted(share(), std::move(pending), std::move(prompt), RunReaders::recorder),
                            agent_error_from_stream);
}

asio::awaitable<RunOutcome> AgentRuntime::run(std::string prompt) {
  return run_read_by(std::move(prompt), RunReaders::none);
}

asio::awaitable<RunOutcome> AgentRuntime::run_stream(std::string prompt) {
  return run_read_by(std::move(prompt), RunReaders::records);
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
  static asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> finish_stream(
      AgentRuntime runtime, std::string prompt, AgentStreamHandle handle) {
    auto holding = runtime.hold();
    auto held = co_await std::move(holding);
    auto finishing = held->finish_stream(std::move(handle), AgentInput::text(std::move(prompt)));
    co_return co_await std::move(finishing);
  }

  // The whole resume in one task; aborting it stops the continuation's live run once it started,
  // and the task itself before that.
  static asio::awaitable<ResumeOutcome> resume_counted(AgentRuntime runtime, PendingRun pending,
                                                       std::string session_id, std::string run_id,
                                                       AgentHitlResults results) {
    auto holding = runtime.hold();
    auto taken = co_await std::move(holding);
  std::optional<AgentRuntime::Hold> held(std::move(taken));
    auto resuming =
        (*held)->resume_held_after_hitl_by_id(std::move(session_id), std::move(run_id), std::move(results));
    auto outcome = co_await std::move(resuming);
    held.reset();
    pending.finish();
    co_return outcome;
  }
};

// The coroutine keeps its own handle on the runtime: the finish may outlive this object.
asio::awaitable<std::expected<AgentStreamResult, AgentDurabilityError>> AgentRuntimeStreamFinish::finish(
    AgentStreamHandle handle) const {
  return RuntimeRuns::finish_stream(runtime_.share(), prompt_, std::move(handle));
}

// ---- resume by id ----

// In memory the resume only finds that there is nothing to resume from, so it goes in place.
asio::awaitable<ResumeOutcome> AgentRuntime::resume_after_hitl_by_id(std::string session_id, std::string run_id,
                                                                     AgentHitlResults results) {
  PendingRun pending(core_->pending_runs);
  auto resuming = RuntimeRuns::resume_counted(share(), std::move(pending), std::move(session_id), std::move(run_id),
                                              std::move(results));
  if (!core_->durability) return resuming;
  return in_task_of_its_own(std::move(resuming), AgentDurabilityError::stream);
}

}  // namespace quorvantis::agent::durable
