#include "quorvantis/transport/sse.hpp"

#include <gtest/gtest.h>

namespace quorvantis::transport {
namespace {

std::vector<std::string> render(const std::vector<ModelEventItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    auto value = take_event_json(item);
    out.push_back(value ? value->dump() : "error: " + value.error().display());
  }
  return out;
}

std::vector<std::string> parse_whole(std::string_view text) {
  SseJsonParser parser;
  std::vector<ModelEventItem> items;
  parser.push_str(text, items);
  parser.finish(items);
  return render(items);
}

// Feeds `body` to a decoder in the given pieces and finishes it.
std::vector<std::string> decode(const std::vector<std::string_view>& pieces) {
  SseBodyDecoder decoder;
  std::vector<ModelEventItem> items;
  bool ok = true;
  for (auto piece : pieces) {
    if (ok) ok = decoder.push_bytes(piece, items);
  }
  if (ok) decoder.finish(items);
  return render(items);
}

// Bad event data gives this, then the JSON reader's description.
constexpr std::string_view kBadJson = "error: response parsing failed: invalid server-sent event JSON: ";

TEST(SseJsonParser, Dialect) {
  struct Case {
    const char* name;
    std::string_view body;
    std::vector<std::string> events;
  };
  const std::string deep = "data: " + std::string(70'000, '[') + std::string(70'000, ']') + "\n\ndata: 8\n\n";
  const std::vector<Case> cases = {
      {"blank after the colon or none", "data:{\"a\":1}\n\ndata: {\"a\":1}\n\n", {R"({"a":1})", R"({"a":1})"}},
      {"leading blanks and tabs removed, trailing kept", "data: \t  {\"a\":1}  \n\n", {R"({"a":1})"}},
      {"leading Unicode white space removed", "data:\u00a0\u3000{\"a\":1}\n\n", {R"({"a":1})"}},
      {"data lines joined with a line feed", "data: {\"a\":\ndata: [1,\ndata: 2]}\n\n", {R"({"a":[1,2]})"}},
      {"CR LF endings", "data: {\"a\":1}\r\n\r\n", {R"({"a":1})"}},
      {"bare CR ends nothing", "data: 1\r\rdata: 2\r\r", {std::string(kBadJson)}},
      {"a line of blanks ends the event", "data: 1\n \t \ndata: 2\n\n", {"1", "2"}},
      {"blank lines without data yield nothing", "\n\n\ndata: 1\n\n\n", {"1"}},
      {"other fields and comments change nothing", ": hi\ndata: [1,\nevent: e\nid: 3\nretry: 5\nDATA: 9\ndata\ndata: 2]\n\n",
       {"[1,2]"}},
      {"[DONE] is null and parsing goes on", "data:  [DONE] \n\ndata: 3\n\n", {"null", "3"}},
      {"bad JSON is an item and parsing goes on", "data: nope\n\ndata: 4\n\n", {std::string(kBadJson), "4"}},
      {"nesting past 128 levels is bad JSON", deep, {std::string(kBadJson) + "recursion limit exceeded", "8"}},
      {"an empty data line is not JSON", "data:\n\n", {std::string(kBadJson)}},
      {"last event without a blank line", "data: 5\n", {"5"}},
      {"last line without its ending", "data: 6", {"6"}},
      {"last partial line keeps its CR, still JSON", "data: {\"a\":7}\r", {R"({"a":7})"}},
  };
  for (const auto& c : cases) {
    auto events = parse_whole(c.body);
    ASSERT_EQ(events.size(), c.events.size()) << c.name;
    for (std::size_t i = 0; i < events.size(); ++i) {
      // Errors are compared by their fixed start; the JSON reader's detail follows.
      EXPECT_EQ(events[i].substr(0, c.events[i].size()), c.events[i]) << c.name;
      if (!c.events[i].starts_with("error")) {
        EXPECT_EQ(events[i], c.events[i]) << c.name;
      }
    }
  }
}

// Lines handed over one at a time live only for their call: the pending value must not point into
// them once the next line arrives.
TEST(SseJsonParser, LinesPushedOneByOne) {
  SseJsonParser parser;
  std::vector<ModelEventItem> items;
  for (const char* text : {"data: {\"a\":", "data: 1}", "", "data: [2]", "id: 1", ""}) {
    std::string line = text;
    parser.push_line(line, items);
    line.assign(line.size(), '#');
  }
  parser.push_line(std::string("data: \"left open\""), items);
  parser.finish(items);
  EXPECT_EQ(render(items), (std::vector<std::string>{R"({"a":1})", "[2]", R"("left open")"}));
}

// One body with every kind of line, multi-byte characters and a last event left open.
constexpr std::string_view kBody =
    ": comment\n"
    "event: message\n"
    "id: 7\n"
    "data: {\"text\":\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"}\n"
    "\n"
    "data:{\"a\":\r\n"
    "data:  1}\r\n"
    "\r\n"
    "retry: 100\n"
    "data: not json\n\n"
    "data: [DONE]\n\n"
    "data: {\"x\":1}\rdata: y\n\n"
    "data: {\"last\":true}";

TEST(SseBodyDecoder, SameEventsWhereverTheBodyIsCut) {
  const auto whole = decode({kBody});
  ASSERT_EQ(whole.size(), 6u);
  EXPECT_EQ(whole[0], "{\"text\":\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"}");
  EXPECT_EQ(whole[1], R"({"a":1})");
  EXPECT_TRUE(whole[2].starts_with(kBadJson));
  EXPECT_EQ(whole[3], "null");
  EXPECT_TRUE(whole[4].starts_with(kBadJson));
  EXPECT_EQ(whole[5], R"({"last":true})");
  for (std::size_t cut = 0; cut <= kBody.size(); ++cut) {
    EXPECT_EQ(decode({kBody.substr(0, cut), kBody.substr(cut)}), whole) << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < kBody.size(); ++i) bytes.push_back(kBody.substr(i, 1));
  EXPECT_EQ(decode(bytes), whole);
}

// Lines are found a block at a time, and a line may begin in one chunk, run through a second without
// a line feed and end in a third: every pair of cuts (an empty middle piece included) must give the
// events of the whole body.
TEST(SseBodyDecoder, SameEventsWhereverTwoCutsFall) {
  const auto whole = decode({kBody});
  std::size_t failures = 0;
  for (std::size_t first = 0; first <= kBody.size() && failures < 5; ++first) {
    for (std::size_t second = first; second <= kBody.size() && failures < 5; ++second) {
      const auto events =
          decode({kBody.substr(0, first), kBody.substr(first, second - first), kBody.substr(second)});
      if (events != whole) {
        ++failures;
        ADD_FAILURE() << "cuts at " << first << " and " << second;
      }
    }
  }
}

// Line endings and data values at chunk edges, each body cut at every position and in single bytes.
TEST(SseJsonParser, ChunkEdges) {
  struct Case {
    const char* name;
    std::string_view body;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"CR LF endings throughout", "data: 1\r\n\r\ndata: 2\r\n\r\n", {"1", "2"}},
      {"a CR before the cut is no line end", "data: [1\r,2]\n\n", {"[1,2]"}},
      {"several data lines across chunks", "data: [1,\ndata: 2,\ndata: 3]\n\n", {"[1,2,3]"}},
      {"a data value left pending by a chunk", "data: {\"k\":\"vvvvvvvvvvvvvvvv\"}\n\nid: 1\n\n", {R"({"k":"vvvvvvvvvvvvvvvv"})"}},
      {"a blank line of white space", "data: 1\n \t\r\ndata: 2\n\n", {"1", "2"}},
      {"a field name that only begins like data", "dat: 1\ndata 2\ndata: 3\n\n", {"3"}},
      {"the last line open, with its CR", "data: 4\n\ndata: 5\r", {"4", "5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_whole(c.body), c.events) << c.name;
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      SseJsonParser parser;
      std::vector<ModelEventItem> items;
      parser.push_str(c.body.substr(0, cut), items);
      parser.push_str(c.body.substr(cut), items);
      parser.finish(items);
      EXPECT_EQ(render(items), c.events) << c.name << ", cut at " << cut;
    }
    SseJsonParser parser;
    std::vector<ModelEventItem> items;
    for (std::size_t i = 0; i < c.body.size(); ++i) parser.push_str(c.body.substr(i, 1), items);
    parser.finish(items);
    EXPECT_EQ(render(items), c.events) << c.name << ", byte by byte";
  }
}

TEST(SseBodyDecoder, InvalidUtf8EndsAfterTheEventsBeforeIt) {
  const std::string body = "data: 1\n\ndata: 2\n\ndata: \"\xff\"\n\ndata: 3\n\n";
  const std::vector<std::string> expected = {
      "1", "2", "error: response parsing failed: invalid server-sent event UTF-8: invalid byte 0xff at body offset 25"};
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    std::string_view view = body;
    EXPECT_EQ(decode({view.substr(0, cut), view.substr(cut)}), expected) << "cut at " << cut;
  }
  // A character cut off by the end of the body.
  EXPECT_EQ(decode({"data: 1\n\ndata: \"\xe2\x82"}),
            (std::vector<std::string>{
                "1", "error: response parsing failed: invalid server-sent event UTF-8: incomplete character at body offset 16"}));
  // A sequence no continuation can complete (an encoded surrogate) fails at once.
  EXPECT_EQ(decode({"data: \"\xed\xa0"}).back(),
            "error: response parsing failed: invalid server-sent event UTF-8: invalid byte 0xed at body offset 7");
}

// The framing layer hands over each event's data as it stands, unparsed, and the error that ends
// the body; the views it gives live only for the call, so the sink copies them.
class RecordingSink final : public SseEventSink {
 public:
  void data(std::string_view joined_data) override { seen.emplace_back(joined_data); }
  void error(model::ModelError error) override { seen.push_back("error: " + error.display()); }
  std::vector<std::string> seen;
};

TEST(SseBodyDecoder, HandsOverEventDataAsText) {
  constexpr std::string_view body =
      "data: {\"a\":\r\ndata:  1}\r\n\r\nevent: x\ndata: [DONE]\n\ndata: not json\n\ndata: \"\xc3\xa9\"\n\n"
      "data: \"\xff\"\n\n";
  const std::vector<std::string> expected = {
      "{\"a\":\n1}", "[DONE]", "not json", "\"\xc3\xa9\"",
      "error: response parsing failed: invalid server-sent event UTF-8: invalid byte 0xff at body offset 84"};
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SseBodyDecoder decoder;
    RecordingSink sink;
    if (decoder.push_bytes(body.substr(0, cut), sink) && decoder.push_bytes(body.substr(cut), sink)) {
      decoder.finish(sink);
    }
    EXPECT_EQ(sink.seen, expected) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace quorvantis::transport
