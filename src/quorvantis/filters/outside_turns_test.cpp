#include "quorvantis/filters/outside_turns.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/environment/virtual_provider.hpp"
#include "quorvantis/environment/virtual_provider_testing.hpp"
#include "quorvantis/filters/message.hpp"

namespace quorvantis::filters::context_injection {
namespace {

using base::Json;

Messages outside_turn_request(std::string text = "go") {
  return Messages{model::ModelRequest{.parts = {message::text_user_part(std::move(text))}}};
}

// The texts of the parts a filter appended after the first one of the last request.
std::vector<std::string> outside_turn_appended_texts(const Messages& messages) {
  std::vector<std::string> texts;
  const auto& parts = std::get<model::ModelRequest>(messages.back()).parts;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    texts.push_back(std::get<model::TextContent>(std::get<model::UserPromptPart>(parts[i]).content.at(0)).text);
  }
  return texts;
}

std::vector<std::string> outside_turn_event_kinds(const context::AgentContext& context) {
  std::vector<std::string> kinds;
  for (const auto& event : context.events.events) kinds.push_back(event->kind);
  return kinds;
}

TEST(BusMessageFilter, DeliversEachMessageOnceWhenARequestIsLast) {
  context::AgentRunState run;
  context::AgentContext context;
  context.subscribe_messages();
  context.send_message(context::BusMessage::text("build is green", "ci"));

  Messages answered{model::ModelResponse::text("hi")};
  EXPECT_EQ(bus_message_filter(run, context, answered).size(), 1u);
  EXPECT_TRUE(context.events.events.empty());

  auto first = bus_message_filter(run, context, outside_turn_request());
  EXPECT_EQ(outside_turn_appended_texts(first),
            std::vector<std::string>{"<bus-message source=\"ci\">\nbuild is green\n</bus-message>"});
  EXPECT_EQ(Json(std::get<model::UserPromptPart>(std::get<model::ModelRequest>(first.back()).parts[1]).metadata),
            Json::parse(R"({"quorvantis_filter_source":"bus_message"})"));
  auto second = bus_message_filter(run, context, outside_turn_request());
  EXPECT_TRUE(outside_turn_appended_texts(second).empty());
  EXPECT_EQ(outside_turn_event_kinds(context), std::vector<std::string>{"message_received"});
}

TEST(BusMessageFilter, LeavesSteeringAndOtherAgentsMessagesOnTheBus) {
  context::AgentRunState run;
  context::AgentContext context;
  context.subscribe_messages();
  context.message_bus.subscribe("other");
  auto steering = context::BusMessage::text("stop", "user");
  steering.metadata["quorvantis.topic"] = "steering";
  context.send_message(steering);
  context.send_message(context::BusMessage::text("for you", "lead").with_target("other"));

  auto result = bus_message_filter(run, context, outside_turn_request());
  EXPECT_TRUE(outside_turn_appended_texts(result).empty());
  EXPECT_TRUE(context.events.events.empty());
  ASSERT_EQ(context.message_bus.peek("main").size(), 1u);
  EXPECT_EQ(context.message_bus.peek("main").front().render_text(), "stop");
  EXPECT_EQ(context.message_bus.peek("other").size(), 2u);
}

TEST(BusMessageFilter, EventPayloadAndEscaping) {
  context::AgentRunState run;
  run.metadata["quorvantis_bus_messages"] = Json::parse(R"(["plain", {"b":1,"a":[true]}])");
  context::AgentContext context;
  context.subscribe_messages();
  auto message = context::BusMessage::text("ignored", "a \"quoted\" <agent>");
  message.id = "m1";
  message.content = Json{{"text", "x < y & \"z\""}};
  message.template_text = "Note: {{ content }}";
  context.send_message(message);

  auto result = bus_message_filter(run, context, outside_turn_request());
  EXPECT_EQ(outside_turn_appended_texts(result), (std::vector<std::string>{
                                        "<bus-message source=\"metadata\">\n\"plain\"\n</bus-message>",
                                        "<bus-message source=\"metadata\">\n{\"a\":[true],\"b\":1}\n</bus-message>",
                                        "<bus-message source=\"a &quot;quoted&quot; &lt;agent&gt;\">\n"
                                        "Note: x < y & \"z\"\n</bus-message>",
                                    }));
  ASSERT_EQ(context.events.events.size(), 1u);
  const auto& event = context.events.events.front();
  EXPECT_EQ(event->kind, "message_received");
  EXPECT_TRUE(event->metadata.empty());
  EXPECT_EQ(event->payload, Json::parse(R"({"messages":[{"id":"m1","source":"a \"quoted\" <agent>","target":null,
    "content":{"text":"x < y & \"z\""},"rendered_content":"Note: x < y & \"z\"","content_text":"x < y & \"z\""}]})"));
}

class BackgroundShellFilterTest : public ::testing::Test {
 protected:
  BackgroundShellFilterTest()
      : provider_(std::make_shared<environment::VirtualEnvironmentProvider>(
            environment::VirtualEnvironmentProvider::create())) {}

  Messages pass(Messages messages) {
    return async::block_on(background_shell_filter(std::move(messages), run_, context_));
  }
  environment::ShellProcessSnapshot start(std::string command) {
    return async::block_on(provider_->start_process(environment::ShellCommand{.command = std::move(command)})).value();
  }

  std::shared_ptr<environment::VirtualEnvironmentProvider> provider_;
  context::AgentRunState run_;
  context::AgentContext context_;
};

TEST_F(BackgroundShellFilterTest, ReportsAFinishedProcessOnceAndARunningOneEveryTime) {
  bundles::attach_environment(context_, provider_);
  const auto killed = start("make \"all\" <x>");
  const auto running = start("sleep 100");
  ASSERT_TRUE(async::block_on(provider_->kill_process(killed.process_id)));

  const std::string status =
      "<background-status>\n<process id=\"process_2\" status=\"running\" command=\"sleep 100\" />\n"
      "</background-status>";
  EXPECT_EQ(outside_turn_appended_texts(pass(outside_turn_request())),
            std::vector<std::string>{"<background-result process-id=\"process_1\" command=\"make &quot;all&quot; "
                                     "&lt;x&gt;\" exit-code=\"\">\n</background-result>\n\n" +
                                     status});
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outside_turn_appended_texts(pass(outside_turn_request())), std::vector<std::string>{status});
  }

  ASSERT_EQ(outside_turn_event_kinds(context_), std::vector<std::string>{"background_shell_complete"});
  EXPECT_EQ(context_.events.events.front()->payload,
            Json::parse(R"({"process_id":"process_1","command":"make \"all\" <x>","exit_code":null})"));
  EXPECT_EQ(*context_.state.get(kBackgroundShellInjectedIdsKey), Json::array({"process_1"}));
  EXPECT_EQ(running.status, environment::ShellProcessStatus::running);
}

TEST_F(BackgroundShellFilterTest, AFailedListingStillDeliversTheMetadataUpdates) {
  bundles::attach_environment(context_, provider_);
  run_.metadata["quorvantis_background_shell"] = Json::array({"done", 3});
  context_.state.set(std::string(kBackgroundShellInjectedIdsKey), Json::array({"process_9", 4}));
  using environment::VirtualProviderTesting;
  VirtualProviderTesting::poison(*provider_, VirtualProviderTesting::Collection::processes);

  EXPECT_EQ(outside_turn_appended_texts(pass(outside_turn_request())),
            std::vector<std::string>{"<background-shell-update>\"done\"</background-shell-update>\n\n"
                                     "<background-shell-update>3</background-shell-update>"});
  EXPECT_EQ(*context_.state.get(kBackgroundShellInjectedIdsKey), Json::parse(R"(["process_9", 4])"));
}

TEST_F(BackgroundShellFilterTest, WithoutAHandleTheStateStoreIsUntouched) {
  run_.metadata["quorvantis_background_shell"] = Json::array({"done"});
  EXPECT_EQ(outside_turn_appended_texts(pass(outside_turn_request())),
            std::vector<std::string>{"<background-shell-update>\"done\"</background-shell-update>"});
  EXPECT_TRUE(context_.state.domains.empty());

  // A list ending in a response is left alone.
  Messages answered{model::ModelResponse::text("hi")};
  EXPECT_EQ(pass(answered).size(), 1u);
}

TEST(BackgroundShellFormat, StreamsAreCutByCharactersPastTheByteLimit) {
  EXPECT_EQ(format_stream("stdout", "a<b"), "  <stdout>a&lt;b</stdout>");
  const std::string whole(20000, 'x');
  EXPECT_EQ(format_stream("stdout", whole), "  <stdout>" + whole + "</stdout>");
  EXPECT_EQ(format_stream("stderr", std::string(25000, 'y')),
            "  <stderr truncated=\"true\">\n" + std::string(20000, 'y') + "\n...(truncated)\n  </stderr>");
  std::string wide;
  for (int i = 0; i < 25000; ++i) wide += "\xC3\xA9";
  std::string kept;
  for (int i = 0; i < 20000; ++i) kept += "\xC3\xA9";
  EXPECT_EQ(format_stream("stdout", wide), "  <stdout truncated=\"true\">\n" + kept + "\n...(truncated)\n  </stdout>");

  environment::ShellProcessSnapshot failed{
      .process_id = "p", .command = "c", .stdout = "out", .stderr = "err", .return_code = -2,
      .status = environment::ShellProcessStatus::failed};
  EXPECT_EQ(format_completed_background_result(failed),
            "<background-result process-id=\"p\" command=\"c\" exit-code=\"-2\">\n  <stdout>out</stdout>\n"
            "  <stderr>err</stderr>\n</background-result>");
}

TEST(TruncateHeadTail, KeepsAtMost200CharactersAtEachEnd) {
  const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {thirty, 10, "abcde\n[... 20 chars truncated ...]\nz0123"},
      {std::string(200, 'a') + std::string(4600, 'b') + std::string(200, 'c'), 1000,
       std::string(200, 'a') + "\n[... 4600 chars truncated ...]\n" + std::string(200, 'c')},
      {thirty, 30, thirty},
      {"ab", 0, "\n[... 2 chars truncated ...]\n"},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(truncate_head_tail(c.text, c.limit), c.expected);
  }
}

class ColdStartFilterTest : public ::testing::Test {
 protected:
  ColdStartFilterTest()
      : clock_(std::make_shared<base::ManualClock>(kResponseTime)), context_(core::AgentId("main"), clock_) {
    context_.model_config.cold_start_trim_seconds = 600;
    context_.tool_config.cold_start_tool_return_limit = 10;
  }

  static model::ToolReturnPart tool_return(Json content) {
    model::ToolReturnPart part;
    part.tool_call_id = "c";
    part.name = "read";
    part.content = std::move(content);
    return part;
  }

  // An older turn's tool return, the newest response, and the current turn's tool return.
  static Messages history(model::ToolReturnPart older) {
    model::ModelResponse newest = model::ModelResponse::text("next");
    newest.timestamp = kResponseTime;
    return Messages{model::ModelRequest{.parts = {std::move(older)}}, std::move(newest),
                    model::ModelRequest{.parts = {tool_return(std::string(50, 'n'))}}};
  }

  Messages pass(Messages messages, std::chrono::seconds after) {
    clock_->set(kResponseTime + after);
    return cold_start_filter(run_, context_, std::move(messages));
  }

  static const model::ToolReturnPart& older_return(const Messages& messages) {
    return std::get<model::ToolReturnPart>(std::get<model::ModelRequest>(messages.front()).parts.front());
  }

  static inline const base::Timestamp kResponseTime = base::parse_rfc3339("2026-01-01T00:00:00Z").value();
  std::shared_ptr<base::ManualClock> clock_;
  context::AgentRunState run_;
  context::AgentContext context_;
};

TEST_F(ColdStartFilterTest, ShortensOlderToolReturnsAfterThePause) {
  const auto messages = history(tool_return(std::string(30, 'o')));
  EXPECT_EQ(base::to_json(pass(messages, std::chrono::seconds(599))), base::to_json(messages));
  EXPECT_EQ(base::to_json(pass(messages, std::chrono::seconds(-5))), base::to_json(messages));

  auto result = pass(messages, std::chrono::seconds(600));
  const auto& older = older_return(result);
  EXPECT_EQ(older.content, Json("ooooo\n[... 20 chars truncated ...]\nooooo"));
  EXPECT_EQ(Json(older.metadata), Json::parse(R"({"quorvantis_original_chars":30,"quorvantis_truncated":true})"));
  // The current turn's tool return stays whole.
  EXPECT_EQ(base::to_json(std::get<model::ModelRequest>(result.back()).parts),
            base::to_json(std::get<model::ModelRequest>(messages.back()).parts));
  EXPECT_EQ(std::get<model::ModelRequest>(result.back()).metadata.at("quorvantis_cold_start_truncated_tool_returns"),
            Json(1));

  context_.model_config.cold_start_trim_seconds = 0;
  EXPECT_EQ(base::to_json(pass(messages, std::chrono::seconds(6000))), base::to_json(messages));
}

TEST_F(ColdStartFilterTest, TheRunsLimitWinsAndANegativeOneFallsBack) {
  const auto messages = history(tool_return(std::string(30, 'o')));
  run_.metadata["quorvantis_cold_start_tool_return_limit"] = 30;
  EXPECT_EQ(base::to_json(pass(messages, std::chrono::hours(1))), base::to_json(messages));
  run_.metadata["quorvantis_cold_start_tool_return_limit"] = -1;
  EXPECT_EQ(older_return(pass(messages, std::chrono::hours(1))).content,
            Json("ooooo\n[... 20 chars truncated ...]\nooooo"));
  run_.metadata["quorvantis_cold_start_tool_return_limit"] = 0;
  EXPECT_EQ(older_return(pass(messages, std::chrono::hours(1))).content, Json("\n[... 30 chars truncated ...]\n"));
}

TEST_F(ColdStartFilterTest, UserContentIsCutOnlyWithTheContent) {
  auto within = tool_return("short");
  within.user_content = Json(std::string(30, 'u'));
  EXPECT_EQ(older_return(pass(history(within), std::chrono::hours(1))).user_content, within.user_content);

  auto over = tool_return(Json{{"lines", std::string(30, 'o')}});
  over.user_content = Json::array({std::string(30, 'u')});
  const auto result = pass(history(over), std::chrono::hours(1));
  const auto& shortened = older_return(result);
  // Non-string values are measured and cut as their compact JSON text.
  EXPECT_EQ(shortened.content, Json("{\"lin\n[... 32 chars truncated ...]\nooo\"}"));
  EXPECT_EQ(shortened.user_content, Json("[\"uuu\n[... 24 chars truncated ...]\nuuu\"]"));
  EXPECT_EQ(shortened.metadata.at("quorvantis_original_chars"), Json(42));
}

}  // namespace
}  // namespace quorvantis::filters::context_injection
