#include "quorvantis/python/agent/agent_session.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "quorvantis/agent/live/control.hpp"
#include "quorvantis/agent/session/resume.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/python/agent/agent_conversions.hpp"
#include "quorvantis/python/agent/agent_stream.hpp"
#include "quorvantis/python/agent/run.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/signature.hpp"

namespace quorvantis::python::agent {

// Named: a unity batch merges the anonymous namespaces of the agent classes' files.
namespace run_control {
namespace {

using quorvantis::agent::AgentControlError;
using quorvantis::agent::AgentControlHandle;
using quorvantis::agent::AgentControlReceipt;
using quorvantis::agent::LeasedSession;
using quorvantis::agent::LeasePtr;
using quorvantis::agent::SessionResumeKind;
using quorvantis::agent::SessionStream;

// Read as "invalid run state: {reason}".
constexpr std::string_view kRunStateLabel = "run state";

quorvantis::agent::BoundStream& stream_core(PyObject* self) { return *Boxed<PyAgentStream>::of(self).core; }
const PySession& session_of(PyObject* self) { return Boxed<PySession>::of(self); }

// ---- the live run ----

// The control of `self`'s live run; none with an exception set.
using LiveRunOf = std::optional<AgentControlHandle> (*)(PyObject* self);

std::optional<AgentControlHandle> stream_run(PyObject* self) { return stream_core(self).controller().control_handle(); }

// The live run of the session's latest stream, while that stream holds the lease; otherwise
// nothing, with the coded "no_active_run" error raised. A `run` never fills the slot.
std::optional<AgentControlHandle> session_run(PyObject* self) {
  auto control = session_of(self).leases->active_control();
  if (!control) state_error_with_code();
  return control;
}

// The submissions hold the run's shared state, so the control handle need not outlive them.
Ref spawn_receipt(ModuleState& state,
                  boost::asio::awaitable<std::expected<AgentControlReceipt, AgentControlError>> operation) {
  return Ref::steal(bridge::spawn_py_future(state, std::move(operation), [](AgentControlReceipt&& receipt) {
    return control_receipt_to_py(receipt);
  }));
}

constexpr auto kSteer =
    signature("steer", arg<std::string>("text"), arg<std::optional<std::string>>("id", none))
        .noting_failures()
        .returns("asyncio.Future[dict[str, Any]]");
template <LiveRunOf LiveRun>
Ref steer(Call call, std::string text, std::optional<std::string> id) {
  auto control = LiveRun(call.self);
  if (!control) return nullptr;
  return spawn_receipt(call.state, control->steer(std::move(id), std::move(text)));
}

constexpr auto kSendMessage =
    signature("send_message", arg<Ref>("message")).noting_failures().returns("asyncio.Future[dict[str, Any]]");
template <LiveRunOf LiveRun>
Ref send_message(Call call, Ref message) {
  auto parsed = parse_bus_message(call.state, message.get());
  if (!parsed) return nullptr;
  auto control = LiveRun(call.self);
  if (!control) return nullptr;
  return spawn_receipt(call.state, control->send_message(std::move(*parsed)));
}

constexpr auto kInterrupt =
    signature("interrupt", arg<std::optional<std::string>>("reason", none)).noting_failures().returns("None");
template <LiveRunOf LiveRun>
Ref interrupt(Call call, std::optional<std::string> reason) {
  auto control = LiveRun(call.self);
  if (!control) return nullptr;
  // Never refused: a second interrupt, or one after the run ended, changes nothing.
  (void)control->interrupt(std::move(reason));
  return Ref::borrow(Py_None);
}

// ---- resuming after human decisions ----

// The session `self`'s resumes act on, with the lease state of its operations; none with an
// exception set, raised before any argument is read.
using ResumeTargetOf = std::optional<LeasedSession> (*)(PyObject* self);

// A stream bound to no session raises RuntimeError.
std::optional<LeasedSession> stream_session(PyObject* self) {
  auto target = stream_core(self).resume_target();
  if (!target) {
    raise(PyExc_RuntimeError, "{}", quorvantis::agent::refusal_text(target.error()));
    return std::nullopt;
  }
  return std::move(*target);
}

std::optional<LeasedSession> session_itself(PyObject* self) { return session_of(self); }

// The lease of one resume, or nothing with "session is busy" raised.
std::optional<LeasePtr> take_lease(const LeasedSession& target, SessionResumeKind kind) {
  auto lease = quorvantis::agent::take_resume_lease(target, kind);
  if (!lease) {
    raise(PyExc_RuntimeError, "{}", quorvantis::agent::kSessionBusy);
    return std::nullopt;
  }
  return std::move(*lease);
}

constexpr auto kResume =
    signature("resume_after_hitl", arg<Ref>("approvals", none), arg<Ref>("deferred_results", none))
        .noting_failures()
        .returns("asyncio.Future[RunResult]");
constexpr auto kResumeForState =
    signature("resume_after_hitl_for_state", arg<Ref>("state"), arg<Ref>("approvals", none),
              arg<Ref>("deferred_results", none))
        .noting_failures()
        .returns("asyncio.Future[RunResult]");
constexpr auto kResumeStream =
    signature("resume_after_hitl_stream", arg<Ref>("approvals", none), arg<Ref>("deferred_results", none))
        .noting_failures()
        .returns("asyncio.Future[AgentStream]");

// Injects the decisions into the given run state (null: the session's own waiting run), read
// before the decisions, and runs it to its next stop; a `RunResult`.
template <ResumeTargetOf Target>
Ref resume_for_state(Call call, Ref run_state, Ref approvals, Ref deferred_results) {
  auto target = Target(call.self);
  if (!target) return nullptr;
  auto lease = take_lease(*target, SessionResumeKind::run);
  if (!lease) return nullptr;
  std::optional<context::AgentRunState> decoded;
  if (run_state) {
    decoded = conversion::py_to_record<context::AgentRunState>(call.state, run_state.get(), kRunStateLabel);
    if (!decoded) return nullptr;
  }
  auto results = parse_hitl_results(call.state, approvals.get(), deferred_results.get());
  if (!results) return nullptr;
  return spawn_run_result(call.state, quorvantis::agent::resume_session_after_hitl(
                                          target->session, std::move(*lease), std::move(*results), std::move(decoded)));
}

template <ResumeTargetOf Target>
Ref resume(Call call, Ref approvals, Ref deferred_results) {
  return resume_for_state<Target>(call, Ref(), std::move(approvals), std::move(deferred_results));
}

// Injects the decisions (none given: the context's pending tool returns must be there already) and
// starts the continuation as a live run; an `AgentStream` that holds the lease and whose control
// fills the session's active-control slot. A continuation that is never delivered (its future was
// cancelled, or its object could not be made) is interrupted as its `SessionStream` is dropped.
template <ResumeTargetOf Target>
Ref resume_stream(Call call, Ref approvals, Ref deferred_results) {
  auto target = Target(call.self);
  if (!target) return nullptr;
  auto lease = take_lease(*target, SessionResumeKind::stream);
  if (!lease) return nullptr;
  auto results = parse_hitl_results(call.state, approvals.get(), deferred_results.get());
  if (!results) return nullptr;
  ModuleState& state = call.state;
  return Ref::steal(bridge::spawn_py_future(
      state,
      quorvantis::agent::resume_session_after_hitl_stream(target->session, std::move(*lease), std::move(*results),
                                                          kPythonStreamOptions),
      [&state](SessionStream&& started) { return wrap_agent_stream(state, std::move(started)); }));
}

// The doc texts of the methods both classes have.
struct Docs {
  const char* steer;
  const char* interrupt;
  const char* resume;
  const char* for_state;
  const char* stream;
};

template <LiveRunOf LiveRun, ResumeTargetOf Target>
TypeBuilder& add_shared_methods(TypeBuilder& builder, const Docs& docs) {
  return builder.method<kSteer, steer<LiveRun>>(docs.steer)
      .template method<kInterrupt, interrupt<LiveRun>>(docs.interrupt)
      .template method<kResume, resume<Target>>(docs.resume)
      .template method<kResumeForState, resume_for_state<Target>>(docs.for_state)
      .template method<kResumeStream, resume_stream<Target>>(docs.stream);
}

}  // namespace
}  // namespace run_control

TypeBuilder& add_stream_control_methods(TypeBuilder& builder) {
  using namespace run_control;
  builder.method<kSendMessage, send_message<stream_run>>(
      "Post a bus message to the live run; resolves to the control receipt.");
  return add_shared_methods<stream_run, stream_session>(
      builder,
      {"Steer the live run with a user instruction; resolves to the control receipt.",
       "Request the live run's cancellation, with an optional reason.",
       "Resume the stream's session after human decisions; resolves to a RunResult.",
       "Resume the given waiting run state of the stream's session after human decisions; resolves to a RunResult.",
       "Resume the stream's session after human decisions as a new live run; resolves to an AgentStream."});
}

TypeBuilder& add_session_control_methods(TypeBuilder& builder) {
  using namespace run_control;
  return add_shared_methods<session_run, session_itself>(
      builder,
      {"Steer the live run of the session's stream; resolves to the control receipt.",
       "Request the cancellation of the session stream's live run, with an optional reason.",
       "Resume the session's waiting run after human decisions; resolves to a RunResult.",
       "Resume the given waiting run state in the session after human decisions; resolves to a RunResult.",
       "Resume the session's waiting run after human decisions as a live run; resolves to an AgentStream."});
}

}  // namespace quorvantis::python::agent
