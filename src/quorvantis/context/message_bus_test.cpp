#include "quorvantis/context/message_bus.hpp"

#include <gtest/gtest.h>

namespace quorvantis::context {
namespace {

using base::Json;

BusMessage message(std::string id, std::optional<std::string> target = std::nullopt) {
  BusMessage m = BusMessage::text("body " + id, "host");
  m.id = std::move(id);
  m.target = std::move(target);
  return m;
}

std::vector<std::string> ids_of(const std::vector<BusMessage>& messages) {
  std::vector<std::string> ids;
  for (const auto& m : messages) ids.push_back(m.id);
  return ids;
}

using Ids = std::vector<std::string>;

TEST(BusMessage, TextMessage) {
  BusMessage m = BusMessage::text("hello", "main").with_target("worker");
  EXPECT_EQ(m.id.size(), 32u);
  EXPECT_EQ(m.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(m.content, Json("hello"));
  EXPECT_EQ(m.target, "worker");
  EXPECT_NE(BusMessage::text("hello", "main").id, m.id);
}

TEST(BusMessage, ContentText) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json("plain"), "plain"},
      {Json{{"text", "t"}, {"message", "m"}}, "t"},
      {Json{{"text", 5}, {"message", "m"}}, "m"},
      {Json{{"other", 1}}, R"({"other":1})"},
      {Json(nullptr), "null"},
      {Json(42), "42"},
      {Json::array({1, "a"}), R"([1,"a"])"},
  };
  for (const auto& [content, expected] : cases) {
    BusMessage m;
    m.content = content;
    EXPECT_EQ(m.content_text(), expected) << content.dump();
  }
}

TEST(BusMessage, RenderText) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "hi {{ content }}"},
      {"<{{ content }}|{{ content }}>", "<hi {{ content }}|hi {{ content }}>"},
      {"{{content}}", "{{content}}"},
      {"no placeholder", "no placeholder"},
      {"{{ content }}}", "hi {{ content }}}"},
  };
  for (const auto& [text, expected] : cases) {
    BusMessage m = BusMessage::text("hi {{ content }}", "a");
    m.template_text = text;
    EXPECT_EQ(m.render_text(), expected);
  }
}

TEST(MessageBus, DuplicateIdReturnsTheStoredMessage) {
  MessageBus bus;
  bus.send(message("1"));
  BusMessage second = message("1");
  second.content = "other";
  EXPECT_EQ(bus.send(second).content, Json("body 1"));
  EXPECT_EQ(bus.messages.size(), 1u);
}

TEST(MessageBus, WindowDropsTheOldest) {
  MessageBus bus;
  bus.maxlen = 3;
  bus.subscribe("early");
  bus.send(message("1"));
  bus.subscribe("late");  // cursor 1
  bus.send(message("2"));
  bus.send(message("3"));
  bus.subscribe("later");  // cursor 3
  bus.mark_consumed("early", {"1"});
  EXPECT_EQ(bus.consumed_ids["early"], (std::set<std::string>{"1"}));
  bus.send(message("4"));
  bus.send(message("5"));

  EXPECT_EQ(ids_of(bus.messages), (Ids{"3", "4", "5"}));
  EXPECT_EQ(bus.message_ids, (std::set<std::string>{"3", "4", "5"}));
  EXPECT_EQ(bus.cursors["late"], 0u);
  EXPECT_EQ(bus.cursors["later"], 1u);
  EXPECT_TRUE(bus.consumed_ids["early"].empty());
  EXPECT_EQ(ids_of(bus.peek("late")), (Ids{"3", "4", "5"}));
  EXPECT_EQ(ids_of(bus.peek("later")), (Ids{"4", "5"}));

  // An id pushed out of the window can be used again.
  BusMessage again = message("1");
  again.content = "new";
  EXPECT_EQ(bus.send(again).content, Json("new"));
  EXPECT_EQ(ids_of(bus.messages), (Ids{"4", "5", "1"}));
}

TEST(MessageBus, ZeroBoundKeepsTheNewestMessage) {
  MessageBus bus;
  bus.maxlen = 0;
  bus.subscribe("a");
  bus.send(message("1"));
  EXPECT_EQ(bus.send(message("2")).id, "2");
  EXPECT_EQ(ids_of(bus.messages), (Ids{"2"}));
  EXPECT_TRUE(bus.is_subscribed("a"));
  EXPECT_EQ(ids_of(bus.consume("a")), (Ids{"2"}));
}

TEST(MessageBus, Subscriptions) {
  MessageBus bus;
  for (auto id : {"1", "2", "3"}) bus.send(message(id));
  bus.subscribe("a");
  EXPECT_TRUE(bus.peek("a").empty());
  bus.send(message("4"));
  EXPECT_EQ(ids_of(bus.peek("a")), (Ids{"4"}));
  bus.mark_consumed("a", {"4"});
  bus.subscribe("a");  // already subscribed: nothing changes
  EXPECT_TRUE(bus.peek("a").empty());
  EXPECT_EQ(bus.cursors["a"], 3u);

  bus.unsubscribe("a");
  bus.unsubscribe("never");
  EXPECT_FALSE(bus.is_subscribed("a"));
  EXPECT_FALSE(bus.consumed_ids.contains("a"));
  EXPECT_EQ(bus.messages.size(), 4u);
  EXPECT_TRUE(bus.peek("never").empty());

  EXPECT_TRUE(bus.consume("new").empty());
  EXPECT_EQ(bus.cursors["new"], 4u);
}

TEST(MessageBus, TargetsAndPredicates) {
  MessageBus bus;
  bus.subscribe("a");
  bus.subscribe("b");
  bus.send(message("m1"));
  bus.send(message("m2", "a"));
  bus.send(message("m3"));
  EXPECT_EQ(ids_of(bus.peek("a")), (Ids{"m1", "m2", "m3"}));
  EXPECT_EQ(ids_of(bus.peek("b")), (Ids{"m1", "m3"}));

  auto not_m1 = [](const BusMessage& m) { return m.id != "m1"; };
  EXPECT_EQ(ids_of(bus.consume_matching("a", not_m1)), (Ids{"m2", "m3"}));
  EXPECT_EQ(bus.cursors["a"], 0u);
  EXPECT_EQ(ids_of(bus.peek("a")), (Ids{"m1"}));
  EXPECT_EQ(ids_of(bus.consume("a")), (Ids{"m1"}));
  EXPECT_EQ(bus.cursors["a"], 3u);
  EXPECT_TRUE(bus.consume("a").empty());

  // A message for another subscriber does not hold the cursor back.
  bus.send(message("m4", "b"));
  bus.send(message("m5"));
  EXPECT_EQ(ids_of(bus.consume("a")), (Ids{"m5"}));
  EXPECT_EQ(bus.cursors["a"], 5u);
}

TEST(MessageBus, MarkConsumed) {
  MessageBus bus;
  bus.subscribe("a");
  bus.send(message("1"));
  bus.send(message("2"));
  bus.send(message("3", "b"));
  bus.consume_matching("a", [](const BusMessage& m) { return m.id == "1"; });
  // Cursor now at "2".
  const std::vector<std::pair<std::set<std::string>, std::size_t>> cases = {
      {{}, 0},
      {{"1"}, 0},          // before the cursor
      {{"3"}, 0},          // for another subscriber
      {{"missing"}, 0},    // not in the log
      {{"2", "3"}, 1},
      {{"2"}, 0},          // already consumed
  };
  for (const auto& [ids, expected] : cases) EXPECT_EQ(bus.mark_consumed("a", ids), expected);
  EXPECT_EQ(bus.consumed_ids["a"], (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(bus.cursors["a"], 1u);
  EXPECT_EQ(bus.mark_consumed("stranger", {"1"}), 0u);
  EXPECT_FALSE(bus.is_subscribed("stranger"));
}

TEST(MessageBus, DamagedStateIsTolerated) {
  MessageBus bus;
  bus.send(message("1"));
  bus.cursors["far"] = 99;
  bus.message_ids.insert("ghost");
  EXPECT_TRUE(bus.peek("far").empty());
  EXPECT_EQ(bus.mark_consumed("far", {"1"}), 0u);
  EXPECT_TRUE(bus.consume("far").empty());
  EXPECT_EQ(bus.cursors["far"], 1u);

  bus.cursors["far"] = 99;
  bus.maxlen = 1;
  bus.send(message("2"));
  EXPECT_EQ(bus.cursors["far"], 1u);

  // An id listed without its message does not swallow the next message with that id.
  EXPECT_EQ(bus.send(message("ghost")).id, "ghost");
  EXPECT_EQ(ids_of(bus.messages), (Ids{"ghost"}));
  EXPECT_EQ(bus.message_ids, (std::set<std::string>{"ghost"}));
}

TEST(MessageBus, MessageJson) {
  BusMessage m = message("1", "a");
  m.timestamp = base::parse_rfc3339("2024-05-01T10:00:00.5Z").value();
  m.template_text = "say {{ content }}";
  m.metadata = {{"z", 1}, {"quorvantis.topic", "steering"}};
  EXPECT_EQ(base::to_json_text(m),
            R"({"id":"1","content":"body 1","source":"host","target":"a",)"
            R"("template":"say {{ content }}","timestamp":"2024-05-01T10:00:00.500Z",)"
            R"("metadata":{"quorvantis.topic":"steering","z":1}})");
  auto back = base::from_json_text<BusMessage>(base::to_json_text(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);

  BusMessage plain = message("2");
  plain.timestamp = m.timestamp;
  EXPECT_EQ(base::to_json_text(plain),
            R"({"id":"2","content":"body 2","source":"host","timestamp":"2024-05-01T10:00:00.500Z"})");

  const auto before = base::system_clock()->now();
  auto bare = base::from_json_text<BusMessage>(R"({"source":"s","id":"x","extra":true})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->content.is_null());
  EXPECT_TRUE(bare->metadata.empty());
  EXPECT_GE(bare->timestamp, before);

  for (const char* text : {R"({"id":"x"})", R"({"source":"s"})", R"({"id":"x","id":"y","source":"s"})",
                           R"({"id":1,"source":"s"})"}) {
    EXPECT_FALSE(base::from_json_text<BusMessage>(text)) << text;
  }
}

TEST(MessageBus, BusJson) {
  EXPECT_EQ(base::to_json_text(MessageBus{}),
            R"({"messages":[],"message_ids":[],"cursors":{},"consumed_ids":{},"maxlen":500})");

  MessageBus bus;
  bus.subscribe("b");
  bus.subscribe("a");
  BusMessage m = message("1");
  m.timestamp = base::parse_rfc3339("2024-05-01T10:00:00Z").value();
  bus.send(m);
  bus.consume("a");
  EXPECT_EQ(base::to_json_text(bus),
            R"({"messages":[{"id":"1","content":"body 1","source":"host",)"
            R"("timestamp":"2024-05-01T10:00:00Z"}],"message_ids":["1"],"cursors":{"a":1,"b":0},)"
            R"("consumed_ids":{"a":["1"],"b":[]},"maxlen":500})");
  auto back = base::from_json_text<MessageBus>(base::to_json_text(bus));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bus);

  auto partial = base::from_json_text<MessageBus>(R"({"maxlen":0,"cursors":{"a":7}})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->maxlen, 0u);  // taken as it stands
  EXPECT_EQ(partial->cursors.at("a"), 7u);
  EXPECT_TRUE(partial->messages.empty());
  EXPECT_FALSE(base::from_json_text<MessageBus>(R"({"maxlen":1,"maxlen":2})"));
}

}  // namespace
}  // namespace quorvantis::context
