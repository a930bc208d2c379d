#include "quorvantis/tools/mcp.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;

const Json kStdio = Json{{"Stdio", {{"command", "srv"}}}};

McpToolset toolset_of(Json config) {
  auto toolset = McpToolset::from_json(config);
  EXPECT_TRUE(toolset.has_value()) << (toolset ? "" : toolset.error());
  return std::move(*toolset);
}

TEST(McpToolsetConfig, MinimalConfigDefaults) {
  const auto toolset = toolset_of(Json{{"id", "gh"}, {"transport", kStdio}});
  EXPECT_FALSE(toolset.config().include_instructions);
  EXPECT_TRUE(toolset.config().cache_tools);
  EXPECT_TRUE(toolset.get_tools().empty());
  EXPECT_TRUE(toolset.get_instructions().empty());
  EXPECT_EQ(toolset.name(), "gh");
  EXPECT_EQ(toolset.id(), "gh");
  EXPECT_EQ(toolset.lifecycle_policy(), ToolsetLifecyclePolicy{});
}

TEST(McpToolsetConfig, RefusedAsAWhole) {
  struct Case {
    std::string title;
    Json config;
    std::string error;
  };
  auto with = [](Json extra) {
    Json config{{"id", "gh"}, {"transport", kStdio}};
    config.update(extra);
    return config;
  };
  const std::vector<Case> cases = {
      {"no id", Json{{"transport", kStdio}}, "invalid MCP toolset config: missing field `id`"},
      {"blank id", with({{"id", " \t"}}), "MCP toolset id must not be empty"},
      {"no transport", Json{{"id", "gh"}}, "invalid MCP toolset config: missing field `transport`"},
      {"bare transport string", with({{"transport", "Stdio"}}),
       R"(invalid MCP toolset config: invalid type: string "Stdio", expected enum McpTransport)"},
      {"unknown transport", with({{"transport", {{"Pipe", Json::object()}}}}),
       "invalid MCP toolset config: unknown variant `Pipe`, expected one of `StreamableHttp`, `Sse`, `Stdio`"},
      {"http without url", with({{"transport", {{"Sse", Json::object()}}}}),
       "invalid MCP toolset config: missing field `url`"},
      {"tool without name", with({{"tools", {{{"description", "x"}}}}}),
       "invalid MCP toolset config: missing field `name`"},
      {"resource without uri", with({{"resources", {{{"name", "x"}}}}}),
       "invalid MCP toolset config: missing field `uri`"},
      {"subscription without target", with({{"subscriptions", {{{"name", "x"}}}}}),
       "invalid MCP toolset config: missing field `target`"},
      {"kept section of the wrong type", with({{"sampling", {{"enabled", "yes"}}}}),
       R"(invalid MCP toolset config: invalid type: string "yes", expected a boolean)"},
      {"negative time limit", with({{"read_timeout_ms", -1}}),
       "invalid MCP toolset config: invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto toolset = McpToolset::from_json(c.config);
    ASSERT_FALSE(toolset.has_value());
    EXPECT_EQ(toolset.error(), c.error);
  }
}

TEST(McpToolset, ToolsInstructionsAndCallRecords) {
  const auto toolset = toolset_of(Json{
      {"id", "gh"},
      {"transport",
       {{"StreamableHttp", {{"url", "https://mcp.example/x"}, {"headers", {{"Authorization", "Bearer t0ken"}}}}}}},
      {"tool_prefix", "gh"},
      {"include_instructions", true},
      {"instructions", ""},
      {"tools",
       {{{"name", "search"},
         {"description", "Search issues."},
         {"parameters", {{"type", "object"}}},
         {"task", true},
         {"metadata", {{"mcp_tool_name", "stale"}, {"bundle", "github"}}}},
        {{"name", "plain"}}}},
  });
  const auto tools = toolset.get_tools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(base::to_json_text(tools[0]->definition()),
            R"({"name":"gh_search","description":"Search issues.","parameters":{"type":"object"},)"
            R"("metadata":{"bundle":"github","mcp_server_id":"gh","mcp_task":true,"mcp_tool_name":"search","mcp_transport":"streamable_http"}})");
  EXPECT_TRUE(tools[1]->parameters_schema().is_null());
  EXPECT_FALSE(tools[1]->metadata().contains("mcp_task"));
  const context::AgentContext context;
  EXPECT_EQ(tools[0]->codeact_eligibility(context), CodeactEligibility::ineligible);
  ASSERT_EQ(toolset.get_instructions().size(), 1u);
  EXPECT_EQ(toolset.get_instructions()[0].render_xml(), R"(<tool-instruction name="mcp:gh"></tool-instruction>)");

  // The record names the header, never its value.
  const auto outcome = async::block_on(tools[0]->call(ToolContext(), Json{{"q", "bug"}}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "tool gh_search call deferred");
  EXPECT_EQ(base::dump_json(outcome.error().payload()),
            R"({"arguments":{"q":"bug"},"exposed_name":"gh_search","kind":"mcp_tool_call","server_id":"gh",)"
            R"("task":true,"tool_name":"search","transport":{"StreamableHttp":{"headers":["Authorization"],"url":"https://mcp.example/x"}}})");
}

TEST(McpToolset, StdioRecordAndPrefixRules) {
  const auto bare = toolset_of(Json{{"id", "local"},
                                    {"transport", kStdio},
                                    {"tool_prefix", ""},
                                    {"instructions", "use it"},
                                    {"tools", {{{"name", "read"}}}}});
  EXPECT_TRUE(bare.get_instructions().empty());  // instructions without include_instructions
  const auto tool = bare.get_tools().at(0);
  EXPECT_EQ(tool->name(), "read");
  const auto outcome = async::block_on(tool->call(ToolContext(), Json::array({1, "x"})));
  EXPECT_EQ(base::dump_json(outcome.error().payload()),
            R"({"arguments":[1,"x"],"exposed_name":"read","kind":"mcp_tool_call","server_id":"local","task":false,)"
            R"("tool_name":"read","transport":{"Stdio":{"command":"srv"}}})");

  const auto with_env = toolset_of(Json{{"id", "local"},
                                        {"transport", {{"Stdio", {{"command", "srv"}, {"args", {"-v"}}, {"cwd", "/w"}, {"env", {{"TOKEN", "s3cret"}, {"A", "1"}}}}}}},
                                        {"tools", {{{"name", "read"}}}}});
  EXPECT_EQ(base::dump_json(with_env.config().transport.to_json()),
            R"({"Stdio":{"args":["-v"],"command":"srv","cwd":"/w","env":{"A":"1","TOKEN":"s3cret"}}})");
  EXPECT_EQ(base::dump_json(with_env.config().transport.redacted_json()),
            R"({"Stdio":{"args":["-v"],"command":"srv","cwd":"/w","env":["A","TOKEN"]}})");
}

TEST(McpToolset, DuplicateToolNamesFailPreparation) {
  auto toolset = std::make_shared<McpToolset>(
      toolset_of(Json{{"id", "gh"}, {"transport", kStdio}, {"tools", {{{"name", "t"}}, {{"name", "t"}}}}}));
  EXPECT_EQ(toolset->get_tools().size(), 2u);
  ToolRegistry registry;
  context::AgentContext context;
  const auto outcome =
      async::block_on(ToolRegistry::insert_toolset_with_context_mode(registry, context, toolset, true));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), R"(toolset gh failed: duplicate tool name "t" within prepared toolset)");
}

}  // namespace
}  // namespace quorvantis::tools
