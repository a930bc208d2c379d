#include "quorvantis/python/agent/agent_stream_control.hpp"

#include <optional>
#include <string>
#include <utility>

#include "quorvantis/python/agent/agent_conversions.hpp"
#include "quorvantis/python/agent/agent_stream.hpp"
#include "quorvantis/python/agent/hitl_resume.hpp"
#include "quorvantis/python/agent/live_control.hpp"
#include "quorvantis/python/signature.hpp"

namespace quorvantis::python::agent {

namespace {

quorvantis::agent::BoundStream& stream_core(PyObject* self) { return *Boxed<PyAgentStream>::of(self).core; }

// The stream's session with the lease state of its operations, or nothing with RuntimeError raised
// for a stream bound to none, before any other argument is read.
std::optional<ResumeTarget> resume_target(PyObject* self) {
  auto target = stream_core(self).resume_target();
  if (!target) {
    raise(PyExc_RuntimeError, "{}", quorvantis::agent::refusal_text(target.error()));
    return std::nullopt;
  }
  return std::move(*target);
}

constexpr auto kSteer =
    signature("steer", arg<std::string>("text"), arg<std::optional<std::string>>("id", none)).noting_failures();
Ref steer(Call call, std::string text, std::optional<std::string> id) {
  return spawn_steer(call.state, stream_core(call.self).controller().control_handle(), std::move(id), std::move(text));
}

constexpr auto kSendMessage = signature("send_message", arg<Ref>("message")).noting_failures();
Ref send_message(Call call, Ref message) {
  auto parsed = parse_bus_message(call.state, message.get());
  if (!parsed) return nullptr;
  return spawn_send_message(call.state, stream_core(call.self).controller().control_handle(), std::move(*parsed));
}

constexpr auto kInterrupt = signature("interrupt", arg<std::optional<std::string>>("reason", none)).noting_failures();
Ref interrupt(Call call, std::optional<std::string> reason) {
  // Never refused: a second interrupt, or one after the run ended, changes nothing.
  (void)stream_core(call.self).controller().control_handle().interrupt(std::move(reason));
  return Ref::borrow(Py_None);
}

constexpr auto kResume =
    signature("resume_after_hitl", arg<Ref>("approvals", none), arg<Ref>("deferred_results", none)).noting_failures();
Ref resume(Call call, Ref approvals, Ref deferred_results) {
  auto target = resume_target(call.self);
  if (!target) return nullptr;
  return resume_after_hitl(call.state, *target, approvals.get(), deferred_results.get());
}

constexpr auto kResumeForState =
    signature("resume_after_hitl_for_state", arg<Ref>("state"), arg<Ref>("approvals", none),
              arg<Ref>("deferred_results", none))
        .noting_failures();
Ref resume_for_state(Call call, Ref state, Ref approvals, Ref deferred_results) {
  auto target = resume_target(call.self);
  if (!target) return nullptr;
  return resume_after_hitl_for_state(call.state, *target, state.get(), approvals.get(), deferred_results.get());
}

constexpr auto kResumeStream =
    signature("resume_after_hitl_stream", arg<Ref>("approvals", none), arg<Ref>("deferred_results", none))
        .noting_failures();
Ref resume_stream(Call call, Ref approvals, Ref deferred_results) {
  auto target = resume_target(call.self);
  if (!target) return nullptr;
  return resume_after_hitl_stream(call.state, *target, approvals.get(), deferred_results.get());
}

}  // namespace

TypeBuilder& add_stream_control_methods(TypeBuilder& builder) {
  return builder
      .method<kSteer, steer>("Steer the live run with a user instruction; resolves to the control receipt.")
      .method<kSendMessage, send_message>("Post a bus message to the live run; resolves to the control receipt.")
      .method<kInterrupt, interrupt>("Request the live run's cancellation, with an optional reason.")
      .method<kResume, resume>("Resume the stream's session after human decisions; resolves to a RunResult.")
      .method<kResumeForState, resume_for_state>(
          "Resume the given waiting run state of the stream's session after human decisions; resolves to a RunResult.")
      .method<kResumeStream, resume_stream>(
          "Resume the stream's session after human decisions as a new live run; resolves to an AgentStream.");
}

}  // namespace quorvantis::python::agent
