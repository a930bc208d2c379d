#include "quorvantis/model/stream_events.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::model {
namespace {

using base::Json;

TEST(StreamEvents, WrittenForms) {
  struct Case {
    ModelResponseStreamEvent event;
    std::string text;
  };
  const std::vector<Case> cases = {
      {PartStart{.index = 0, .part_kind = "thinking"}, R"({"kind":"part_start","index":0,"part_kind":"thinking"})"},
      {PartDelta::text(2, "hi"), R"({"kind":"part_delta","index":2,"delta_kind":"text","text":"hi"})"},
      {PartEnd{.index = 1}, R"({"kind":"part_end","index":1})"},
      {PartEnd{.index = 1, .part_kind = "text"}, R"({"kind":"part_end","index":1,"part_kind":"text"})"},
      {StreamDiagnostic{.kind = "model_transport_selected", .payload = {{"transport", "websocket"}}},
       R"({"kind":"diagnostic","diagnostic":{"kind":"model_transport_selected","payload":{"transport":"websocket"}}})"},
      {ModelResponse::text("done"),
       R"({"kind":"final_result","parts":[{"kind":"text","text":"done"}],"usage":{"requests":0,"input_tokens":0,)"
       R"("cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::to_json_text(c.event), c.text);
    auto read = base::from_json_text<ModelResponseStreamEvent>(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().display();
    EXPECT_EQ(*read, c.event) << c.text;
  }
}

TEST(StreamEvents, EveryDeltaRoundTrips) {
  const std::vector<std::string> cases = {
      R"({"kind":"part_delta","index":0,"delta_kind":"text","text":"a"})",
      R"({"kind":"part_delta","index":1,"delta_kind":"thinking","text":"b"})",
      R"({"kind":"part_delta","index":2,"delta_kind":"tool_call_name","name":"f"})",
      R"({"kind":"part_delta","index":3,"delta_kind":"tool_call_arguments","arguments_delta":"{\"a\""})",
      R"({"kind":"part_delta","index":4,"delta_kind":"native_payload","payload":{"a":1,"b":[]}})",
      R"({"kind":"part_delta","index":18446744073709551615,"delta_kind":"file_metadata","payload":null})",
      R"({"kind":"diagnostic","diagnostic":{"kind":"d","payload":null,"metadata":{"a":1}}})",
      R"({"kind":"final_result","parts":[],"usage":{"requests":1,"input_tokens":0,"cache_write_tokens":0,)"
      R"("cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"finish_reason":"stop"})",
  };
  for (const auto& text : cases) {
    auto read = base::from_json_text<ModelResponseStreamEvent>(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().display();
    EXPECT_EQ(base::to_json_text(*read), text);
  }
}

TEST(StreamEvents, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"part_delta","delta_kind":"text","text":"a"})", "missing field `index`"},
      {R"({"kind":"part_delta","index":0,"text":"a"})", "missing field `delta_kind`"},
      {R"({"kind":"part_delta","index":0,"delta_kind":"text"})", "missing field `text`"},
      {R"({"kind":"part_delta","index":0,"delta_kind":"image","text":"a"})", "unknown variant `image`"},
      {R"({"kind":"part_start","index":0})", "missing field `part_kind`"},
      {R"({"kind":"part_end"})", "missing field `index`"},
      {R"({"kind":"diagnostic"})", "missing field `diagnostic`"},
      {R"({"kind":"diagnostic","diagnostic":{"payload":1}})", "missing field `kind`"},
      {R"({"kind":"final_result"})", "missing field `parts`"},
      {R"({"kind":"part_start","index":-1,"part_kind":"t"})", "invalid value"},
      {R"({"kind":"part_stop","index":0})",
       "unknown variant `part_stop`, expected one of `part_start`, `part_delta`, `part_end`, `diagnostic`, "
       "`final_result`"},
      {R"({"index":0})", "missing field `kind`"},
      {R"({"kind":"part_end","index":0,"index":1})", "duplicate field `index`"},
      {R"("part_end")", "invalid type"},
  };
  for (const auto& c : cases) {
    auto read = base::from_json_text<ModelResponseStreamEvent>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().display().find(c.error), std::string::npos) << c.text << ": " << read.error().display();
  }
}

TEST(StreamEvents, ReadsIgnoringUnknownKeysAndOrder) {
  auto read = base::from_json_text<ModelResponseStreamEvent>(
      R"({"text":"a","extra":1,"delta_kind":"text","index":3,"kind":"part_delta"})");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(*read, ModelResponseStreamEvent{PartDelta::text(3, "a")});
}

TEST(PartDelta, AsText) {
  EXPECT_EQ(PartDelta::text(0, "a").as_text(), "a");
  EXPECT_EQ((PartDelta{.delta = ToolCallArgumentsDelta{"{\"x\""}}).as_text(), "{\"x\"");
  EXPECT_EQ((PartDelta{.delta = NativePayloadDelta{Json::parse(R"({"b":1,"a":[2]})")}}).as_text(),
            R"({"a":[2],"b":1})");
  EXPECT_EQ((PartDelta{.delta = FileMetadataDelta{"x"}}).as_text(), R"("x")");
}

TEST(StreamDiagnostic, OwnRecordKeepsItsKeys) {
  StreamDiagnostic diagnostic{.kind = "fallback"};
  EXPECT_EQ(base::to_json_text(diagnostic), R"({"kind":"fallback","payload":null})");
  auto read = base::from_json_text<StreamDiagnostic>(R"({"kind":"x"})");
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->payload.is_null());
}

}  // namespace
}  // namespace quorvantis::model
