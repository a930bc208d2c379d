#include "quorvantis/model/messages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorvantis::model {
namespace {

// Reads the text, writes it again and expects the same text back.
template <class T>
void expect_round_trip(const std::string& text) {
  auto read = base::from_json_text<T>(text);
  ASSERT_TRUE(read.has_value()) << text << ": " << read.error().display();
  EXPECT_EQ(base::to_json_text(*read), text);
}

template <class T>
std::string read_error(const std::string& text) {
  auto read = base::from_json_text<T>(text);
  EXPECT_FALSE(read.has_value()) << text;
  return read.has_value() ? std::string() : read.error().display();
}

TEST(ModelMessage, MinimalRequestWritesKindAndPartsOnly) {
  ModelMessage message = ModelRequest{
      .parts = {SystemPromptPart{.text = "be brief"},
                UserPromptPart{.content = {TextContent{"hello"}}}},
  };
  EXPECT_EQ(base::to_json_text(message),
            R"({"kind":"request","parts":[{"kind":"system_prompt","text":"be brief"},)"
            R"({"kind":"user_prompt","content":[{"kind":"text","text":"hello"}]}]})");
}

TEST(ModelMessage, RoundTripsEveryPartKind) {
  const std::vector<std::string> cases = {
      // A request with every request part and every content part.
      R"({"kind":"request","parts":[)"
      R"({"kind":"system_prompt","text":"s","metadata":{"a":1}},)"
      R"({"kind":"user_prompt","content":[{"kind":"cache_point"},{"kind":"cache_point","ttl":"5m"},)"
      R"({"kind":"cache_point","ttl":"1h"},{"kind":"text","text":"t"},{"kind":"image_url","url":"u"},)"
      R"({"kind":"file_url","url":"f","media_type":"application/pdf"},)"
      R"({"kind":"binary","data":[0,255],"media_type":"image/png"},)"
      R"({"kind":"resource_ref","uri":"r","media_type":"text/plain","resource_type":"doc","metadata":{"b":[1]}},)"
      R"({"kind":"data_url","data_url":"data:,x","media_type":"text/plain"}],"name":"ann","metadata":{"m":null}},)"
      R"({"kind":"tool_return","tool_call_id":"c1","name":"n","content":{"ok":true},"is_error":true,)"
      R"("metadata":{"x":1},"app_value":[1],"user_content":"u","private_metadata":{"p":2}},)"
      R"({"kind":"retry_prompt","text":"again","tool_call_id":"c1"},)"
      R"({"kind":"instruction","text":"i","metadata":{"quorvantis_context_origin":"x"}}],)"
      R"("timestamp":"2024-05-01T10:20:30.123Z","instructions":"inst","run_id":"run_1",)"
      R"("conversation_id":"conv_1","metadata":{"k":"v"}})",
      // A response with every response part.
      R"({"kind":"response","parts":[{"kind":"text","text":"a"},)"
      R"({"kind":"provider_text","text":"b","provider":{"id":"i","provider_name":"p","details":{"d":1}}},)"
      R"({"kind":"thinking","text":"x","signature":"sig"},)"
      R"({"kind":"provider_thinking","text":"y","provider":{"details":{"z":0}}},)"
      R"({"kind":"tool_call","id":"c","name":"n","arguments":{"a":1}},)"
      R"({"kind":"provider_tool_call","call":{"id":"c2","name":"m","arguments":"{\"q\""},"provider":{"id":"it"}},)"
      R"({"kind":"native_tool_call","tool_type":"web_search","payload":{"q":"x"}},)"
      R"({"kind":"native_tool_return","tool_type":"web_search","payload":null},)"
      R"({"kind":"file","url":"f","media_type":"image/png"},)"
      R"({"kind":"compaction","summary":"sum"},)"
      R"({"kind":"provider_opaque","item_type":"reasoning","payload":[1,2.5]}],)"
      R"("usage":{"requests":1,"input_tokens":2,"cache_write_tokens":0,"cache_read_tokens":0,)"
      R"("output_tokens":3,"total_tokens":5,"tool_calls":0},"model_name":"m",)"
      R"("provider":{"name":"p","response_id":"r","details":{"a":"b"}},"finish_reason":"tool_calls",)"
      R"("timestamp":"2024-05-01T10:20:30Z","run_id":"run_1","conversation_id":"conv_1","metadata":{"k":1}})",
      // Invalid tool arguments are kept as the marker object.
      R"({"kind":"response","parts":[{"kind":"tool_call","id":"c","name":"n","arguments":)"
      R"({"error":"bad","kind":"quorvantis_invalid_tool_arguments","raw":"{"}}],)"
      R"("usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,)"
      R"("output_tokens":0,"total_tokens":0,"tool_calls":0}})",
  };
  for (const auto& text : cases) expect_round_trip<ModelMessage>(text);
}

TEST(ModelMessage, ReadErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"request"})", "missing field `parts`"},
      {R"({"kind":"assistant","parts":[]})", "unknown variant `assistant`, expected `request` or `response`"},
      {R"({"kind":"request","parts":[],"parts":[]})", "duplicate field `parts`"},
      {R"({"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"resource_ref","uri":"u","media_type":"m"}]}]})",
       "missing field `resource_type`"},
      {R"({"kind":"response","parts":[{"kind":"tool_call","id":"c"}]})", "missing field `name`"},
      {R"({"kind":"request","parts":[],"metadata":[1]})", "invalid type: sequence, expected a map"},
      {R"({"kind":"response","parts":[],"finish_reason":"STOP"})",
       "unknown variant `STOP`, expected one of `stop`, `length`, `tool_calls`, `content_filter`, `unknown`"},
      {R"({"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"cache_point","ttl":"10m"}]}]})",
       "unknown variant `10m`, expected `5m` or `1h`"},
  };
  for (const auto& c : cases) EXPECT_NE(read_error<ModelMessage>(c.text).find(c.error), std::string::npos) << c.text << " -> " << read_error<ModelMessage>(c.text);
}

TEST(ModelMessage, BinaryDataIsAnArrayOfBytes) {
  const std::string text = R"({"kind":"binary","data":[0,255],"media_type":"image/png"})";
  auto read = base::from_json_text<ContentPart>(text);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(std::get<BinaryContent>(*read).data, (std::vector<std::uint8_t>{0, 255}));
  EXPECT_NE(read_error<ContentPart>(R"({"kind":"binary","data":"AP8=","media_type":"image/png"})")
                .find("invalid type"),
            std::string::npos);
  EXPECT_FALSE(base::from_json_text<ContentPart>(R"({"kind":"binary","data":[256],"media_type":"x"})"));
}

TEST(ModelMessage, UnitVariantsAcceptTheOneKeyObjectForm) {
  struct Case {
    std::string text;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{R"({"1h":null})", true},
                                         {R"({"5m":{}})", true},
                                         {R"({"5m":1})", false},
                                         {R"({"10m":null})", false},
                                         {R"(5)", false}}) {
    EXPECT_EQ(base::from_json_text<CachePointTtl>(c.text).has_value(), c.ok) << c.text;
  }
  auto reason = base::from_json_text<FinishReason>(R"({"content_filter":null})");
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, FinishReason::content_filter);
}

TEST(ModelMessage, ResponseDefaultsAndIgnoredKeys) {
  auto read = base::from_json_text<ModelMessage>(
      R"({"kind":"response","parts":[{"kind":"text","text":"hi","extra":1}],"other":true})");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  const auto& response = std::get<ModelResponse>(*read);
  EXPECT_EQ(response.usage, usage::Usage{});
  EXPECT_TRUE(response.metadata.empty());
  EXPECT_EQ(base::to_json_text(response.parts.front()), R"({"kind":"text","text":"hi"})");
}

TEST(ModelMessage, RequestReadsFromTheArrayForm) {
  auto read = base::from_json_text<ModelRequest>(R"([[{"kind":"instruction","text":"i"}],null,"x"])");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->instructions, "x");
  EXPECT_EQ(read->parts.size(), 1u);
}

// Copies of a history share the parts of its messages: a change made through one copy, by whichever
// route, must leave the other copy as it was.
TEST(MessageHistory, AChangeThroughOneCopyLeavesTheOtherAsItWas) {
  const MessageHistory original{
      ModelRequest{.parts = {UserPromptPart{.content = {TextContent{"hello"}}}}, .metadata = {{"order", {"a"}}}},
      ModelResponse{.parts = {TextPart{"hi"}, ToolCallPart{"c1", "add", ToolArguments::parsed({{"a", 1}})}},
                    .metadata = {{"k", 1}}},
  };
  const std::string before = base::to_json_text(original);
  const std::vector<std::pair<std::string, void (*)(std::vector<ModelMessage>&)>> changes = {
      {"part pushed", [](auto& m) { std::get<ModelRequest>(m[0]).parts.push_back(UserPromptPart{}); }},
      {"part rewritten",
       [](auto& m) { std::get<TextPart>(std::get<ModelResponse>(m[1]).parts.mutate()[0]).text = "bye"; }},
      {"parts erased", [](auto& m) { erase_if(std::get<ModelResponse>(m[1]).parts, [](const auto&) { return true; }); }},
      {"parts replaced", [](auto& m) { std::get<ModelRequest>(m[0]).parts = std::vector<ModelRequestPart>{}; }},
      {"metadata key set", [](auto& m) { std::get<ModelRequest>(m[0]).metadata["order"].push_back("b"); }},
      {"metadata key erased", [](auto& m) { std::get<ModelResponse>(m[1]).metadata.erase("k"); }},
      {"metadata cleared", [](auto& m) { std::get<ModelRequest>(m[0]).metadata.clear(); }},
      {"metadata rewritten", [](auto& m) { std::get<ModelResponse>(m[1]).metadata.mutate()["k"] = 2; }},
      {"metadata replaced", [](auto& m) { std::get<ModelResponse>(m[1]).metadata = base::JsonObject{{"z", 1}}; }},
  };
  for (const auto& [label, change] : changes) {
    MessageHistory copy = original;
    change(copy.mutate());
    EXPECT_NE(base::to_json_text(copy), before) << label;
    EXPECT_EQ(base::to_json_text(original), before) << label;
    // The message copied out of a history is independent too.
    std::vector<ModelMessage> messages(original.begin(), original.end());
    change(messages);
    EXPECT_EQ(base::to_json_text(original), before) << label;
  }
}

// Metadata converts to and from a JSON value as the object it holds, however it is reached.
TEST(ModelMessage, MetadataConvertsAsTheObjectItHolds) {
  const ModelRequest request{.metadata = {{"k", 1}, {"order", {"a", "b"}}}};
  const auto expected = base::Json::parse(R"({"k":1,"order":["a","b"]})");
  EXPECT_EQ(base::Json(request.metadata), expected);
  base::Json assigned;
  assigned = request.metadata;
  EXPECT_EQ(assigned, expected);
  EXPECT_EQ(expected.get<decltype(request.metadata)>(), request.metadata);
  EXPECT_EQ(base::Json(ModelRequest{}.metadata), base::Json::object());
}

TEST(ModelResponse, TextHelpers) {
  ModelResponse response = ModelResponse::text("hello");
  EXPECT_EQ(base::to_json_text(response),
            R"({"parts":[{"kind":"text","text":"hello"}],"usage":{"requests":0,"input_tokens":0,)"
            R"("cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0}})");

  response.parts = {TextPart{"a"}, ThinkingPart{.text = "x"}, ProviderTextPart{.text = "b"},
                    ToolCallPart{.id = "1", .name = "f"},
                    ProviderToolCallPart{.call = {.id = "2", .name = "g"}}, FilePart{}};
  EXPECT_EQ(response.text_output(), "ab");
  const auto calls = response.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].id, "1");
  EXPECT_EQ(calls[1].name, "g");
  EXPECT_EQ(ModelResponse{}.text_output(), "");
}

}  // namespace
}  // namespace quorvantis::model
