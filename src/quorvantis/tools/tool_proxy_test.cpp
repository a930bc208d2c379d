#include "quorvantis/tools/tool_proxy.hpp"

#include <sstream>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/sleep.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/tools/dependency_assembly.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;
using test_support::fake_tool;
using test_support::toolset;

std::shared_ptr<test_support::FakeTool> described(std::string name, std::string description, Json schema) {
  auto tool = fake_tool(std::move(name));
  tool->description_ = std::move(description);
  tool->schema_ = std::move(schema);
  return tool;
}

// A call context carrying a tool-search handle made from `agent`.
struct SearchCall {
  context::AgentContext agent;
  context::ToolSearchContextHandle handle = context::ToolSearchContextHandle::from_context(agent);
  ToolContext context() const {
    ToolContext call("run_1", "conv_1", 0);
    call.dependencies.insert(handle);
    return call;
  }
  std::vector<std::string> event_kinds() {
    context::AgentContext target;
    handle.apply_to(target);
    std::vector<std::string> kinds;
    for (const auto& event : target.events.events) kinds.push_back(event->kind);
    return kinds;
  }
};

TEST(ToolProxyPrefix, Normalisation) {
  struct Case {
    std::string given;
    std::optional<std::string> prefix;  // "!" marks a refusal
  };
  const std::vector<Case> cases = {
      {" my_tools_", "my_tools"}, {"__", std::nullopt}, {" _ _ ", "!"}, {"", std::nullopt}, {"docs", "docs"},
      {"9docs", "!"},             {"do-cs", "!"},       {"do cs", "!"},  {"a9_b", "a9_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto normalized = normalize_prefix(c.given);
    if (c.prefix == "!") {
      ASSERT_FALSE(normalized.has_value());
      EXPECT_EQ(normalized.error().display(),
                "ToolProxyToolset name prefix must start with a letter and contain only letters, numbers, and underscores");
      EXPECT_EQ(normalized.error().prefix(), c.given);
    } else {
      ASSERT_TRUE(normalized.has_value());
      EXPECT_EQ(*normalized, c.prefix);
    }
  }
}

TEST(ToolProxyToolset, SearchToolsSchemaText) {
  auto proxy = ToolProxyToolset({toolset("loose", std::nullopt, {fake_tool("a")})});
  EXPECT_EQ(base::dump_json(proxy.get_tools()[0]->parameters_schema()),
            R"({"properties":{"query":{"description":"Natural language or keyword query to search for tools.","type":"string"}},"required":["query"],"title":"SearchToolsArgs","type":"object"})");
}

TEST(ToolProxyToolset, NamesInstructionsAndCopyOnWrite) {
  auto proxy = ToolProxyToolset({toolset("loose", std::nullopt, {fake_tool("a")})});
  const auto early_tools = proxy.get_tools();
  EXPECT_EQ(early_tools[0]->name(), "search_tools");
  EXPECT_EQ(early_tools[1]->name(), "call_tool");
  EXPECT_EQ(proxy.get_instructions()[0].content,
            "Use search_tools before calling unfamiliar proxy tools.\n"
            "Use call_tool directly only when the tool name and schema are already known.");
  EXPECT_EQ(base::dump_json(Json(early_tools[1]->metadata())),
            R"({"quorvantis_tool_dependencies":{"context_capabilities":["quorvantis.context.tool_search"],"host_capabilities":[],"profile":"legacy","shell_environment":false}})");
  EXPECT_EQ(base::dump_json(early_tools[1]->parameters_schema()),
            R"({"properties":{"arguments":{"default":null,"description":"Arguments to pass to the tool, matching its parameter schema."},"name":{"description":"Name of the tool to invoke.","type":"string"}},"required":["name"],"title":"CallToolArgs","type":"object"})");

  auto prefixed = std::move(proxy).try_with_name_prefix(" docs_").value();
  EXPECT_EQ(prefixed.name(), "tool_proxy");
  EXPECT_EQ(prefixed.get_tools()[0]->name(), "docs_search_tool");
  EXPECT_EQ(prefixed.get_tools()[1]->name(), "docs_call_tool");
  EXPECT_EQ(prefixed.get_instructions()[0].group, "docs-tool-proxy");
  auto restored = std::move(prefixed).try_with_name_prefix("__").value();
  EXPECT_EQ(restored.get_tools()[0]->name(), "search_tools");
  EXPECT_EQ(restored.get_instructions()[0].group, "tool-proxy");
  EXPECT_FALSE(std::move(restored).try_with_name_prefix("1x").has_value());

  // Tools handed out before a builder keep the state they were built with.
  auto shared = ToolProxyToolset({toolset("loose", std::nullopt, {fake_tool("a")})});
  const auto before = shared.get_tools();
  auto changed = std::move(shared).with_max_results(0);
  SearchCall call;
  const auto found = async::block_on(before[0]->call(call.context(), Json{{"query", "a"}})).value();
  EXPECT_NE(found.value["content"].get<std::string>().find(R"(count="1")"), std::string::npos);
  const auto none = async::block_on(changed.get_tools()[0]->call(call.context(), Json{{"query", "a"}})).value();
  EXPECT_NE(none.value["content"].get<std::string>().find(R"(count="0")"), std::string::npos);
}

TEST(ToolProxyToolset, InstructionListsNamespaces) {
  const auto proxy = ToolProxyToolset({toolset("files", "fs", {fake_tool("read"), fake_tool("write")}),
                                       toolset("web", "web", {fake_tool("fetch")})})
                         .with_namespace_descriptions({{"web", "Web access"}, {"web", "The web"}});
  EXPECT_EQ(proxy.get_instructions()[0].content,
            "Use search_tools before calling unfamiliar proxy tools.\n"
            "Use call_tool directly only when the tool name and schema are already known.\n"
            "Prefer namespace matches when related tools should be used together:\n"
            "- fs: Toolset: fs (2 tools)\n"
            "- web: The web (1 tools)");
}

// The search results parse back as XML, with the texts the model is meant to read.
TEST(ToolProxySearch, ResultsParseAsXml) {
  const ToolProxyInner proxy({toolset("files", "fs",
                                      {described("read<it>", "Reads \"files\" & <dirs>", Json{{"type", "object"}}),
                                       described("write", "Writes", Json{{"q", "it's"}})})});
  SearchCall call;
  const auto result = proxy.search_tools(call.context(), {"read it's \"x\""});
  const auto text = result.value["content"].get<std::string>();
  EXPECT_EQ(text,
            R"(<search-results query="read it&apos;s &quot;x&quot;" count="2">)"
            "\n"
            R"(<tool name="read&lt;it&gt;" toolset="files" namespace="fs">)"
            "\n<description>Reads \"files\" &amp; &lt;dirs&gt;</description>\n"
            R"(<parameters>{"type":"object"}</parameters>)"
            "\n</tool>\n"
            R"(<tool name="write" toolset="files" namespace="fs">)"
            "\n<description>Writes</description>\n"
            R"(<parameters>{"q":"it's"}</parameters>)"
            "\n</tool>\n</search-results>");
  boost::property_tree::ptree tree;
  std::istringstream in(text);
  boost::property_tree::read_xml(in, tree);
  const auto& results = tree.get_child("search-results");
  EXPECT_EQ(results.get<std::string>("<xmlattr>.query"), "read it's \"x\"");
  std::vector<std::pair<std::string, std::string>> parsed;
  for (const auto& [tag, element] : results) {
    if (tag == "tool") {
      parsed.emplace_back(element.get<std::string>("<xmlattr>.name"), element.get<std::string>("description"));
    }
  }
  EXPECT_EQ(parsed, (std::vector<std::pair<std::string, std::string>>{{"read<it>", "Reads \"files\" & <dirs>"},
                                                                       {"write", "Writes"}}));
  EXPECT_EQ(call.event_kinds(), (std::vector<std::string>{"tool_search_initialized", "tool_search_loaded"}));
  EXPECT_EQ(call.handle.state().loaded_namespaces, (std::vector<std::string>{"fs"}));
}

TEST(ToolProxySearch, BlankAndUnmatchedQueries) {
  const ToolProxyInner proxy({toolset("files", std::nullopt, {fake_tool("read")})});
  SearchCall blank;
  EXPECT_EQ(proxy.search_tools(blank.context(), {"  "}).value, (Json{{"content", "<error>Parameter 'query' is required.</error>"}}));
  EXPECT_EQ(blank.event_kinds(), (std::vector<std::string>{"tool_search_initialized", "tool_search_failed"}));

  SearchCall none;
  EXPECT_EQ(proxy.search_tools(none.context(), {"zzz"}).value["content"],
            "<search-results query=\"zzz\" count=\"0\">\nNo tools found matching query. Try different keywords.\n"
            "</search-results>");
  EXPECT_EQ(none.event_kinds(), (std::vector<std::string>{"tool_search_initialized", "tool_search_no_match"}));

  SearchCall direct;
  const auto result = search_direct_tools(proxy, direct.context(), {"say \"x\""}, "tool_search");
  EXPECT_EQ(base::dump_json(result.value),
            R"({"loaded_namespaces":[],"loaded_tools":[],"message":"No tools found for query \"say \\\"x\\\"\". Try a different keyword, action, namespace, or parameter name.","query":"say \"x\""})");
  // Without a handle the answer is the same and nothing is recorded.
  EXPECT_EQ(search_direct_tools(proxy, ToolContext(), {"say \"x\""}, "tool_search").value, result.value);
}

TEST(ToolProxySearch, InitializationReport) {
  const ToolProxyInner proxy({toolset("loose", std::nullopt, {fake_tool("z"), fake_tool("tool_search")}),
                              toolset("files", "fs", {fake_tool("write"), fake_tool("read")})});
  EXPECT_EQ(base::dump_json(proxy.initialization_report("tool_search", "tool_search")),
            R"({"availability_checked":false,"available_tools":0,"loose_tools":["z"],"max_results":5,)"
            R"("namespaces":[{"available_tools":0,"namespace":"fs","status":"connected","tools":["read","write"],"total_tools":2,"unavailable_tools":0}],)"
            R"("search_tool_name":"tool_search","toolset_name":"tool_search","total_namespaces":1,"total_tools":3,"unavailable_tools":0})");
}

ToolOutcome call_proxy(const ToolProxyToolset& proxy, const ToolContext& context, Json arguments) {
  return async::block_on(proxy.get_tools()[1]->call(context, std::move(arguments)));
}

std::string content_of(const ToolOutcome& outcome) { return outcome.value().value["content"].get<std::string>(); }

TEST(ToolProxyCall, AnswersAndPassThrough) {
  auto echo = fake_tool("echo");
  auto gated = fake_tool("gated");
  gated->handler_ = [](ToolContext, Json) -> asio::awaitable<ToolOutcome> {
    co_return std::unexpected(ToolError::approval_required(Json{{"why", "x"}}, "gated"));
  };
  auto failing = described("failing", "", Json{{"type", "object"}, {"required", {"path"}}});
  failing->handler_ = [](ToolContext, Json) -> asio::awaitable<ToolOutcome> {
    co_return std::unexpected(ToolError::with_private_metadata(ToolError::invalid_arguments("failing", "missing field `path`"), {{"k", 1}}));
  };
  const ToolProxyToolset proxy({toolset("files", "fs", {echo, gated, failing, fake_tool("search_tools")})});
  SearchCall call;

  EXPECT_EQ(content_of(call_proxy(proxy, call.context(), Json{{"name", " "}})),
            "<error>Parameter 'name' is required.</error>");
  EXPECT_EQ(content_of(call_proxy(proxy, call.context(), Json{{"name", "echo "}})),
            "<error>Tool \"echo \" not found. Use search_tools to discover available tools.</error>");
  EXPECT_EQ(content_of(call_proxy(proxy, call.context(), Json{{"name", "a<b"}})),
            "<error>Tool \"a&lt;b\" not found. Use search_tools to discover available tools.</error>");
  EXPECT_EQ(content_of(call_proxy(proxy, call.context(), Json{{"name", "search_tools"}})),
            "<error>Tool \"search_tools\" not found. Use search_tools to discover available tools.</error>");
  EXPECT_EQ(content_of(call_proxy(proxy, call.context(), Json{{"name", "failing"}})),
            "<tool-call-error tool=\"failing\">\n<message>invalid tool arguments for failing: missing field `path`</message>\n"
            "<parameters>{\"required\":[\"path\"],\"type\":\"object\"}</parameters>\n</tool-call-error>");
  const auto approval = call_proxy(proxy, call.context(), Json{{"name", "gated"}});
  ASSERT_FALSE(approval.has_value());
  EXPECT_EQ(approval.error().kind(), ToolError::Kind::approval_required);
  EXPECT_TRUE(call.handle.state().loaded_tools.empty());

  // Success: the result unchanged, the tool recorded as loaded; absent arguments arrive as null.
  const auto echoed = call_proxy(proxy, call.context(), Json{{"name", "echo"}});
  EXPECT_TRUE(echoed.value().value.is_null());
  EXPECT_EQ(call.handle.state().loaded_tools, (std::vector<std::string>{"echo"}));
  EXPECT_EQ(call.handle.state().loaded_namespaces, (std::vector<std::string>{"fs"}));
}

// The hidden tool runs as the registry would run it: availability, its time limit, the shared
// hooks and the dependency store of its own declaration.
TEST(ToolProxyCall, RunsTheHiddenToolAsTheRegistryWould) {
  auto hidden = fake_tool("hidden");
  hidden->available_ = false;
  auto slow = fake_tool("slow");
  slow->timeout_ms_ = 50;
  slow->handler_ = [](ToolContext, Json) -> asio::awaitable<ToolOutcome> {
    co_await async::sleep_for(std::chrono::hours(1));
    co_return ToolResult(Json());
  };
  struct Secret {
    int n = 0;
  };
  auto strict = fake_tool("strict");
  strict->metadata_ = {{"quorvantis_tool_dependencies",
                        Json{{"profile", "strict"}, {"host_capabilities", Json::array()}, {"shell_environment", false}}}};
  strict->handler_ = [](ToolContext context, Json) -> asio::awaitable<ToolOutcome> {
    co_return ToolResult(Json{{"sees_secret", context.dependencies.get<Secret>() != nullptr}});
  };
  auto legacy = fake_tool("legacy");
  legacy->handler_ = [](ToolContext context, Json) -> asio::awaitable<ToolOutcome> {
    co_return ToolResult(Json{{"sees_secret", context.dependencies.get<Secret>() != nullptr}});
  };
  const ToolProxyToolset proxy({toolset("set", std::nullopt, {hidden, slow, strict, legacy})});

  context::AgentContext agent;
  agent.dependencies.insert(Secret{7});
  auto call_tool = proxy.get_tools()[1];
  auto assembly = assemble_tool_dependencies(agent, *call_tool);
  ToolContext context("run_1", "conv_1", 0);
  context = std::move(context).with_dependencies(assembly.store);
  ToolExecutionHooks hooks;
  class Veto : public ToolExecutionHook {
   public:
    asio::awaitable<std::optional<ToolError>> before_execution(const ToolContext&, const model::ToolCallPart& call,
                                                               const Json&) const override {
      if (call.name == "legacy") co_return ToolError::user_error("legacy", "vetoed by hook");
      co_return std::nullopt;
    }
    asio::awaitable<std::optional<ToolError>> after_execution(const ToolContext&, const model::ToolCallPart&,
                                                              ToolExecutionOutcome&) const override {
      co_return std::nullopt;
    }
  };
  hooks.add(std::make_shared<Veto>());
  context.dependencies.insert(hooks);

  EXPECT_EQ(content_of(call_proxy(proxy, context, Json{{"name", "hidden"}})),
            "<error>Tool \"hidden\" not found. Use search_tools to discover available tools.</error>");
  EXPECT_NE(content_of(call_proxy(proxy, context, Json{{"name", "slow"}})).find("tool slow timed out after 50ms"),
            std::string::npos);
  EXPECT_EQ(call_proxy(proxy, context, Json{{"name", "strict"}}).value().value, (Json{{"sees_secret", false}}));
  EXPECT_NE(content_of(call_proxy(proxy, context, Json{{"name", "legacy"}})).find("vetoed by hook"), std::string::npos);
}

}  // namespace
}  // namespace quorvantis::tools
