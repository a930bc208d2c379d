#pragma once
// Resuming a session's waiting run after human decisions, for `AgentSession` and for the
// `AgentStream`s bound to a session alike. Each call takes the resume's lease at once
// (`agent::take_resume_lease`; "session is busy"), reads its arguments, and starts the awaitable.
// The lock must be held; null with an exception set.

#include <memory>
#include <optional>

#include "quorvantis/python/agent/agent_stream.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"
#include "quorvantis/python/signature.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::agent {

// The session a resume acts on and the lease state of its operations (null: none is taken).
using ResumeTarget = quorvantis::agent::LeasedSession;

// Injects the decisions into the session's waiting run and runs it to its next stop; a `RunResult`.
Ref resume_after_hitl(ModuleState& state, const ResumeTarget& target, PyObject* approvals,
                      PyObject* deferred_results);

// The same against the given run state, read as "run state" before the decisions.
Ref resume_after_hitl_for_state(ModuleState& state, const ResumeTarget& target, PyObject* run_state,
                                PyObject* approvals, PyObject* deferred_results);

// Injects the decisions (none given: the context's pending tool returns must be there already) and
// starts the continuation as a live run; an `AgentStream` that holds the lease and whose control
// fills the session's active-control slot.
Ref resume_after_hitl_stream(ModuleState& state, const ResumeTarget& target, PyObject* approvals,
                             PyObject* deferred_results);

// ---- the three methods, as `AgentSession` and `AgentStream` both have them ----

// The target of `self`'s resumes; none with an exception set, raised before any argument is read.
using ResumeTargetOf = std::optional<ResumeTarget> (*)(PyObject* self);

// The doc texts of the three methods.
struct ResumeDocs {
  const char* resume;
  const char* for_state;
  const char* stream;
};

namespace resume_methods {

inline constexpr auto kResume =
    signature("resume_after_hitl", arg<Ref>("approvals", none), arg<Ref>("deferred_results", none)).noting_failures();
inline constexpr auto kResumeForState =
    signature("resume_after_hitl_for_state", arg<Ref>("state"), arg<Ref>("approvals", none),
              arg<Ref>("deferred_results", none))
        .noting_failures();
inline constexpr auto kResumeStream =
    signature("resume_after_hitl_stream", arg<Ref>("approvals", none), arg<Ref>("deferred_results", none))
        .noting_failures();

template <ResumeTargetOf Target>
Ref resume(Call call, Ref approvals, Ref deferred_results) {
  auto target = Target(call.self);
  if (!target) return nullptr;
  return resume_after_hitl(call.state, *target, approvals.get(), deferred_results.get());
}

template <ResumeTargetOf Target>
Ref resume_for_state(Call call, Ref state, Ref approvals, Ref deferred_results) {
  auto target = Target(call.self);
  if (!target) return nullptr;
  return resume_after_hitl_for_state(call.state, *target, state.get(), approvals.get(), deferred_results.get());
}

template <ResumeTargetOf Target>
Ref resume_stream(Call call, Ref approvals, Ref deferred_results) {
  auto target = Target(call.self);
  if (!target) return nullptr;
  return resume_after_hitl_stream(call.state, *target, approvals.get(), deferred_results.get());
}

}  // namespace resume_methods

// Adds `resume_after_hitl`, `resume_after_hitl_for_state` and `resume_after_hitl_stream`.
template <ResumeTargetOf Target>
TypeBuilder& add_resume_methods(TypeBuilder& builder, const ResumeDocs& docs) {
  using namespace resume_methods;
  return builder.method<kResume, resume<Target>>(docs.resume)
      .template method<kResumeForState, resume_for_state<Target>>(docs.for_state)
      .template method<kResumeStream, resume_stream<Target>>(docs.stream);
}

}  // namespace quorvantis::python::agent
