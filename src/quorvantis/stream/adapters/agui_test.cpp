#include "quorvantis/stream/adapters/agui.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::stream::adapters {
namespace {

using base::Json;

DisplayMessage message(std::string_view time, Json payload, std::optional<std::string> preview) {
  const base::ManualClock clock(*base::parse_rfc3339(time));
  auto m = DisplayMessage::create(7, "s1", "r1", DisplayMessageKind::run_started, clock);
  m.payload = std::move(payload);
  m.preview = std::move(preview);
  // Never carried into the event.
  m.agent_id = "a";
  m.metadata = {{"x", 1}};
  return m;
}

TEST(AguiAdapter, Lines) {
  struct Case {
    DisplayMessage message;
    std::string line;
  };
  const std::string head = R"({"type":"RUN_STARTED","id":"7","sequence":7,"session_id":"s1","run_id":"r1",)";
  const std::vector<Case> cases = {
      {message("2026-01-02T03:04:05Z", Json{{"conversation_id", "conv_1"}}, "run started"),
       head + R"("payload":{"conversation_id":"conv_1","preview":"run started",)"
              R"("timestamp":"2026-01-02T03:04:05+00:00"}})" "\n"},
      {message("2026-01-02T03:04:05.120Z", nullptr, std::nullopt),
       head + R"("payload":{"timestamp":"2026-01-02T03:04:05.120+00:00"}})" "\n"},
      {message("2026-01-02T03:04:05.000120Z", "text", "p"),
       head + R"("payload":{"preview":"p","timestamp":"2026-01-02T03:04:05.000120+00:00","value":"text"}})" "\n"},
      {message("2026-01-02T03:04:05.000000001Z", Json{{"timestamp", 1}, {"preview", "old"}}, "new"),
       head + R"("payload":{"preview":"new","timestamp":"2026-01-02T03:04:05.000000001+00:00"}})" "\n"},
      {message("2026-01-02T03:04:05Z", Json{{"preview", "kept"}}, std::nullopt),
       head + R"("payload":{"preview":"kept","timestamp":"2026-01-02T03:04:05+00:00"}})" "\n"},
      {message("2026-01-02T03:04:05Z", Json::array({1}), std::nullopt),
       head + R"("payload":{"timestamp":"2026-01-02T03:04:05+00:00","value":[1]}})" "\n"},
  };
  for (const auto& c : cases) {
    const auto line = display_to_agui_event(c.message).to_jsonl_line();
    ASSERT_TRUE(line.has_value()) << line.error();
    EXPECT_EQ(*line, c.line);
  }
}

TEST(AguiAdapter, JsonLinesDocument) {
  auto first = message("2026-01-02T03:04:05Z", nullptr, std::nullopt);
  auto second = first;
  second.type = DisplayMessageKind::text_message_content;
  auto third = first;
  third.type = DisplayMessageKind::run_finished;
  third.sequence = 42;
  const std::vector<DisplayMessage> messages = {first, second, third};
  const std::string payload = R"("payload":{"timestamp":"2026-01-02T03:04:05+00:00"}})";
  EXPECT_EQ(display_to_agui_jsonl(messages).value(),
            R"({"type":"RUN_STARTED","id":"7","sequence":7,"session_id":"s1","run_id":"r1",)" + payload + "\n" +
                R"({"type":"TEXT_MESSAGE_CONTENT","id":"7","sequence":7,"session_id":"s1","run_id":"r1",)" +
                payload + "\n" +
                R"({"type":"RUN_FINISHED","id":"42","sequence":42,"session_id":"s1","run_id":"r1",)" + payload +
                "\n");
  EXPECT_EQ(display_to_agui_jsonl({}).value(), "");
  EXPECT_EQ(display_event_type(DisplayMessageKind::tool_search_no_match), "TOOL_SEARCH_NO_MATCH");
}

}  // namespace
}  // namespace quorvantis::stream::adapters
