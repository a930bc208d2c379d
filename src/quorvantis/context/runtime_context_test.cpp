#include "quorvantis/context/runtime_context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/context_testing.hpp"

namespace quorvantis::context {
namespace {

using std::chrono::milliseconds;
using test_support::kStart;

struct RenderTest : ::testing::Test {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kStart);
  AgentContext context{core::AgentId("main"), clock};

  std::string render(bool detailed) { return render_runtime_context(context, detailed); }

  void add_response_usage(usage::Usage usage) {
    model::ModelResponse response = model::ModelResponse::text("ok");
    response.usage = usage;
    context.message_history.emplace_back(std::move(response));
  }

  // 1 completed; 2 pending, blocked by 1, 3 and an unknown 9; 3 in progress with an active form.
  void add_tasks() {
    TaskManager& tasks = context.tool_state.tasks;
    tasks.create("Read the brief", "first");
    tasks.create("Write tests", "second", "Writing tests");
    tasks.create("Build handles", "third", "Building handles");
    tasks.update("1", TaskUpdate{.status = TaskStatus::completed});
    tasks.update("3", TaskUpdate{.status = TaskStatus::in_progress});
    tasks.update("2", TaskUpdate{.add_blocked_by = std::vector<std::string>{"1", "3", "9"}});
  }

  // Window 200,000, proactive at 65 %, compact at 90 %.
  void configure_window() {
    context.model_config.context_window = 200000;
    context.model_config.proactive_context_management_threshold = PerThousandRatio{650};
    context.model_config.compact_threshold = PerThousandRatio{900};
  }
};

TEST_F(RenderTest, FreshContextShowsIdentityAndTimes) {
  EXPECT_EQ(render(true),
            "<runtime-context>\n"
            "  <agent-id>main</agent-id>\n"
            "  <current-time>2026-01-02T03:04:05+00:00</current-time>\n"
            "  <elapsed-time>0.0s</elapsed-time>\n"
            "</runtime-context>");
}

TEST_F(RenderTest, CurrentTimeKeepsTheFractionWithAnOffset) {
  clock->advance(milliseconds(1123));
  EXPECT_NE(render(false).find("<current-time>2026-01-02T03:04:06.123+00:00</current-time>"),
            std::string::npos);
}

TEST_F(RenderTest, ElapsedTimeRoundsToTenths) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  for (auto [millis, text] : {Case{1949, "1.9s"}, Case{1950, "2.0s"}, Case{12345, "12.3s"}, Case{-5000, "0.0s"}}) {
    clock->set(kStart + milliseconds(millis));
    std::string block = render(false);
    EXPECT_NE(block.find(std::string("<elapsed-time>") + text + "</elapsed-time>"), std::string::npos)
        << millis << "\n" << block;
  }
}

TEST_F(RenderTest, DetailedBlockWithEverySectionAndReminder) {
  clock->advance(milliseconds(12345));
  configure_window();
  context.runtime.context_management_tools = {"compact", "note_delete"};
  context.agent_registry.insert_or_assign(
      "worker", AgentInfo("worker", "Worker <2>").with_parent_agent_id("main"));
  add_tasks();
  context.notes.notes = {{"todo", "b"}, {"plan", "a"}};
  add_response_usage(usage::Usage{.requests = 1,
                                  .input_tokens = 100000,
                                  .cache_write_tokens = 1000,
                                  .cache_write_1h_tokens = 0,
                                  .cache_read_tokens = 20000,
                                  .output_tokens = 30000,
                                  .total_tokens = 130000,
                                  .tool_calls = 2});

  EXPECT_EQ(render(true),
            "<runtime-context>\n"
            "  <agent-id>main</agent-id>\n"
            "  <current-time>2026-01-02T03:04:17.345+00:00</current-time>\n"
            "  <elapsed-time>12.3s</elapsed-time>\n"
            "  <model-config>\n"
            "    <context-window>200000</context-window>\n"
            "  </model-config>\n"
            "  <token-usage>\n"
            "    <requests>1</requests>\n"
            "    <input-tokens>100000</input-tokens>\n"
            "    <cache-read-tokens>20000</cache-read-tokens>\n"
            "    <cache-write-tokens>1000</cache-write-tokens>\n"
            "    <output-tokens>30000</output-tokens>\n"
            "    <total-tokens>130000</total-tokens>\n"
            "    <tool-calls>2</tool-calls>\n"
            "  </token-usage>\n"
            "  <known-subagents hint=\"Use subagent_info tool for more details\">\n"
            "    <agent id=\"worker\" name=\"Worker &lt;2&gt;\" parent-agent-id=\"main\" />\n"
            "  </known-subagents>\n"
            "  <active-tasks hint=\"Update status with task_update tool\">\n"
            "    <task id=\"2\" status=\"pending\" blocked-by=\"3\">\n"
            "      <subject>Write tests</subject>\n"
            "    </task>\n"
            "    <task id=\"3\" status=\"in_progress\">\n"
            "      <subject>Build handles</subject>\n"
            "      <active-form>Building handles</active-form>\n"
            "    </task>\n"
            "  </active-tasks>\n"
            "  <notes count=\"2\">\n"
            "    <note key=\"plan\" />\n"
            "    <note key=\"todo\" />\n"
            "  </notes>\n"
            "</runtime-context>\n"
            "\n"
            "<system-reminder>\n"
            "  <item>Context usage is at 65% (130,000 / 200,000 tokens). Configured compact threshold is "
            "90%. Please summarize progress and continue with a smaller context when appropriate. "
            "Available context management tools: compact, note_delete. Review note keys, read needed "
            "values, and delete stale or oversized notes before summarizing.</item>\n"
            "</system-reminder>");
}

TEST_F(RenderTest, PlainBlockHidesNotesButTheReminderStillMentionsThem) {
  configure_window();
  add_tasks();
  context.notes.notes = {{"plan", "a"}};
  add_response_usage(usage::Usage{.total_tokens = 130000});

  EXPECT_EQ(render(false),
            "<runtime-context>\n"
            "  <agent-id>main</agent-id>\n"
            "  <current-time>2026-01-02T03:04:05+00:00</current-time>\n"
            "  <elapsed-time>0.0s</elapsed-time>\n"
            "  <model-config>\n"
            "    <context-window>200000</context-window>\n"
            "  </model-config>\n"
            "  <token-usage>\n"
            "    <requests>0</requests>\n"
            "    <input-tokens>0</input-tokens>\n"
            "    <cache-read-tokens>0</cache-read-tokens>\n"
            "    <cache-write-tokens>0</cache-write-tokens>\n"
            "    <output-tokens>0</output-tokens>\n"
            "    <total-tokens>130000</total-tokens>\n"
            "    <tool-calls>0</tool-calls>\n"
            "  </token-usage>\n"
            "  <active-tasks>\n"
            "    <task id=\"2\" status=\"pending\" blocked-by=\"3\">Write tests</task>\n"
            "    <task id=\"3\" status=\"in_progress\">Build handles</task>\n"
            "  </active-tasks>\n"
            "</runtime-context>\n"
            "\n"
            "<system-reminder>\n"
            "  <item>Context usage is at 65% (130,000 / 200,000 tokens). Configured compact threshold is "
            "90%. Please summarize progress and continue with a smaller context when appropriate. Review "
            "note keys, read needed values, and delete stale or oversized notes before summarizing.</item>\n"
            "</system-reminder>");
}

TEST_F(RenderTest, ReminderNeedsTheThresholdAWindowAndATotal) {
  configure_window();
  add_response_usage(usage::Usage{.total_tokens = 129999});
  EXPECT_EQ(render(true).find("system-reminder"), std::string::npos);

  add_response_usage(usage::Usage{.total_tokens = 130000});
  EXPECT_NE(render(true).find("system-reminder"), std::string::npos);

  context.model_config.proactive_context_management_threshold.reset();
  EXPECT_EQ(render(true).find("system-reminder"), std::string::npos);

  configure_window();
  context.model_config.context_window = 0;
  EXPECT_EQ(render(true).find("system-reminder"), std::string::npos);
}

TEST_F(RenderTest, AnOverflowingWindowProductIsReachedOnlyByAnOverflowingTotal) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  configure_window();
  context.model_config.context_window = kMax / 100;
  add_response_usage(usage::Usage{.total_tokens = kMax / 1000});
  EXPECT_EQ(render(true).find("system-reminder"), std::string::npos);
  add_response_usage(usage::Usage{.total_tokens = kMax / 100});
  EXPECT_NE(render(true).find("Context usage is at 100%"), std::string::npos);
}

TEST_F(RenderTest, TokenUsageComesFromTheLastResponseThatReportedAny) {
  configure_window();
  add_response_usage(usage::Usage{.input_tokens = 7});
  add_response_usage(usage::Usage{});
  context.message_history.emplace_back(model::ModelRequest{});
  std::string block = render(true);
  EXPECT_NE(block.find("<input-tokens>7</input-tokens>"), std::string::npos);
  EXPECT_NE(block.find("<total-tokens>0</total-tokens>"), std::string::npos);
  EXPECT_EQ(block.find("system-reminder"), std::string::npos);
}

TEST_F(RenderTest, OnlyOtherAgentsAreKnownSubagents) {
  EXPECT_EQ(render(true).find("known-subagents"), std::string::npos);
  context.agent_registry.insert_or_assign("helper", AgentInfo("helper", "Helper"));
  EXPECT_NE(render(true).find("    <agent id=\"helper\" name=\"Helper\" />\n"), std::string::npos);
}

TEST(FormatU64WithCommas, GroupsByThree) {
  struct Case {
    std::uint64_t value;
    const char* text;
  };
  for (auto [value, text] : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1,000"}, Case{12345678, "12,345,678"},
                             Case{std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"}}) {
    EXPECT_EQ(format_u64_with_commas(value), text);
  }
}

}  // namespace
}  // namespace quorvantis::context
