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

}  // namespace

TypeBuilder& add_stream_control_methods(TypeBuilder& builder) {
  builder
      .method<kSteer, steer>("Steer the live run with a user instruction; resolves to the control receipt.")
      .method<kSendMessage, send_message>("Post a bus message to the live run; resolves to the control receipt.")
      .method<kInterrupt, interrupt>("Request the live run's cancellation, with an optional reason.");
  return add_resume_methods<resume_target>(
      builder,
      {"Resume the stream's session after human decisions; resolves to a RunResult.",
       "Resume the given waiting run state of the stream's session after human decisions; resolves to a RunResult.",
       "Resume the stream's session after human decisions as a new live run; resolves to an AgentStream."});
}

}  // namespace quorvantis::python::agent
