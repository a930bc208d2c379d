#include "quorvantis/python/agent/error_mapping.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::python::agent {
namespace {

using Py = PyFutureError::Kind;

struct Expected {
  Py kind;
  std::string message;
  std::string code = {};
};

void expect_error(const PyFutureError& error, const Expected& expected, std::string_view label) {
  EXPECT_EQ(error.kind(), expected.kind) << label;
  EXPECT_EQ(error.message(), expected.message) << label;
  EXPECT_EQ(error.code(), expected.code) << label;
}

TEST(FromAgentError, EachRunErrorKindChoosesItsClassAndText) {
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
  for (const auto& c : cases) expect_error(from_agent_error(c.error), c.expected, runtime::agent_error_kind(c.error));
}

}  // namespace
}  // namespace quorvantis::python::agent
