#include "quorvantis/agent/public_error.hpp"

#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/handles/bound_stream.hpp"
#include "quorvantis/agent/handles/run_result_projection.hpp"
#include "quorvantis/agent/live/stream_error.hpp"
#include "quorvantis/agent/session/hitl_error.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/runtime/definition/agent_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::agent {
namespace {

using Py = PublicError::Kind;

struct Expected {
  Py kind;
  std::string message;
  std::string code = {};
};

void expect_error(const PublicError& error, const Expected& expected, std::string_view label) {
  EXPECT_EQ(error.kind, expected.kind) << label;
  EXPECT_EQ(error.message, expected.message) << label;
  EXPECT_EQ(error.code, expected.code) << label;
}

TEST(PublicErrorOfRunError, EachRunErrorKindChoosesItsClassAndText) {
  using runtime::AgentError;
  struct Case {
    AgentError error;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {AgentError::model(model::ModelError::transport("connection reset")),
       {Py::model, "transport failed: connection reset"}},
      {AgentError::capability("boom"), {Py::agent, "capability error: boom"}},
      {AgentError::cancelled("user stop"), {Py::cancelled, "user stop"}},
      {AgentError::capability_order(runtime::CapabilityOrderError::duplicate_id("x")),
       {Py::agent, "capability id 'x' is duplicated"}},
      {AgentError::structured_output("bad"), {Py::output, "structured output error: bad"}},
      {AgentError::dynamic_instruction("nope"), {Py::agent, "dynamic instruction error: nope"}},
      {AgentError::output_retry_limit_exceeded(2), {Py::output, "output retry limit exceeded after 2 retries"}},
      {AgentError::tool_retry_limit_exceeded("search", 3),
       {Py::tool, "tool \"search\" exceeded max retries count of 3"}},
      {AgentError::step_limit_exceeded(7), {Py::agent, "step limit exceeded after 7 steps"}},
      {AgentError::usage_limit_exceeded(usage::UsageLimitError::tool_calls_limit_exceeded(3, 4)),
       {Py::agent, "the next tool call(s) would exceed the tool_calls_limit of 3 (tool_calls=4)"}},
      {AgentError::execution_suspended(core::AgentExecutionNode::tool_call, "host took over"),
       {Py::agent, "agent execution suspended at ToolCall: host took over"}},
      {AgentError::executor(context::AgentExecutorError("disk full")), {Py::agent, "executor failed: disk full"}},
      {AgentError::tool_calls_require_tools(), {Py::tool, "tool calls require quorvantis-tools runtime support"}},
  };
  for (const auto& c : cases) expect_error(public_error(c.error), c.expected, runtime::agent_error_kind(c.error));
}

TEST(PublicErrorOfStreamError, RunErrorsFollowTheRunTableAndTheStreamsOwnAreStreamErrors) {
  struct Case {
    AgentStreamError error;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {AgentStreamError::agent(runtime::AgentError::cancelled("user stop")), {Py::cancelled, "user stop"}},
      {AgentStreamError::runtime_unavailable("no worker"),
       {Py::stream, "no asynchronous runtime is available for the live agent stream: no worker"}},
      {AgentStreamError::interrupted("operator"), {Py::stream, "agent stream interrupted: operator"}},
      {AgentStreamError::task_failed("panicked"), {Py::stream, "agent stream task failed: panicked"}},
  };
  for (const auto& c : cases) expect_error(public_error(c.error), c.expected, c.expected.message);
}

TEST(PublicErrorOfControlError, EveryRefusalIsACodedStateError) {
  struct Case {
    AgentControlError error;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {AgentControlError::already_completed(),
       {Py::coded_state, "agent run has already completed", "already_finished"}},
      {AgentControlError::detached(), {Py::coded_state, "agent run has been detached", "detached"}},
      {AgentControlError::no_active_run(), {Py::coded_state, "no active agent run", "no_active_run"}},
      {AgentControlError::receiver_closed(), {Py::coded_state, "agent run receiver is closed", "receiver_closed"}},
      {AgentControlError::unsupported_operation("rewind"),
       {Py::coded_state, "unsupported live-run control operation: rewind", "unsupported_control"}},
      {AgentControlError::steering_id_reused("s-1"),
       {Py::coded_state, "steering id s-1 was already used with different text", "steering_id_conflict"}},
  };
  for (const auto& c : cases) expect_error(public_error(c.error), c.expected, c.expected.code);
  // A session's control finds no live run with a text of its own and the same code.
  expect_error(no_active_session_run(), {Py::coded_state, "no active run for session", "no_active_run"},
               "no_active_run");
}

TEST(PublicErrorOfHitlError, RejectedDecisionsAreCodedAndARunFailureIsARunError) {
  struct Case {
    AgentHitlError error;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {AgentHitlError::no_waiting_run(),
       {Py::coded_state, "no waiting HITL run state is available", "no_waiting_run"}},
      {AgentHitlError::not_waiting("run-1", core::RunLifecycle::completed),
       {Py::coded_state, "run run-1 is not waiting on HITL: Completed", "stale_interaction"}},
      {AgentHitlError::no_pending_hitl(),
       {Py::coded_state, "waiting run has no pending HITL tool calls", "no_pending_hitl"}},
      {AgentHitlError::unknown_approval("call-9"),
       {Py::coded_state, "unknown approval tool call id: call-9", "incompatible_interaction"}},
      {AgentHitlError::unknown_deferred("d-9"),
       {Py::coded_state, "unknown deferred request id: d-9", "incompatible_interaction"}},
      {AgentHitlError::duplicate_decision("call-1"),
       {Py::coded_state, "duplicate HITL decision for id: call-1", "duplicate_interaction"}},
      {AgentHitlError::missing_decisions("approvals", {"a", "b"}),
       {Py::coded_state, "missing HITL decisions for pending approvals: [\"a\", \"b\"]", "missing_interaction"}},
      {AgentHitlError::missing_tool_call("call-2"),
       {Py::coded_state, "missing original tool call for pending approval: call-2", "missing_tool_call"}},
      {AgentHitlError::deferred_result_not_terminal("d-1", session::ExecutionStatus::running),
       {Py::coded_state, "deferred result d-1 is not terminal: Running", "deferred_result_not_terminal"}},
      {AgentHitlError::durable_preparation_required(),
       {Py::coded_state, "durable HITL effects require prepared continuation validation and a started resume claim",
        "durable_preparation_required"}},
      {AgentHitlError::agent_failed(runtime::AgentError::model(model::ModelError::transport("reset"))),
       {Py::model, "transport failed: reset"}},
  };
  for (const auto& c : cases) expect_error(public_error(c.error), c.expected, c.expected.message);
}

TEST(PublicErrorOfDurabilityError, OwnFailuresAreStateErrorsAndWrappedOnesAreDelegated) {
  using durable::AgentDurabilityError;
  struct Case {
    AgentDurabilityError error;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {AgentDurabilityError::not_bound(), {Py::state, "agent runtime is not bound to a durable session store"}},
      {AgentDurabilityError::session_mismatch("s-1", "s-2"),
       {Py::state, "durable runtime is bound to session s-1, not s-2"}},
      {AgentDurabilityError::missing_checkpoint_state("s-1", "r-1"),
       {Py::state, "resume snapshot for s-1:r-1 has no checkpoint state"}},
      {AgentDurabilityError::invalid_continuation_evidence("no claim"),
       {Py::state, "invalid durable continuation evidence: no claim"}},
      {AgentDurabilityError::store(session::SessionStoreError::stale_fence("lease 3")),
       {Py::state, "session stale fence: lease 3"}},
      {AgentDurabilityError::replay(stream::ReplayError::invalid_cursor("behind")),
       {Py::state, "invalid replay cursor: behind"}},
      {AgentDurabilityError::missing_publication_sink("archive", "p-1"),
       {Py::state, "publication p-1 requires missing archive sink"}},
      {AgentDurabilityError::hitl(AgentHitlError::unknown_deferred("d-9")),
       {Py::coded_state, "unknown deferred request id: d-9", "incompatible_interaction"}},
      {AgentDurabilityError::agent(runtime::AgentError::step_limit_exceeded(4)),
       {Py::agent, "step limit exceeded after 4 steps"}},
      {AgentDurabilityError::stream(AgentStreamError::interrupted("operator")),
       {Py::stream, "agent stream interrupted: operator"}},
  };
  for (const auto& c : cases) expect_error(public_error(c.error), c.expected, c.expected.message);
}

TEST(PublicErrorOfBoundStreamError, AFinishedStreamIsAStreamErrorAndAFailedTaskTheGenericClass) {
  struct Case {
    BoundStreamError error;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {BoundStreamError::already_completed(), {Py::stream, BoundStreamError::already_completed().display()}},
      {BoundStreamError::task_failed("worker lost"), {Py::generic, "worker lost"}},
      {BoundStreamError::stream(AgentStreamError::agent(runtime::AgentError::cancelled("user stop"))),
       {Py::cancelled, "user stop"}},
      {BoundStreamError::durability(durable::AgentDurabilityError::not_bound()),
       {Py::state, "agent runtime is not bound to a durable session store"}},
  };
  for (const auto& c : cases) expect_error(public_error(c.error), c.expected, c.expected.message);
}

TEST(PublicErrorOfEnvironmentError, IsAStateErrorWithItsDisplayText) {
  const auto error = environment::EnvironmentError::not_found("no such file");
  expect_error(public_error(error), {Py::state, error.display()}, "not_found");
}

TEST(PublicErrorOfResultWriteError, IsTheGenericClassNamingTheExceptionASyncCallerRaises) {
  expect_error(public_error(ResultWriteError(ResultWriteError::Kind::result, "bad float")),
               {Py::generic, "ValueError: serialization failed: bad float"}, "result");
  expect_error(public_error(ResultWriteError(ResultWriteError::Kind::record, "bad utf-8")),
               {Py::generic, "RuntimeError: failed to serialize stream record: bad utf-8"}, "record");
}

}  // namespace
}  // namespace quorvantis::agent
