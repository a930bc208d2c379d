#include "quorvantis/python/agent/hitl_resume.hpp"

#include <expected>
#include <optional>
#include <utility>

#include "quorvantis/agent/session_resume.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/python/agent/error_mapping.hpp"
#include "quorvantis/python/agent/hitl_decisions.hpp"
#include "quorvantis/python/agent/run.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/bridge.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC 12 false positive on Asio coroutine frames

namespace quorvantis::python::agent {

namespace {

using quorvantis::agent::LeasePtr;
using quorvantis::agent::SessionStream;

// Read as "invalid run state: {reason}".
constexpr std::string_view kRunStateLabel = "run state";

// The lease of one resume, or nothing with "session is busy" raised.
std::optional<LeasePtr> take_lease(const ResumeTarget& target, quorvantis::agent::SessionResumeKind kind) {
  auto lease = quorvantis::agent::take_resume_lease(target, kind);
  if (!lease) {
    raise(PyExc_RuntimeError, "{}", quorvantis::agent::kSessionBusy);
    return std::nullopt;
  }
  return std::move(*lease);
}

// `run_state` null: the session's own waiting run. The state is read before the decisions.
Ref spawn_resume(ModuleState& state, const ResumeTarget& target, PyObject* run_state, PyObject* approvals,
                 PyObject* deferred_results) {
  auto lease = take_lease(target, quorvantis::agent::SessionResumeKind::run);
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
  return spawn_run_result(state, quorvantis::agent::resume_session_after_hitl(target.session, std::move(*lease),
                                                                              std::move(*results), std::move(decoded)));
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

// A continuation that is never delivered (its future was cancelled, or its object could not be
// made) is interrupted as its `SessionStream` is dropped.
Ref resume_after_hitl_stream(ModuleState& state, const ResumeTarget& target, PyObject* approvals,
                             PyObject* deferred_results) {
  auto lease = take_lease(target, quorvantis::agent::SessionResumeKind::stream);
  if (!lease) return nullptr;
  auto results = parse_hitl_results(state, approvals, deferred_results);
  if (!results) return nullptr;
  return Ref::steal(bridge::spawn_py_future(
      state,
      quorvantis::agent::resume_session_after_hitl_stream(target.session, std::move(*lease), std::move(*results),
                                                          kPythonStreamOptions),
      [&state](SessionStream&& started) { return wrap_agent_stream(state, std::move(started)); }));
}

}  // namespace quorvantis::python::agent
