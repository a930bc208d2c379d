#include "quorvantis/tools/tool.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/writer.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;
using test_support::fake_tool;

TEST(Tool, DefaultDefinitionWritesTheBudgetsOverTheMetadata) {
  auto tool = fake_tool("read");
  tool->metadata_ = {{"max_retries", 9}, {"timeout_ms", 7}, {"x", "y"}};
  tool->sequential_ = true;
  // Absent budgets keep what the metadata says.
  EXPECT_EQ(base::dump_json(Json(tool->definition().metadata)), R"({"max_retries":9,"timeout_ms":7,"x":"y"})");

  tool->max_retries_ = 0;
  tool->timeout_ms_ = 2500;
  const auto definition = tool->definition();
  EXPECT_EQ(base::to_json_text(definition),
            R"({"name":"read","description":"a fake tool","parameters":{"type":"object"},"sequential":true,)"
            R"("metadata":{"max_retries":0,"timeout_ms":2500,"x":"y"}})");

  const context::AgentContext context;
  EXPECT_EQ(tool->prepare_definition(context, definition), definition);
  EXPECT_EQ(tool->capability_grant_name(), "read");
  EXPECT_TRUE(tool->is_available(context));
}

TEST(Tool, MetadataStringLists) {
  base::JsonObject metadata{{"names", Json::array({"a", " a ", "", 3, "b"})}, {"text", "a"}};
  EXPECT_EQ(read_tool_metadata_string_list(metadata, "names"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(read_tool_metadata_string_list(metadata, "text").empty());
  EXPECT_TRUE(read_tool_metadata_string_list(metadata, "missing").empty());

  // A value already present leaves the list as it was, rewritten clean.
  extend_tool_metadata_string_list(metadata, "names", {"b ", "c"});
  EXPECT_EQ(metadata["names"], Json::array({"a", "b", "c"}));
  extend_tool_metadata_string_list(metadata, "names", {"a"});
  EXPECT_EQ(metadata["names"], Json::array({"a", "b", "c"}));
  // Nothing left after trimming: the key goes, whatever it held.
  metadata["numbers"] = Json::array({1, 2});
  extend_tool_metadata_string_list(metadata, "numbers", {" ", ""});
  EXPECT_FALSE(metadata.contains("numbers"));
}

TEST(Tool, MetadataKind) {
  struct Case {
    Json value;
    std::optional<ToolKind> kind;
  };
  const std::vector<Case> cases = {{"function", ToolKind::function}, {"output", ToolKind::output},
                                   {"external", ToolKind::external}, {"unapproved", ToolKind::unapproved},
                                   {"deferred", ToolKind::deferred}, {"Function", std::nullopt},
                                   {1, std::nullopt},               {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(tool_metadata_kind({{"quorvantis_tool_kind", c.value}}), c.kind);
  }
  EXPECT_EQ(tool_metadata_kind({}), std::nullopt);
  base::JsonObject metadata{{"quorvantis_tool_kind", "function"}};
  set_tool_metadata_kind(metadata, ToolKind::unapproved);
  EXPECT_EQ(metadata["quorvantis_tool_kind"], "unapproved");
}

TEST(ToolResult, ErrorMarkerSticks) {
  auto marked = ToolResult(Json(1)).with_metadata({{"quorvantis_tool_result_is_error", true}});
  marked = std::move(marked).with_metadata({{"quorvantis_tool_result_is_error", false}, {"k", 1}});
  EXPECT_EQ(base::dump_json(Json(marked.metadata)), R"({"k":1,"quorvantis_tool_result_is_error":true})");
  // Not marked: the new map says what it says.
  auto plain = ToolResult(Json(1)).with_metadata({{"quorvantis_tool_result_is_error", "yes"}});
  plain = std::move(plain).with_metadata({{"quorvantis_tool_result_is_error", false}});
  EXPECT_EQ(plain.metadata.at("quorvantis_tool_result_is_error"), false);
}

TEST(ToolContext, CallIdentityFollowsTheStore) {
  auto context = ToolContext("run_1", "conv_1", 4).with_tool_call_id("call_9");
  EXPECT_EQ(context.retry, 0u);
  EXPECT_FALSE(context.cancellation_token.is_cancelled());
  EXPECT_TRUE(context.dependencies.contains("quorvantis_tools::context::ToolCallIdentity"));
  EXPECT_EQ(context.tool_call_id(), "call_9");

  struct Marker {
    int n = 0;
  };
  context::DependencyStore store;
  store.insert(Marker{3});
  context = std::move(context).with_dependencies(store);
  EXPECT_EQ(context.tool_call_id(), "call_9");
  EXPECT_EQ(context.dependencies.get<Marker>()->n, 3);

  // Without an identity the new store is installed unchanged.
  auto fresh = ToolContext("run_1", "conv_1", 0).with_dependencies(store);
  EXPECT_EQ(fresh.dependencies.size(), 1u);
  EXPECT_EQ(fresh.tool_call_id(), std::nullopt);
}

TEST(ToolApprovalState, JsonForms) {
  struct Case {
    ToolApprovalState state;
    std::string json;
  };
  const std::vector<Case> cases = {
      {ToolApproved{}, R"({"status":"approved"})"},
      {ToolDenied{}, R"({"status":"denied"})"},
      {ToolApproved{Json{{"path", "b"}}, {{"by", "ann"}}},
       R"({"metadata":{"by":"ann"},"override_arguments":{"path":"b"},"status":"approved"})"},
      {ToolDenied{"too risky", {}}, R"({"reason":"too risky","status":"denied"})"},
  };
  for (const auto& c : cases) {
    const auto json = approval_state_to_json(c.state);
    EXPECT_EQ(base::dump_json(json), c.json);
    EXPECT_EQ(approval_state_from_json(json).value(), c.state);
  }
  EXPECT_FALSE(approval_state_from_json(Json{{"status", "maybe"}}).has_value());
}

}  // namespace
}  // namespace quorvantis::tools
