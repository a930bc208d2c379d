#include "quorvantis/python/agent/runtime_runs.hpp"

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/session_binding.hpp"
#include "quorvantis/agent/live_stream.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/python/agent/agent_stream.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/hitl_decisions.hpp"
#include "quorvantis/python/agent/run_result.hpp"
#include "quorvantis/python/agent/unabandoned_task.hpp"
#include "quorvantis/python/runtime.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

namespace {

namespace asio = boost::asio;
namespace durable = quorvantis::agent::durable;
using quorvantis::agent::AgentStreamResult;
using quorvantis::runtime::AgentError;
using quorvantis::runtime::AgentInput;

using RuntimeRunOutcome = std::expected<AgentStreamResult, AgentError>;

// The runtime lock a durable operation keeps until its run is recorded; the guard goes before the
// lock it points into.
struct HeldRuntime {
  std::shared_ptr<RuntimeLock> lock;
  async::MutexGuard<durable::AgentRuntime> runtime;
};

// In memory the session's agent runs on the session's own context; `collect` keeps the records.
asio::awaitable<RuntimeRunOutcome> run_in_memory(quorvantis::agent::AgentSession& session, std::string prompt, bool collect) {
  if (!collect) {
    auto running = session.run(std::move(prompt));
    auto result = co_await std::move(running);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return AgentStreamResult{std::move(*result), {}};
  }
  quorvantis::runtime::StreamRecords records;
  auto running = quorvantis::runtime::run_with_context_and_stream_events(
      session.agent(), AgentInput::text(std::move(prompt)), session.context(), records);
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(std::move(result.error()));
  session.record_result(*result);
  co_return AgentStreamResult{std::move(*result), std::move(records)};
}

asio::awaitable<RuntimeRunOutcome> complete_durable(HeldRuntime held, quorvantis::agent::AgentStreamHandle handle,
                                                    AgentInput input) {
  auto completing = held.runtime->complete_durable_stream(std::move(handle), std::move(input));
  co_return co_await std::move(completing);
}

// A durable run: the session record is ensured first, the run goes live on copies of the session's
// agent and context, and its completion brings the session up to date and records the outcome.
// The wait for the completion must not cancel it: dropped half-way it would leave the run's record
// "running" for ever. So the completion is a task of its own that keeps the runtime lock until the
// run is recorded; a caller who gives up aborts the live run, which is then recorded as cancelled.
asio::awaitable<RuntimeRunOutcome> run_durable(HeldRuntime held, std::string prompt) {
  auto ensuring = durable::ensure_durable_session(*held.runtime);
  auto ensured = co_await std::move(ensuring);
  if (!ensured) co_return std::unexpected(std::move(ensured.error()));
  auto input = AgentInput::text(std::move(prompt));
  const auto& session = held.runtime->session();
  auto handle = quorvantis::agent::start_session_stream(session.agent(), session.context(), input);
  auto stop = [run = handle.task.abort_handle()](const async::AbortHandle&) { run.abort(); };
  auto completing =
      run_unless_given_up(complete_durable(std::move(held), std::move(handle), std::move(input)), std::move(stop));
  auto completed = co_await std::move(completing);
  if (!completed) {
    co_return std::unexpected(durable::agent_error_from_stream(
        quorvantis::agent::AgentStreamError::task_failed(completed.error().display())));
  }
  co_return std::move(*completed);
}

// The run under the runtime lock, given back before the caller writes the result.
asio::awaitable<RuntimeRunOutcome> run_on_runtime(std::shared_ptr<RuntimeLock> lock, std::string prompt, bool collect) {
  auto runtime = co_await lock->lock();
  if (runtime->durability()) {
    auto running = run_durable(HeldRuntime{lock, std::move(runtime)}, std::move(prompt));
    co_return co_await std::move(running);
  }
  auto running = run_in_memory(runtime->session(), std::move(prompt), collect);
  co_return co_await std::move(running);
}

asio::awaitable<std::expected<std::shared_ptr<const RunResultData>, PyFutureError>> run_task(
    std::shared_ptr<RuntimeLock> lock, PendingRun pending, std::string prompt) {
  auto running = run_on_runtime(std::move(lock), std::move(prompt), false);
  auto outcome = co_await std::move(running);
  pending.finish();
  if (!outcome) co_return std::unexpected(from_agent_error(outcome.error()));
  auto data = run_result_data(outcome->result);
  if (!data) co_return std::unexpected(data.error().to_future_error());
  co_return std::move(*data);
}

asio::awaitable<std::expected<StreamRunResultData, PyFutureError>> run_stream_task(std::shared_ptr<RuntimeLock> lock,
                                                                                   PendingRun pending,
                                                                                   std::string prompt) {
  auto running = run_on_runtime(std::move(lock), std::move(prompt), true);
  auto outcome = co_await std::move(running);
  pending.finish();
  if (!outcome) co_return std::unexpected(from_agent_error(outcome.error()));
  auto data = stream_run_result_data(*outcome);
  if (!data) co_return std::unexpected(data.error().to_future_error());
  co_return std::move(*data);
}

using ResumeOutcome = std::expected<AgentStreamResult, durable::AgentDurabilityError>;

// How a resume whose caller gave up is stopped. Once the continuation's live run has started, the
// run is aborted and the resume goes on to record it as cancelled. Before that the resume itself is
// aborted, as any cancelled operation is: an approved call that never returns would otherwise keep
// the runtime for ever, since nothing can interrupt the injection of the answers.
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

asio::awaitable<ResumeOutcome> resume_held(HeldRuntime held, std::string session_id, std::string run_id,
                                           quorvantis::agent::AgentHitlResults results,
                                           std::shared_ptr<ContinuationStop> stop) {
  auto resuming = held.runtime->resume_after_hitl_by_id(
      std::move(session_id), std::move(run_id), std::move(results),
      [stop](const quorvantis::agent::AgentStreamHandle& handle) { stop->started(handle.task.abort_handle()); });
  co_return co_await std::move(resuming);
}

// As for a durable run, the wait must not cancel the resume: dropped half-way it would leave the
// continuation going headless and its records unwritten. The resume is a task of its own that
// keeps the runtime lock until it has recorded the continuation; a caller who gives up aborts the
// continuation's live run, which the resume then records as cancelled.
asio::awaitable<ResumeOutcome> resume_on_runtime(std::shared_ptr<RuntimeLock> lock, std::string session_id,
                                                 std::string run_id, quorvantis::agent::AgentHitlResults results) {
  auto runtime = co_await lock->lock();
  auto stop = std::make_shared<ContinuationStop>();
  auto resuming = run_unless_given_up(
      resume_held(HeldRuntime{lock, std::move(runtime)}, std::move(session_id), std::move(run_id), std::move(results),
                  stop),
      [stop](const async::AbortHandle& resume) { stop->give_up(resume); });
  auto resumed = co_await std::move(resuming);
  if (!resumed) {
    co_return std::unexpected(durable::AgentDurabilityError::stream(
        quorvantis::agent::AgentStreamError::task_failed(resumed.error().display())));
  }
  co_return std::move(*resumed);
}

asio::awaitable<std::expected<std::shared_ptr<const RunResultData>, PyFutureError>> resume_task(
    std::shared_ptr<RuntimeLock> lock, PendingRun pending, std::string session_id, std::string run_id,
    quorvantis::agent::AgentHitlResults results) {
  auto resuming = resume_on_runtime(std::move(lock), std::move(session_id), std::move(run_id), std::move(results));
  auto outcome = co_await std::move(resuming);
  pending.finish();
  if (!outcome) co_return std::unexpected(durability_error_to_py(outcome.error()));
  auto data = run_result_data(outcome->result);
  if (!data) co_return std::unexpected(data.error().to_future_error());
  co_return std::move(*data);
}

const PyAgentRuntime& runtime_of(Call call) { return Boxed<PyAgentRuntime>::of(call.self); }

// A run is counted from its call; it waits for the lock behind any holder and is never refused.
PendingRun begin_run(const PyAgentRuntime& self) { return PendingRun(self.activity); }

}  // namespace

asio::awaitable<std::expected<quorvantis::agent::AgentLiveStreamResult, durable::AgentDurabilityError>>
finish_runtime_stream(RuntimeStreamBinding& binding, quorvantis::agent::AgentStreamHandle handle) {
  auto runtime = co_await binding.runtime->lock();
  auto finishing = runtime->finish_stream(std::move(handle), AgentInput::text(binding.prompt));
  co_return co_await std::move(finishing);
}

Ref runtime_run(Call call, std::string prompt) {
  const auto& self = runtime_of(call);
  ModuleState& state = call.state;
  return Ref::steal(runtime::spawn_py_future(
      call.state, run_task(self.runtime, begin_run(self), std::move(prompt)),
      [&state](std::shared_ptr<const RunResultData>&& data) { return wrap_run_result(state, std::move(data)); }));
}

Ref runtime_run_stream(Call call, std::string prompt) {
  const auto& self = runtime_of(call);
  ModuleState& state = call.state;
  return Ref::steal(runtime::spawn_py_future(
      call.state, run_stream_task(self.runtime, begin_run(self), std::move(prompt)),
      [&state](StreamRunResultData&& data) { return wrap_stream_run_result(state, std::move(data)); }));
}

// The live run starts under the lock on copies of the session's agent and context and goes on
// without it; only its finish takes the lock again. Refused while a run holds or awaits the lock.
Ref runtime_stream(Call call, std::string prompt) {
  const auto& self = runtime_of(call);
  auto runtime = self.runtime->try_lock();
  if (!runtime || self.activity->pending_runs.load() != 0) {
    return raise(PyExc_RuntimeError, "{}", kRuntimeBusy);
  }
  if (!runtime::shared_runtime()) return nullptr;
  auto handle = (*runtime)->session().stream_with_stream_options(prompt, kPythonStreamOptions);
  runtime.reset();
  return wrap_runtime_stream(call.state, std::move(handle),
                             RuntimeStreamBinding{self.runtime, std::move(prompt)});
}

Ref runtime_resume_after_hitl_by_id(Call call, std::string session_id, std::string run_id, Ref approvals,
                                    Ref deferred_results) {
  const auto& self = runtime_of(call);
  auto results = parse_hitl_results(call.state, approvals.get(), deferred_results.get());
  if (!results) return nullptr;
  ModuleState& state = call.state;
  return Ref::steal(runtime::spawn_py_future(
      call.state,
      resume_task(self.runtime, begin_run(self), std::move(session_id), std::move(run_id), std::move(*results)),
      [&state](std::shared_ptr<const RunResultData>&& data) { return wrap_run_result(state, std::move(data)); }));
}

}  // namespace quorvantis::python::agent
