#include "quorvantis/runtime/definition/agent_override.hpp"

#include <gtest/gtest.h>

#include "quorvantis/model/test_models.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::runtime {
namespace {

using base::Json;

Agent base_agent() {
  tools::ToolRegistry tools;
  tools.insert(tools::test_support::fake_tool("own"));
  model::ModelRequestParameters params;
  params.allow_text_output = false;
  return Agent(std::make_shared<model::TestModel>(model::TestModel::with_text("ok")))
      .with_tools(std::move(tools))
      .with_request_params(std::move(params));
}

tools::ToolsetPtr toolset(std::string name) {
  return std::make_shared<tools::StaticToolset>(std::move(name));
}

TEST(AgentOverride, ToolsAndToolsets) {
  Agent agent = base_agent();
  agent.toolsets.push_back(toolset("agent_set"));
  tools::ToolRegistry given;
  given.insert(tools::test_support::fake_tool("given"));

  const Agent replaced = agent.override_config().with_tools(given).toolset(toolset("extra")).into_agent();
  EXPECT_EQ(replaced.tools.names(), (std::vector<std::string>{"given"}));
  ASSERT_EQ(replaced.toolsets.size(), 1u);
  EXPECT_EQ(replaced.toolsets[0]->name(), "extra");

  EXPECT_TRUE(agent.override_config().toolset(toolset("extra")).with_tools(given).agent().toolsets.empty());

  const Agent appended = agent.override_config().append_tools(given).into_agent();
  EXPECT_EQ(appended.tools.names(), (std::vector<std::string>{"given", "own"}));
  EXPECT_EQ(appended.toolsets.size(), 1u);
  EXPECT_EQ(agent.tools.names(), (std::vector<std::string>{"own"}));  // the agent itself is untouched
}

TEST(AgentOverride, WholeValuesAndOutputPolicies) {
  const Agent agent = base_agent();
  const Agent copy = agent.override_config().request_params(model::ModelRequestParameters{}).into_agent();
  EXPECT_EQ(copy.request_params.allow_text_output, std::nullopt);
  EXPECT_EQ(agent.request_params.allow_text_output, false);

  const OutputSchema schema("answer", Json{{"type", "object"}});
  const Agent with_policy = agent.override_config().output_policy(OutputPolicy::tool_or_text(schema)).into_agent();
  ASSERT_EQ(with_policy.output_functions.size(), 1u);
  EXPECT_EQ(with_policy.output_functions[0]->definition().name, "answer");
  ASSERT_TRUE(with_policy.output_schema);
  EXPECT_EQ(*with_policy.output_schema, schema);
  EXPECT_EQ(with_policy.request_params.output_mode, model::OutputMode::tool_or_text);
  EXPECT_EQ(with_policy.request_params.allow_text_output, true);
  EXPECT_TRUE(agent.output_functions.empty());
  EXPECT_FALSE(agent.output_schema);

  // A structured policy keeps the mode and adds no output tool; retries replace the agent's.
  auto structured = OutputPolicy::structured(schema);
  structured.retries = 4;
  const Agent kept = agent.override_config().output_policy(structured).into_agent();
  EXPECT_TRUE(kept.output_functions.empty());
  EXPECT_EQ(kept.request_params.output_mode, agent.request_params.output_mode);
  EXPECT_EQ(kept.max_output_retries, 4u);
}

}  // namespace
}  // namespace quorvantis::runtime
