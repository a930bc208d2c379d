#include "quorvantis/python/agent/agent_session_methods.hpp"

#include <optional>
#include <string>
#include <utility>

#include "quorvantis/agent/control.hpp"
#include "quorvantis/python/agent/agent_conversions.hpp"
#include "quorvantis/python/agent/agent_session.hpp"
#include "quorvantis/python/agent/hitl_resume.hpp"
#include "quorvantis/python/agent/live_control.hpp"
#include "quorvantis/python/signature.hpp"

namespace quorvantis::python::agent {

// Named: a unity batch merges the anonymous namespaces of the stream's and the session's methods.
namespace session_control {
namespace {

const PySession& session_of(PyObject* self) { return Boxed<PySession>::of(self); }

// The live run of the session's latest stream, while that stream holds the lease; otherwise
// nothing, with the coded "no_active_run" error raised. A `run` never fills the slot.
std::optional<quorvantis::agent::AgentControlHandle> live_run(PyObject* self) {
  auto control = session_of(self).leases->active_control();
  if (!control) state_error_with_code();
  return control;
}

std::optional<ResumeTarget> resume_target(PyObject* self) { return session_of(self); }

constexpr auto kSteer =
    signature("steer", arg<std::string>("text"), arg<std::optional<std::string>>("id", none))
        .noting_failures();
Ref steer(Call call, std::string text, std::optional<std::string> id) {
  auto control = live_run(call.self);
  if (!control) return nullptr;
  return spawn_steer(call.state, std::move(*control), std::move(id), std::move(text));
}

constexpr auto kInterrupt =
    signature("interrupt", arg<std::optional<std::string>>("reason", none)).noting_failures();
Ref interrupt(Call call, std::optional<std::string> reason) {
  auto control = live_run(call.self);
  if (!control) return nullptr;
  (void)control->interrupt(std::move(reason));
  return Ref::borrow(Py_None);
}

}  // namespace

TypeBuilder& add_methods(TypeBuilder& builder) {
  builder
      .method<kSteer, steer>("Steer the live run of the session's stream; resolves to the control receipt.")
      .method<kInterrupt, interrupt>(
          "Request the cancellation of the session stream's live run, with an optional reason.");
  return add_resume_methods<resume_target>(
      builder,
      {"Resume the session's waiting run after human decisions; resolves to a RunResult.",
       "Resume the given waiting run state in the session after human decisions; resolves to a RunResult.",
       "Resume the session's waiting run after human decisions as a live run; resolves to an AgentStream."});
}

}  // namespace session_control

TypeBuilder& add_session_control_methods(TypeBuilder& builder) {
  return session_control::add_methods(builder);
}

}  // namespace quorvantis::python::agent
