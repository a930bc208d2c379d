#include "quorvantis/agent/subagent/tool_definitions.hpp"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "quorvantis/agent/subagent/subagent_testing.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::agent::subagent {
namespace {

using test_support::answering_handler;
using test_support::subagent_golden;

// One of each tool, the background one under both of its names.
std::map<std::string, tools::ToolPtr> every_delegation_tool() {
  return {
      {"delegate", registry::blocking_delegate_tool("delegate", true, answering_handler<BlockingDelegateArgs>())},
      {"delegate (background)",
       registry::background_delegate_tool("delegate", std::string(registry::kAsyncDelegateToolDescription),
                                          answering_handler<DelegateArgs>())},
      {"spawn_delegate",
       registry::background_delegate_tool("spawn_delegate", std::string(registry::kSpawnDelegateToolDescription),
                                          answering_handler<DelegateArgs>())},
      {"wait_subagent", registry::wait_subagent_tool(answering_handler<WaitSubagentArgs>())},
      {"steer_subagent", registry::steer_subagent_tool(answering_handler<SteerSubagentArgs>())},
      {"cancel_subagent", registry::cancel_subagent_tool(answering_handler<CancelSubagentArgs>())},
      {"subagent_info", registry::subagent_info_tool(answering_handler<tools::EmptyToolArgs>())},
  };
}

TEST(DelegationToolDefinitions, SchemasDescriptionsAndMetadataMatchTheGoldens) {
  const auto tools = every_delegation_tool();
  const std::map<std::string, std::string> schema_goldens = {{"delegate", "BlockingDelegateArgs"},
                                                             {"delegate (background)", "DelegateArgs"},
                                                             {"spawn_delegate", "DelegateArgs"},
                                                             {"wait_subagent", "WaitSubagentArgs"},
                                                             {"steer_subagent", "SteerSubagentArgs"},
                                                             {"cancel_subagent", "CancelSubagentArgs"}};
  const auto descriptions = base::Json::parse(subagent_golden("descriptions.json"));
  ASSERT_EQ(descriptions.size(), tools.size());
  for (const auto& [key, tool] : tools) {
    SCOPED_TRACE(key);
    EXPECT_EQ(tool->description(), descriptions.at(key).get<std::string>());
    if (key == "subagent_info") {
      EXPECT_EQ(base::dump_json(tool->metadata()), subagent_golden("subagent_info_metadata.json"));
    } else {
      EXPECT_EQ(base::dump_json(tool->parameters_schema()), subagent_golden(schema_goldens.at(key) + ".schema.json"));
      EXPECT_EQ(base::dump_json(tool->metadata()), subagent_golden("delegation_metadata.json"));
    }
  }
  EXPECT_EQ(tools.at("spawn_delegate")->name(), "spawn_delegate");
  EXPECT_EQ(tools.at("wait_subagent")->name(), "wait_subagent");
  EXPECT_EQ(tools.at("subagent_info")->name(), "subagent_info");
}

using SampleDecoder = std::function<base::Decoded<bool>(const base::Json&)>;

template <class Args>
SampleDecoder sample_decoder() {
  return [](const base::Json& json) -> base::Decoded<bool> {
    auto decoded = base::from_json<Args>(json);
    if (!decoded) return base::forward_error(decoded);
    return true;
  };
}

// The samples the schema checker in the Python tests reads too: both must reach the column's
// decision, and the schemas refuse the second spelling "name" that the decoder takes.
TEST(DelegationArguments, DecoderDecidesEverySampleAsRecorded) {
  const std::map<std::string, SampleDecoder> decoders = {
      {"BlockingDelegateArgs", sample_decoder<BlockingDelegateArgs>()},
      {"DelegateArgs", sample_decoder<DelegateArgs>()},
      {"WaitSubagentArgs", sample_decoder<WaitSubagentArgs>()},
      {"SteerSubagentArgs", sample_decoder<SteerSubagentArgs>()},
      {"CancelSubagentArgs", sample_decoder<CancelSubagentArgs>()}};
  const auto samples = base::Json::parse(subagent_golden("argument_samples.json"));
  ASSERT_FALSE(samples.empty());
  for (const auto& sample : samples) {
    SCOPED_TRACE(sample.dump());
    const auto decoded = decoders.at(sample.at("record").get<std::string>())(sample.at("arguments"));
    EXPECT_EQ(decoded.has_value(), sample.at("decoder").get<bool>());
  }
}

TEST(DelegationArguments, DecodingTable) {
  const auto by_name = base::from_json<BlockingDelegateArgs>(base::Json::parse(R"({"name":"a","prompt":"p"})"));
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->subagent_name, "a");
  EXPECT_TRUE(by_name->metadata.is_null());

  struct Refusal {
    const char* arguments;
    const char* message;
  };
  for (const auto& row : {
           Refusal{R"({"name":"a","subagent_name":"a","prompt":"p"})", "duplicate field `subagent_name`"},
           Refusal{R"({"subagent_name":"a","prompt":"p","task":"t"})",
                   "unknown field `task`, expected one of `name`, `subagent_name`, `prompt`, `agent_id`, "
                   "`linked_task_id`, `metadata`"},
       }) {
    const auto decoded = base::from_json<BlockingDelegateArgs>(base::Json::parse(row.arguments));
    ASSERT_FALSE(decoded.has_value()) << row.arguments;
    EXPECT_EQ(decoded.error().message, row.message);
  }
  EXPECT_EQ(base::from_json<DelegateArgs>(base::Json::parse(R"({"subagent_name":"a","prompt":"p","metadata":1})"))
                .error()
                .message,
            "unknown field `metadata`, expected one of `name`, `subagent_name`, `prompt`, `agent_id`, "
            "`linked_task_id`");
  EXPECT_EQ(base::from_json<WaitSubagentArgs>(base::Json::parse(R"({"id":1})")).error().message,
            "unknown field `id`, expected `attempt_id` or `timeout_seconds`");

  const auto empty_wait = base::from_json<WaitSubagentArgs>(base::Json::object());
  ASSERT_TRUE(empty_wait.has_value());
  EXPECT_EQ(empty_wait->attempt_id, std::nullopt);
  EXPECT_EQ(empty_wait->timeout_seconds, 30.0);
  EXPECT_EQ(base::from_json<WaitSubagentArgs>(base::Json::parse(R"({"timeout_seconds":5})"))->timeout_seconds, 5.0);

  const auto steer = base::from_json<SteerSubagentArgs>(
      base::Json::parse(R"({"attempt_id":"x","message":"m","steering_id":null})"));
  ASSERT_TRUE(steer.has_value());
  EXPECT_EQ(steer->steering_id, std::nullopt);
}

std::vector<std::string> offered_names(const tools::ToolRegistry& tools, const context::AgentContext& context) {
  std::vector<std::string> names;
  for (const auto& definition : tools.definitions_for_context(context)) names.push_back(definition.name);
  return names;
}

TEST(DelegationToolDefinitions, ControlToolsAreOfferedToTheMainAgentOnly) {
  tools::ToolRegistry tools;
  tools.insert(registry::blocking_delegate_tool("delegate", false, answering_handler<BlockingDelegateArgs>()));
  tools.insert(registry::background_delegate_tool("spawn_delegate", "spawn", answering_handler<DelegateArgs>()));
  tools.insert(registry::wait_subagent_tool(answering_handler<WaitSubagentArgs>()));
  tools.insert(registry::steer_subagent_tool(answering_handler<SteerSubagentArgs>()));
  tools.insert(registry::cancel_subagent_tool(answering_handler<CancelSubagentArgs>()));
  tools.insert(registry::subagent_info_tool(answering_handler<tools::EmptyToolArgs>()));

  const std::vector<std::string> everything_offered = {"cancel_subagent", "spawn_delegate", "steer_subagent",
                                                       "subagent_info", "wait_subagent"};
  const std::vector<std::string> child_offered = {"spawn_delegate", "subagent_info"};

  const context::AgentContext main;
  EXPECT_EQ(offered_names(tools, main), everything_offered);

  auto with_parent_run = main;
  with_parent_run.parent_run_id = core::RunId("run_parent");
  auto with_parent_agent = main;
  with_parent_agent.metadata.insert_or_assign(std::string(context::kParentAgentIdKey), "main");
  context::AgentContext worker(core::AgentId("worker"));
  for (const auto* child : {&with_parent_run, &with_parent_agent, &worker}) {
    EXPECT_EQ(offered_names(tools, *child), child_offered);
  }

  tools.insert(registry::blocking_delegate_tool("delegate", true, answering_handler<BlockingDelegateArgs>()));
  EXPECT_EQ(offered_names(tools, worker), (std::vector<std::string>{"delegate", "spawn_delegate", "subagent_info"}));
}

}  // namespace
}  // namespace quorvantis::agent::subagent
