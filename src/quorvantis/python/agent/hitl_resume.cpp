#include "quorvantis/python/agent/hitl_resume.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "quorvantis/agent/hitl.hpp"
#include "quorvantis/agent/run_options.hpp"
#include "quorvantis/agent/session.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/hitl_decisions.hpp"
#include "quorvantis/python/agent/run_result.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/runtime.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::python::agent {

namespace {

namespace asio = boost::asio;
using quorvantis::agent::AgentHitlError;
using quorvantis::agent::AgentHitlResults;
using quorvantis::agent::AgentStreamHandle;

using RunOutcome = std::expected<std::shared_ptr<const RunResultData>, PyFutureError>;

// Read as "invalid run state: {reason}".
constexpr std::string_view kRunStateLabel = "run state";

// The lease of one resume, or nothing with "session is busy" raised. A target without lease state
// takes none.
std::optional<LeasePtr> take_lease(const ResumeTarget& target, bool with_active_control) {
  if (!target.leases) return LeasePtr{};
  const std::uint64_t operation_id = with_active_control ? target.leases->next_operation_id() : 0;
  auto lease = PySessionOperationLease::acquire(target.leases, with_active_control, operation_id);
  if (!lease) {
    raise(PyExc_RuntimeError, "{}", kSessionBusy);
    return std::nullopt;
  }
  return lease;
}

void release(const LeasePtr& lease) {
  if (lease) lease->release();
}

// Holds the session's mutex for the whole continuation; gives it back before the lease. Aborted,
// the frame lets go of the mutex (an inner local) before the lease (a parameter) all the same.
asio::awaitable<RunOutcome> resume_run(SharedSession session, LeasePtr lease, AgentHitlResults results,
                                       std::optional<context::AgentRunState> run_state) {
  std::expected<quorvantis::runtime::AgentRunResult, AgentHitlError> resumed;
  {
    auto guard = co_await session->lock();
    if (run_state) {
      auto resuming = guard->resume_after_hitl_for_state(*run_state, std::move(results));
      resumed = co_await std::move(resuming);
    } else {
      auto resuming = guard->resume_after_hitl(std::move(results));
      resumed = co_await std::move(resuming);
    }
  }
  release(lease);
  if (!resumed) co_return std::unexpected(hitl_error_to_py(resumed.error()));
  // Written as JSON here, on the runtime, so delivering it only wraps it.
  auto data = run_result_data(*resumed);
  if (!data) co_return std::unexpected(data.error().to_future_error());
  co_return std::move(*data);
}

// `run_state` null: the session's own waiting run. The state is read before the decisions.
Ref spawn_resume(ModuleState& state, const ResumeTarget& target, PyObject* run_state, PyObject* approvals,
                 PyObject* deferred_results) {
  auto lease = take_lease(target, false);
  if (!lease) return nullptr;
  std::optional<context::AgentRunState> decoded;
  if (run_state) {
    auto json = conversion::py_to_json(state, run_state);
    if (!json) return nullptr;
    decoded = conversion::decode_record<context::AgentRunState>(*json, kRunStateLabel);
    if (!decoded) return nullptr;
  }
  auto results = parse_hitl_results(state, approvals, deferred_results);
  if (!results) return nullptr;
  return Ref::steal(runtime::spawn_py_future(
      state, resume_run(target.session, std::move(*lease), std::move(*results), std::move(decoded)),
      [&state](std::shared_ptr<const RunResultData>&& data) { return wrap_run_result(state, std::move(data)); }));
}

// A started continuation on its way to Python. One that is never delivered (its future was
// cancelled, or its object could not be made) is interrupted: nobody could watch or finish it.
class StartedContinuation {
 public:
  StartedContinuation(AgentStreamHandle handle, LeasePtr lease)
      : handle_(std::move(handle)), lease_(std::move(lease)) {}
  StartedContinuation(StartedContinuation&& other) noexcept
      : handle_(std::exchange(other.handle_, std::nullopt)), lease_(std::move(other.lease_)) {}
  StartedContinuation& operator=(StartedContinuation&&) = delete;
  ~StartedContinuation() {
    if (handle_) (void)handle_->control.interrupt();
  }

  Ref wrap(ModuleState& state, SharedSession session) && {
    AgentStreamHandle handle = std::move(*handle_);
    handle_.reset();
    return wrap_agent_stream(state, std::move(handle), std::move(session), std::move(lease_));
  }

 private:
  std::optional<AgentStreamHandle> handle_;
  LeasePtr lease_;
};

// Holds the session's mutex while it injects and starts the live run, never across the run.
asio::awaitable<std::expected<StartedContinuation, PyFutureError>> start_continuation(SharedSession session,
                                                                                      LeasePtr lease,
                                                                                      AgentHitlResults results) {
  std::optional<AgentStreamHandle> handle;
  std::optional<PyFutureError> refused;
  {
    auto guard = co_await session->lock();
    if (results.approvals.empty() && results.deferred_results.empty()) {
      // Nothing given: only returns an earlier injection left in the context can go on.
      if (guard->context().pending_tool_returns.empty()) refused = hitl_error_to_py(AgentHitlError::no_waiting_run());
    } else {
      auto injecting = guard->inject_hitl_results(std::move(results));
      auto injected = co_await std::move(injecting);
      if (!injected) refused = hitl_error_to_py(injected.error());
    }
    if (!refused) handle = guard->stream_with_run_and_stream_options("", {}, kPythonStreamOptions);
  }
  if (refused) {
    release(lease);
    co_return std::unexpected(std::move(*refused));
  }
  if (lease) lease->fill_active_control(handle->control_handle());
  co_return StartedContinuation(std::move(*handle), std::move(lease));
}

}  // namespace

Ref resume_after_hitl(ModuleState& state, const ResumeTarget& target, PyObject* approvals,
                      PyObject* deferred_results) {
  return spawn_resume(state, target, nullptr, approvals, deferred_results);
}

Ref resume_after_hitl_for_state(ModuleState& state, const ResumeTarget& target, PyObject* run_state,
                                PyObject* approvals, PyObject* deferred_results) {
  return spawn_resume(state, target, run_state, approvals, deferred_results);
}

Ref resume_after_hitl_stream(ModuleState& state, const ResumeTarget& target, PyObject* approvals,
                             PyObject* deferred_results) {
  auto lease = take_lease(target, true);
  if (!lease) return nullptr;
  auto results = parse_hitl_results(state, approvals, deferred_results);
  if (!results) return nullptr;
  return Ref::steal(runtime::spawn_py_future(
      state, start_continuation(target.session, std::move(*lease), std::move(*results)),
      [&state, session = target.session](StartedContinuation&& started) {
        return std::move(started).wrap(state, session);
      }));
}

}  // namespace quorvantis::python::agent
