#include "quorvantis/tools/combinators.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/writer.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;
using test_support::fake_tool;

std::vector<std::string> names_of(const std::vector<ToolPtr>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool->name());
  return names;
}

ToolsetPtr inner_toolset(std::optional<std::string> id, std::vector<ToolPtr> tools,
                         std::vector<ToolInstruction> instructions = {}) {
  auto toolset = StaticToolset("search").with_tools(std::move(tools));
  if (id) toolset = std::move(toolset).with_id(*id);
  for (auto& instruction : instructions) toolset = std::move(toolset).with_instruction(std::move(instruction));
  return std::make_shared<StaticToolset>(std::move(toolset));
}

template <class T>
T value_of(asio::awaitable<T> operation) {
  return async::block_on(std::move(operation));
}

TEST(WrapperToolsets, NamesIdsAndReports) {
  const context::AgentContext context;
  const std::vector<ToolPtr> tools{fake_tool("a"), fake_tool("b"), fake_tool("c")};
  const auto with_id = inner_toolset("ts", tools, {{"g", "text"}});
  const auto without_id = inner_toolset(std::nullopt, tools, {{"g", "text"}});

  struct Case {
    std::string title;
    ToolsetPtr wrapper;
    std::string name;
    std::optional<std::string> id;
    std::vector<std::string> tools;
    std::string instruction_group;
  };
  const std::vector<Case> cases = {
      {"filtered", FilteredToolset::include_names(with_id, {"c", "a", "zz", "A"}), "search_filtered", "ts.filtered",
       {"a", "c"}, "g"},
      {"filtered without id", FilteredToolset::exclude_names(without_id, {}), "search_filtered", std::nullopt,
       {"a", "b", "c"}, "g"},
      {"metadata", std::make_shared<MetadataToolset>(with_id, base::JsonObject{{"x", 1}}), "search_metadata",
       "ts.metadata", {"a", "b", "c"}, "g"},
      {"renamed", std::make_shared<RenamedToolset>(with_id, std::vector<std::pair<std::string, std::string>>{{"a", "fs_a"}}),
       "search_renamed", "ts.renamed", {"fs_a", "b", "c"}, "g"},
      {"prefixed without inner id", std::make_shared<PrefixedToolset>(without_id, "docs"), "docs_search",
       "docs_search", {"docs_a", "docs_b", "docs_c"}, "docs_g"},
      {"empty prefix", std::make_shared<PrefixedToolset>(with_id, ""), "_search", "_search", {"_a", "_b", "_c"}, "_g"},
      {"approval", std::make_shared<ApprovalRequiredToolset>(with_id, std::vector<std::string>{"*"}),
       "search_approval_required", "ts.approval_required", {"a", "b", "c"}, "g"},
      {"deferred", std::make_shared<DeferredToolset>(without_id, std::vector<std::string>{}), "search_deferred",
       std::nullopt, {"a", "b", "c"}, "g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(c.wrapper->name(), c.name);
    EXPECT_EQ(c.wrapper->id(), c.id);
    EXPECT_EQ(names_of(c.wrapper->get_tools()), c.tools);
    ASSERT_EQ(c.wrapper->get_instructions().size(), 1u);
    EXPECT_EQ(c.wrapper->get_instructions()[0].group, c.instruction_group);

    const auto prepared = value_of(c.wrapper->prepare_with_context(context)).value();
    EXPECT_EQ(names_of(prepared.tools), c.tools);
    EXPECT_EQ(prepared.instructions.at(0).group, c.instruction_group);
    const auto entered = value_of(c.wrapper->enter_with_context(context)).value();
    const auto exited = value_of(c.wrapper->exit_with_context(context)).value();
    for (const auto* report : {&prepared.report, &entered, &exited}) {
      EXPECT_EQ(report->name, c.name);
      EXPECT_EQ(report->id, c.id);
    }
    EXPECT_EQ(prepared.report.tool_count, c.tools.size());
    EXPECT_EQ(entered.tool_count, c.tools.size());
    EXPECT_EQ(entered.instruction_count, 1u);
    EXPECT_EQ(entered.state, ToolsetLifecycleState::initialized);
    EXPECT_EQ(exited.tool_count, 0u);
    EXPECT_EQ(exited.instruction_count, 0u);
    EXPECT_EQ(exited.state, ToolsetLifecycleState::closed);
  }
}

TEST(WrapperTools, MetadataRenamingAndForwarding) {
  auto read = fake_tool("read");
  read->metadata_ = {{"x", 2}, {"y", 3}, {"original_tool_name", "stale"}};
  read->max_retries_ = 4;
  const auto toolset = inner_toolset("ts", {read, fake_tool("write")});

  const auto metadata_tool = MetadataToolset(toolset, {{"x", 1}, {"max_retries", 9}}).get_tools().at(0);
  EXPECT_EQ(base::dump_json(Json(metadata_tool->metadata())), R"({"max_retries":9,"original_tool_name":"stale","x":1,"y":3})");
  // The definition's own budget wins over the toolset's entry.
  EXPECT_EQ(metadata_tool->definition().metadata.at("max_retries"), 4);

  const auto renamed = RenamedToolset(toolset, {{"read", "fs_read"}, {"missing", "x"}}).get_tools();
  EXPECT_EQ(renamed[0]->name(), "fs_read");
  EXPECT_EQ(renamed[0]->metadata().at("original_tool_name"), "read");
  EXPECT_EQ(renamed[0]->definition().name, "fs_read");
  EXPECT_EQ(renamed[0]->capability_grant_name(), "read");
  EXPECT_EQ(renamed[1].get(), toolset->get_tools()[1].get());  // untouched tools are not wrapped

  const auto prefixed = PrefixedToolset(toolset, "docs").get_tools().at(0);
  EXPECT_EQ(prefixed->definition().name, "docs_read");
  EXPECT_EQ(prefixed->metadata(), read->metadata());
  EXPECT_EQ(prefixed->capability_grant_name(), "read");

  // Calls reach the inner tool with the context and arguments untouched.
  auto seen = std::make_shared<std::pair<std::string, Json>>();
  read->handler_ = [seen](ToolContext context, Json arguments) -> asio::awaitable<ToolOutcome> {
    *seen = {context.run_id, arguments};
    co_return ToolResult(Json("ok"));
  };
  const auto outcome = value_of(prefixed->call(ToolContext("run_7", "conv", 0), Json{{"q", 1}}));
  EXPECT_EQ(outcome.value().value, "ok");
  EXPECT_EQ(seen->first, "run_7");
  EXPECT_EQ(seen->second, (Json{{"q", 1}}));
}

// A toolset whose preparation fails or counts its starts.
class CountingToolset : public Toolset {
 public:
  CountingToolset(std::string name, std::vector<ToolPtr> tools, bool fail)
      : name_(std::move(name)), tools_(std::move(tools)), fail_(fail) {}
  std::string name() const override { return name_; }
  std::vector<ToolPtr> get_tools() const override { return tools_; }
  std::vector<ToolInstruction> get_instructions() const override { return {}; }
  asio::awaitable<PreparationOutcome> prepare_with_context(const context::AgentContext& context) const override {
    ++*prepared;
    if (fail_) co_return std::unexpected(ToolsetLifecycleError::failed(name(), "broken"));
    co_return co_await Toolset::prepare_with_context(context);
  }
  std::shared_ptr<int> prepared = std::make_shared<int>(0);

 private:
  std::string name_;
  std::vector<ToolPtr> tools_;
  bool fail_;
};

TEST(CombinedToolset, MembersInOrderAndFirstFailureStops) {
  const context::AgentContext context;
  const CombinedToolset empty("all", {});
  const auto nothing = value_of(empty.prepare_with_context(context)).value();
  EXPECT_TRUE(nothing.tools.empty());
  EXPECT_EQ(nothing.report.tool_count, 0u);

  auto first = std::make_shared<CountingToolset>("one", std::vector<ToolPtr>{fake_tool("t")}, false);
  auto second = std::make_shared<CountingToolset>("two", std::vector<ToolPtr>{fake_tool("t")}, false);
  const CombinedToolset both("all", {first, second}, "all-id");
  EXPECT_EQ(names_of(both.get_tools()), (std::vector<std::string>{"t", "t"}));
  EXPECT_EQ(both.max_retries(), std::nullopt);
  const auto prepared = value_of(both.prepare_with_context(context)).value();
  EXPECT_EQ(base::dump_json(prepared.report.into_payload()),
            R"({"id":"all-id","instruction_count":0,"message":null,"metadata":{},"name":"all","state":"initialized","tool_count":2})");

  auto failing = std::make_shared<CountingToolset>("bad", std::vector<ToolPtr>{}, true);
  auto third = std::make_shared<CountingToolset>("three", std::vector<ToolPtr>{}, false);
  const CombinedToolset broken("all", {first, failing, third});
  const auto outcome = value_of(broken.prepare_with_context(context));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "toolset bad failed: broken");
  EXPECT_EQ(*third->prepared, 0);
}

std::shared_ptr<test_support::FakeTool> tool_with(std::string name, base::JsonObject metadata) {
  auto tool = fake_tool(std::move(name));
  tool->metadata_ = std::move(metadata);
  return tool;
}

TEST(ApprovalAndDeferral, GateMatrix) {
  // The inner toolset's key is "ts" (its id); "search" is its name, "search_approval_required" the wrapper's.
  const std::vector<ToolPtr> tools{
      tool_with("plain", {}),
      tool_with("bundled", {{"bundle", "files"}}),
      tool_with("numeric_bundle", {{"bundle", 1}}),
      tool_with("self_managed", {{"quorvantis_self_managed_hitl", true}}),
      tool_with("self_managed_text", {{"quorvantis_self_managed_hitl", "true"}}),
  };
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> approval;  // tools gated by the approval wrapper
    std::vector<std::string> deferred;  // tools deferred by the deferral wrapper
  };
  const std::vector<Case> cases = {
      {{"*"},
       {"plain", "bundled", "numeric_bundle", "self_managed_text"},
       {"plain", "bundled", "numeric_bundle", "self_managed", "self_managed_text"}},
      {{"ts"},
       {"plain", "bundled", "numeric_bundle", "self_managed_text"},
       {"plain", "bundled", "numeric_bundle", "self_managed", "self_managed_text"}},
      {{"search", "search_approval_required", "ts.approval_required", "search_deferred"}, {}, {}},
      {{"files"}, {"bundled"}, {"bundled"}},
      {{"plain", "Bundled"}, {"plain"}, {"plain"}},
      {{}, {}, {}},
  };
  const auto toolset = inner_toolset("ts", tools);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    std::vector<std::string> gated;
    for (const auto& tool : ApprovalRequiredToolset(toolset, c.names).get_tools()) {
      const auto& wrapped = dynamic_cast<const ApprovalRequiredTool&>(*tool);
      const bool marked = tool->definition().metadata.contains("approval_required");
      EXPECT_EQ(marked, wrapped.requires_approval());
      if (wrapped.requires_approval()) gated.push_back(tool->name());
    }
    EXPECT_EQ(gated, c.approval);
    std::vector<std::string> deferred;
    for (const auto& tool : DeferredToolset(toolset, c.names).get_tools()) {
      const auto& wrapped = dynamic_cast<const DeferredTool&>(*tool);
      EXPECT_EQ(tool->metadata().contains("deferred_call"), wrapped.is_deferred());
      if (wrapped.is_deferred()) deferred.push_back(tool->name());
    }
    EXPECT_EQ(deferred, c.deferred);
  }
  // Without an id the toolset's name is the key.
  const auto by_name = ApprovalRequiredToolset(inner_toolset(std::nullopt, tools), {"search"}).get_tools();
  EXPECT_TRUE(dynamic_cast<const ApprovalRequiredTool&>(*by_name[0]).requires_approval());
}

TEST(ApprovalRequiredTool, GateOutcomes) {
  auto calls = std::make_shared<std::vector<Json>>();
  auto inner = tool_with("write", {{"bundle", "files"}});
  auto failing = std::make_shared<bool>(false);
  inner->handler_ = [calls, failing](ToolContext, Json arguments) -> asio::awaitable<ToolOutcome> {
    calls->push_back(arguments);
    if (*failing) co_return std::unexpected(ToolError::execution("write", "disk full"));
    co_return ToolResult(Json("written"));
  };
  const auto gate = ApprovalRequiredToolset(inner_toolset("ts", {inner}), {"write"}).with_reason("writes files");
  const auto tool = gate.get_tools().at(0);
  EXPECT_EQ(base::dump_json(Json(tool->definition().metadata)),
            R"({"approval_required":true,"bundle":"files","quorvantis_tool_kind":"unapproved"})");
  const Json arguments{{"path", "a.txt"}};
  auto call_with = [&](std::optional<ToolApprovalState> approval) {
    ToolContext context;
    context.approval = std::move(approval);
    return value_of(tool->call(std::move(context), arguments));
  };

  struct Case {
    std::string title;
    std::optional<ToolApprovalState> approval;
    std::string outcome;  // the error's approval value, or the result's metadata
  };
  const std::vector<Case> cases = {
      {"no decision", std::nullopt,
       R"({"arguments":{"path":"a.txt"},"reason":"writes files","tool_metadata":{"bundle":"files"},"toolset":"ts"})"},
      {"denied without reason", ToolDenied{},
       R"({"arguments":{"path":"a.txt"},"reason":null,"tool_metadata":{"bundle":"files"},"toolset":"ts"})"},
      {"denied with reason and metadata", ToolDenied{"no", {{"by", "ann"}}},
       R"({"arguments":{"path":"a.txt"},"metadata":{"by":"ann"},"reason":"no","tool_metadata":{"bundle":"files"},"toolset":"ts"})"},
      {"approved", ToolApproved{}, R"({"approval_state":"approved"})"},
      {"approved with metadata", ToolApproved{std::nullopt, {{"by", "ann"}}},
       R"({"approval_metadata":{"by":"ann"},"approval_state":"approved"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    calls->clear();
    const auto outcome = call_with(c.approval);
    if (outcome) {
      EXPECT_EQ(base::dump_json(Json(outcome->metadata)), c.outcome);
      EXPECT_EQ(*calls, (std::vector<Json>{arguments}));
    } else {
      EXPECT_EQ(outcome.error().kind(), ToolError::Kind::approval_required);
      EXPECT_EQ(outcome.error().display(), "tool write requires approval");
      EXPECT_EQ(base::dump_json(outcome.error().payload()), c.outcome);
      EXPECT_TRUE(calls->empty());
    }
  }
  calls->clear();
  const auto overridden = call_with(ToolApproved{Json{{"path", "b.txt"}}, {}});
  EXPECT_EQ(*calls, (std::vector<Json>{Json{{"path", "b.txt"}}}));
  *failing = true;
  const auto failed = call_with(ToolApproved{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ToolError::Kind::execution);
}

TEST(DeferredTool, RequestsAndResumption) {
  auto calls = std::make_shared<int>(0);
  auto inner = tool_with("fetch", {{"quorvantis_tool_kind", "function"}});
  inner->handler_ = [calls](ToolContext, Json) -> asio::awaitable<ToolOutcome> {
    ++*calls;
    co_return ToolResult(Json("ran"));
  };
  const auto tool = DeferredToolset(inner_toolset(std::nullopt, {inner}), {"fetch"}).get_tools().at(0);
  const context::AgentContext agent_context;
  const auto prepared = tool->prepare_definition(agent_context, tool->definition());
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(base::dump_json(Json(prepared->metadata)), R"({"deferred_call":true,"quorvantis_tool_kind":"deferred"})");

  struct Case {
    std::string title;
    base::JsonObject metadata;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"with a call id", {{"tool_call_id", "call_1"}},
       R"({"arguments":{"u":1},"deferred_id":"deferred_run_x_call_1","kind":"client_tool_call","reason":"configured deferred tool policy","tool_call_id":"call_1","tool_name":"fetch","toolset":"search"})"},
      {"numeric call id", {{"tool_call_id", 7}},
       R"({"arguments":{"u":1},"deferred_id":null,"kind":"client_tool_call","reason":"configured deferred tool policy","tool_call_id":null,"tool_name":"fetch","toolset":"search"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ToolContext context("run_x", "conv", 0);
    context.metadata = c.metadata;
    const auto outcome = value_of(tool->call(std::move(context), Json{{"u", 1}}));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().display(), "tool fetch call deferred");
    EXPECT_EQ(base::dump_json(outcome.error().payload()), c.request);
  }
  ToolContext resumed("run_x", "conv", 0);
  resumed.deferred_result = Json();
  const auto result = value_of(tool->call(std::move(resumed), Json{{"u", 1}})).value();
  EXPECT_TRUE(result.value.is_null());
  EXPECT_EQ(base::dump_json(Json(result.metadata)), R"({"deferred_state":"completed"})");
  EXPECT_EQ(*calls, 0);

  // Not deferred: straight through, a deferred result notwithstanding.
  const auto passing = DeferredToolset(inner_toolset(std::nullopt, {inner}), {"other"}).get_tools().at(0);
  ToolContext with_result;
  with_result.deferred_result = Json("host");
  EXPECT_EQ(value_of(passing->call(std::move(with_result), Json())).value().value, "ran");
  EXPECT_EQ(*calls, 1);
}

}  // namespace
}  // namespace quorvantis::tools
