#include "quorvantis/agent/live/run_options.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/bundles/task_tools.hpp"

namespace quorvantis::agent {
namespace {

// What a run option can change on an agent, in a form a test can compare.
base::Json run_agent_shape(const runtime::Agent& agent) {
  base::Json toolsets = base::Json::array();
  for (const auto& toolset : agent.toolsets) toolsets.push_back(toolset->name());
  return {{"tools", agent.tools.names()},
          {"toolsets", toolsets},
          {"instructions", agent.instructions},
          {"model_settings", agent.model_settings.has_value()},
          {"output_schema", agent.output_schema.has_value()},
          {"tool_config", agent.tool_config ? base::to_json(*agent.tool_config) : base::Json(nullptr)}};
}

tools::ToolRegistry registry_of(const tools::ToolsetPtr& toolset, std::size_t count) {
  tools::ToolRegistry registry;
  const auto toolset_tools = toolset->get_tools();
  for (std::size_t index = 0; index < count; ++index) registry.insert(toolset_tools.at(index));
  return registry;
}

context::SecurityConfig review_security() {
  context::SecurityConfig security;
  context::ShellReviewConfig review;
  review.enabled = true;
  security.shell_review = review;
  return security;
}

context::ToolConfig small_tool_config() {
  context::ToolConfig config;
  config.edit_max_file_size = 7;
  return config;
}

struct RunOptionsRow {
  std::string_view name;
  std::function<AgentRunOptions()> options;
  // The context's metadata, security and tool configuration during the run and after the restore.
  std::string_view metadata_during;
  std::string_view metadata_after;
  bool restore_expected;
  std::optional<context::SecurityConfig> security_during{};
  // What the run itself does to its context.
  std::function<void(context::AgentContext&)> run{};
};

TEST(RunOptions, ContextOverridesAndTheirRestore) {
  const auto base_toolset = bundles::task_tools();
  const auto base_agent = [&] {
    auto agent = test_support::scripted_agent({});
    agent.tools = registry_of(base_toolset, 1);
    agent.toolsets.push_back(base_toolset);
    agent.instructions = {"Be brief."};
    return agent;
  }();

  const std::vector<RunOptionsRow> rows{
      {"nothing set", [] { return AgentRunOptions{}; }, R"({"k":"old","keep":1})", R"({"k":"old","keep":1})", false},
      {"three values for one key",
       [] {
         return AgentRunOptions{}
             .with_context_metadata({{"k", "context"}, {"added", true}})
             .with_trace_metadata({{"k", "trace"}});
       },
       R"({"added":true,"k":"trace","keep":1})", R"({"k":"old","keep":1})", true},
      {"trace setter twice",
       [] { return AgentRunOptions{}.with_trace_metadata({{"t", 1}}).with_trace_metadata({{"t", 2}}); },
       R"({"k":"old","keep":1,"t":2})", R"({"k":"old","keep":1})", true},
      {"security on a context without one", [] { return AgentRunOptions{}.with_security(review_security()); },
       R"({"k":"old","keep":1})", R"({"k":"old","keep":1})", true, review_security()},
      {"tool config alone", [] { return AgentRunOptions{}.with_tool_config(small_tool_config()); },
       R"({"k":"old","keep":1})", R"({"k":"old","keep":1,"run":"wrote"})", true, std::nullopt,
       [](context::AgentContext& context) {
         // The run overlays the agent's tool configuration on the context's.
         context.merge_tool_config(small_tool_config());
         context.metadata["run"] = "wrote";
       }},
      // What a tool writes during a run with trace metadata stays after the restore.
      {"a tool's key survives", [] { return AgentRunOptions{}.with_trace_metadata({{"t", 1}, {"keep", 2}}); },
       R"({"k":"old","keep":2,"t":1})", R"({"k":"old","keep":1,"tool":"note"})", true, std::nullopt,
       [](context::AgentContext& context) { context.metadata["tool"] = "note"; }},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto context = base_agent.new_context();
    context.metadata = {{"k", "old"}, {"keep", 1}};
    const auto tool_config_before = context.tool_config;

    auto options = row.options();
    const auto restore = apply_run_context_overrides(context, options.context_metadata, options.trace_metadata,
                                                     options.tool_config, options.security);
    EXPECT_EQ(restore.has_value(), row.restore_expected);
    EXPECT_EQ(base::Json(context.metadata), base::Json::parse(row.metadata_during));
    EXPECT_EQ(context.security, row.security_during.value_or(context::SecurityConfig{}));
    EXPECT_EQ(context.tool_config, tool_config_before);
    if (restore) {
      // Metadata is recorded only when a metadata map was given.
      EXPECT_EQ(restore->metadata.has_value(), !options.context_metadata.empty() || !options.trace_metadata.empty());
      EXPECT_EQ(restore->tool_config.has_value(), options.tool_config.has_value());
    }
    if (row.run) row.run(context);
    restore_context_overrides(context, restore);
    EXPECT_EQ(base::Json(context.metadata), base::Json::parse(row.metadata_after));
    EXPECT_EQ(context.security, context::SecurityConfig{});
    EXPECT_EQ(context.tool_config, tool_config_before);

    // The agent side: only the tool configuration of these rows reaches the agent.
    const auto run_agent = std::move(options).apply(base_agent);
    auto expected_shape = run_agent_shape(base_agent);
    if (row.name == "tool config alone") expected_shape["tool_config"] = base::to_json(small_tool_config());
    EXPECT_EQ(run_agent_shape(run_agent), expected_shape);
  }
}

TEST(RunOptions, AgentOverrides) {
  const auto base_toolset = bundles::task_tools();
  auto base_agent = test_support::scripted_agent({});
  base_agent.tools = registry_of(base_toolset, 2);
  base_agent.toolsets.push_back(base_toolset);
  base_agent.instructions = {"Be brief."};

  const auto extra_toolset = std::make_shared<tools::StaticToolset>(tools::StaticToolset("extra"));
  AgentRunOptions replacing;
  replacing.replace_tools = true;
  replacing.toolsets = {extra_toolset};
  EXPECT_EQ(run_agent_shape(std::move(replacing).apply(base_agent)), base::Json::parse(R"({
    "tools": [], "toolsets": ["extra"], "instructions": ["Be brief."], "model_settings": false,
    "output_schema": false, "tool_config": null})"));

  const auto appended_tools = registry_of(bundles::task_tools(), 4);
  auto appending = AgentRunOptions{}.append_tool_registry(appended_tools);
  appending.instructions = {"Cite files.", "Be exact."};
  appending.model_settings = model::ModelSettings{};
  EXPECT_EQ(run_agent_shape(std::move(appending).apply(base_agent)), base::Json::parse(R"({
    "tools": ["task_create", "task_get", "task_list", "task_update"], "toolsets": ["task"],
    "instructions": ["Be brief.", "Cite files.", "Be exact."], "model_settings": true,
    "output_schema": false, "tool_config": null})"));

  // A schema given to a run stands for the structured policy over it.
  const runtime::OutputSchema schema("answer", base::Json{{"type", "object"}});
  const auto structured = runtime::OutputPolicy::structured(schema);
  const auto with_schema = AgentRunOptions{}.with_output_schema(schema);
  ASSERT_TRUE(with_schema.output_policy.has_value());
  EXPECT_EQ(with_schema.output_policy->schema, structured.schema);
  EXPECT_EQ(with_schema.output_policy->mode, structured.mode);
  EXPECT_EQ(with_schema.output_policy->allow_text_output, structured.allow_text_output);
}

}  // namespace
}  // namespace quorvantis::agent
