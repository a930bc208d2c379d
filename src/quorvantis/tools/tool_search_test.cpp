#include "quorvantis/tools/tool_search.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/writer.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/tools/dependency_assembly.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;
using test_support::call_of;
using test_support::fake_tool;

// A toolset whose tool list can grow, like a dynamic toolset.
class GrowingToolset : public Toolset {
 public:
  GrowingToolset(std::string name, std::optional<std::string> id) : name_(std::move(name)), id_(std::move(id)) {}
  std::string name() const override { return name_; }
  std::optional<std::string> id() const override { return id_; }
  std::vector<ToolPtr> get_tools() const override { return tools; }
  std::vector<ToolInstruction> get_instructions() const override { return {}; }
  std::vector<ToolPtr> tools;

 private:
  std::string name_;
  std::optional<std::string> id_;
};

// One run's turns: the registry prepared from the toolset, calls executed with assembled stores
// and written back, as the run does.
struct Turns {
  std::shared_ptr<const Toolset> toolset;
  context::AgentContext agent;

  std::vector<std::string> offered() {
    ToolRegistry registry;
    registry.insert_toolset(*toolset);
    std::vector<std::string> names;
    for (const auto& definition : registry.definitions_for_context(agent)) names.push_back(definition.name);
    return names;
  }
  model::ToolReturnPart call(const std::string& name, Json arguments) {
    ToolRegistry registry;
    registry.insert_toolset(*toolset);
    auto assembly = assemble_tool_dependencies(agent, *registry.get(name));
    auto context = ToolContext("run_1", "conv_1", 0).with_tool_call_id("c1").with_dependencies(assembly.store);
    auto part = async::block_on(registry.execute_call(std::move(context), call_of("c1", name, std::move(arguments))));
    assembly.apply_to(agent);
    return part;
  }
};

TEST(ToolSearchToolset, LoadingAcrossTurns) {
  auto strict = fake_tool("strict_tool");
  strict->description_ = "strict reader";
  strict->metadata_ = {{"quorvantis_tool_dependencies",
                        Json{{"profile", "strict"}, {"host_capabilities", Json::array()}, {"shell_environment", false}}}};
  auto files = std::make_shared<GrowingToolset>("files", "fs");
  files->tools = {fake_tool("read"), fake_tool("write")};
  auto loose = std::make_shared<GrowingToolset>("loose", std::nullopt);
  loose->tools = {strict, fake_tool("tool_search"), fake_tool("call_tool")};
  Turns run{std::make_shared<ToolSearchToolset>(std::vector<ToolsetPtr>{files, loose}), {}};

  EXPECT_EQ(run.toolset->get_tools().size(), 4u);  // the search tool and three loadable tools
  EXPECT_EQ(run.offered(), (std::vector<std::string>{"tool_search"}));

  // Calling a tool before any search: refused, the tool does not run.
  auto refused = run.call("strict_tool", Json::object());
  EXPECT_EQ(refused.content["message"], "tool is not loaded; call tool_search before invoking strict_tool");

  // A search loads the strict tool; from the next turn it is offered and runs, although the host
  // granted it nothing: the framework grants its loaded tools the tool-search handle.
  auto searched = run.call("tool_search", Json{{"query", "strict"}});
  EXPECT_EQ(searched.content["message"], "Loaded 1 tool(s) for the next model turn.");
  EXPECT_EQ(run.offered(), (std::vector<std::string>{"strict_tool", "tool_search"}));
  auto ran = run.call("strict_tool", Json{{"x", 1}});
  EXPECT_FALSE(ran.is_error);
  EXPECT_EQ(ran.content, (Json{{"x", 1}}));

  // A namespace match loads every tool of it, also one added afterwards.
  run.call("tool_search", Json{{"query", "fs"}});
  files->tools.push_back(fake_tool("delete"));
  EXPECT_EQ(run.offered(), (std::vector<std::string>{"delete", "read", "strict_tool", "tool_search", "write"}));
  std::vector<std::string> kinds;
  for (const auto& event : run.agent.events.events) kinds.push_back(event->kind);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "tool_search_loaded"), 2);
}

TEST(ToolSearchToolset, LoadedToolMetadataAndAvailability) {
  auto plain = fake_tool("plain");
  plain->metadata_ = {{"tool_search_direct", false}};
  auto strict = fake_tool("strict");
  strict->metadata_ = {{"quorvantis_tool_dependencies",
                        Json{{"profile", "strict"}, {"host_capabilities", {"h"}}, {"shell_environment", true}}}};
  auto unavailable = fake_tool("unavailable");
  unavailable->available_ = false;
  auto files = std::make_shared<GrowingToolset>("files", "fs");
  files->tools = {plain, strict, unavailable};
  const ToolSearchToolset toolset({files});
  const auto tools = toolset.get_tools();
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(base::dump_json(Json(tools[1]->metadata())),
            R"({"quorvantis_tool_dependencies":{"context_capabilities":["quorvantis.context.tool_search"],"host_capabilities":[],"profile":"filtered","shell_environment":false},"tool_search_direct":true,"tool_search_namespace":"fs"})");
  EXPECT_EQ(base::dump_json(tools[2]->metadata()["quorvantis_tool_dependencies"]),
            R"({"context_capabilities":["quorvantis.context.tool_search"],"host_capabilities":["h"],"profile":"strict","shell_environment":true})");

  context::AgentContext agent;
  agent.tool_state.tool_search_loaded_namespaces = {"fs"};
  EXPECT_TRUE(tools[1]->is_available(agent));
  EXPECT_FALSE(tools[3]->is_available(agent));  // loading does not make an unavailable tool available
  EXPECT_EQ(toolset.get_instructions()[0].content,
            "Use tool_search before relying on tools that are not currently visible.\n"
            "Matching tools become directly callable on the next model turn.\n"
            "Namespace matches load every tool in that namespace atomically.\n"
            "Available tool namespaces:\n- fs (3 tools)");
  auto single = ToolSearchToolset({std::make_shared<GrowingToolset>("empty", std::nullopt)});
  EXPECT_EQ(single.get_instructions()[0].content.find("Available"), std::string::npos);

  // Without the handle a loaded tool's call is refused.
  const auto outcome = async::block_on(tools[1]->call(ToolContext(), Json()));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "direct tool-search calls require ToolSearchContextHandle");
}

TEST(ToolSearchToolset, MaxResultsAndIndexReuse) {
  auto files = std::make_shared<GrowingToolset>("files", std::nullopt);
  files->tools = {fake_tool("read_a"), fake_tool("read_b")};
  const auto toolset = ToolSearchToolset({files}).with_max_results(1);
  Turns run{std::make_shared<ToolSearchToolset>(toolset), {}};
  auto part = run.call("tool_search", Json{{"query", "read"}});
  EXPECT_EQ(part.content["loaded_tools"].size(), 1u);
  // The index is kept while the catalogue is unchanged and rebuilt when it changes.
  const auto first = toolset.state().index_tools_with_extra_hidden_names({"tool_search"});
  EXPECT_EQ(toolset.state().index_tools_with_extra_hidden_names({"tool_search"}), first);
  files->tools.push_back(fake_tool("read_c"));
  const auto rebuilt = toolset.state().index_tools_with_extra_hidden_names({"tool_search"});
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(rebuilt->tools.size(), 3u);
}

}  // namespace
}  // namespace quorvantis::tools
