#include "quorvantis/tools/toolset.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/writer.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;
using test_support::fake_tool;

TEST(StaticToolset, LifecycleReportsAndPayloads) {
  const auto toolset = std::make_shared<StaticToolset>(StaticToolset("files")
                                                           .with_tool(fake_tool("a"))
                                                           .with_tools({fake_tool("b"), fake_tool("c")})
                                                           .with_instruction({"files", "Use paths."})
                                                           .with_instruction({"other", "More."}));
  const context::AgentContext context;
  const auto entered = async::block_on(toolset->enter_with_context(context)).value();
  EXPECT_EQ(base::dump_json(entered.into_payload()),
            R"({"id":null,"instruction_count":2,"message":null,"metadata":{},"name":"files","state":"initialized","tool_count":3})");
  const auto exited = async::block_on(toolset->exit_with_context(context)).value();
  const auto event = exited.into_event();
  EXPECT_EQ(event.kind, "toolset_closed");
  EXPECT_TRUE(event.metadata.empty());
  EXPECT_EQ(base::dump_json(event.payload),
            R"({"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"files","state":"closed","tool_count":0})");

  const auto prepared = async::block_on(toolset->prepare_with_context(context)).value();
  ASSERT_EQ(prepared.tools.size(), 3u);
  EXPECT_EQ(prepared.tools[1]->name(), "b");
  EXPECT_EQ(prepared.report, entered);
  EXPECT_EQ(toolset->lifecycle_policy(), ToolsetLifecyclePolicy{});
}

TEST(ToolsetLifecycleError, ReportsAndTexts) {
  struct Case {
    ToolsetLifecycleError error;
    std::string display;
    std::string payload;
    std::string event_kind;
  };
  const std::vector<Case> cases = {
      {ToolsetLifecycleError::unavailable("mcp", "server down"), "toolset mcp unavailable: server down",
       R"({"id":"ts-1","instruction_count":0,"message":"server down","metadata":{},"name":"mcp","state":"unavailable","tool_count":0})",
       "toolset_unavailable"},
      {ToolsetLifecycleError::failed("mcp", "bad config"), "toolset mcp failed: bad config",
       R"({"id":"ts-1","instruction_count":0,"message":"bad config","metadata":{},"name":"mcp","state":"failed","tool_count":0})",
       "toolset_failed"},
      {ToolsetLifecycleError::timed_out(2500, "mcp"), "toolset mcp timed out after 2500ms",
       R"({"id":"ts-1","instruction_count":0,"message":"timed out after 2500ms","metadata":{},"name":"mcp","state":"failed","tool_count":0})",
       "toolset_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    const auto report = c.error.to_report("ts-1");
    EXPECT_EQ(base::dump_json(report.into_payload()), c.payload);
    EXPECT_EQ(report.into_event().kind, c.event_kind);
  }
  EXPECT_EQ(toolset_lifecycle_event_kind(ToolsetLifecycleState::refreshed), "toolset_refreshed");
}

TEST(ToolsetLifecyclePolicy, JsonForm) {
  EXPECT_EQ(base::dump_json(ToolsetLifecyclePolicy{}.to_json()),
            R"({"enter_before_prepare":false,"exit_after_run":false,"fail_on_unavailable":false})");
  ToolsetLifecyclePolicy policy;
  policy.read_timeout_ms = 300;
  EXPECT_EQ(base::dump_json(policy.to_json()),
            R"({"enter_before_prepare":false,"exit_after_run":false,"fail_on_unavailable":false,"read_timeout_ms":300})");
  policy.initialization_timeout_ms = 1;
  policy.exit_timeout_ms = 2;
  policy.exit_after_run = true;
  EXPECT_EQ(base::dump_json(policy.to_json()),
            R"({"enter_before_prepare":false,"exit_after_run":true,"exit_timeout_ms":2,"fail_on_unavailable":false,"initialization_timeout_ms":1,"read_timeout_ms":300})");
}

TEST(ToolInstruction, XmlAndJson) {
  const ToolInstruction instruction("a\"b&c", "use <tags> & 'quotes'");
  EXPECT_EQ(instruction.render_xml(),
            R"(<tool-instruction name="a&quot;b&amp;c">use &lt;tags&gt; &amp; 'quotes'</tool-instruction>)");
  EXPECT_FALSE(instruction.dynamic);
  EXPECT_EQ(base::dump_json(instruction.to_json()),
            R"({"content":"use <tags> & 'quotes'","dynamic":false,"group":"a\"b&c"})");
}

}  // namespace
}  // namespace quorvantis::tools
