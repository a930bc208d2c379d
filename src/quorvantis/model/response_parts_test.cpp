#include "quorvantis/model/response_parts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::model {
namespace {

using base::Json;

TEST(ToolArguments, FromProviderValue) {
  EXPECT_EQ(ToolArguments::from_provider_value(R"({"a":[1,2]})"),
            ToolArguments::parsed(Json{{"a", {1, 2}}}));
  EXPECT_EQ(ToolArguments::from_provider_value(R"("inner")"), ToolArguments::parsed("inner"));
  EXPECT_EQ(ToolArguments::from_provider_value(Json{{"b", 1}}), ToolArguments::parsed(Json{{"b", 1}}));
  EXPECT_EQ(ToolArguments::from_provider_value(nullptr), ToolArguments::parsed(nullptr));

  for (const std::string text : {R"({"a":)", ""}) {
    auto arguments = ToolArguments::from_provider_value(text);
    const auto* invalid = std::get_if<ToolArguments::Invalid>(&arguments.value());
    ASSERT_NE(invalid, nullptr) << text;
    EXPECT_EQ(invalid->raw, text);
    EXPECT_TRUE(invalid->error.starts_with("parse error at line 1, column ")) << invalid->error;
  }
  EXPECT_EQ(ToolArguments::from_provider_value(R"({"a":1,"a":2})"), ToolArguments::parsed(Json{{"a", 2}}));
  // Arguments nested past 128 levels are invalid, kept as their text.
  const std::string deep = std::string(70'000, '[') + std::string(70'000, ']');
  EXPECT_EQ(ToolArguments::from_provider_value(deep), ToolArguments::invalid(deep, "recursion limit exceeded"));
}

TEST(ToolArguments, ReadingTheReplayValue) {
  struct Case {
    std::string text;
    ToolArguments expected;
  };
  const std::vector<Case> cases = {
      {R"({"error":"e","kind":"quorvantis_invalid_tool_arguments","raw":"{x"})", ToolArguments::invalid("{x", "e")},
      {R"({"kind":"quorvantis_invalid_tool_arguments","raw":5})", ToolArguments::invalid("", "")},
      {R"({"kind":"other","raw":"x"})", ToolArguments::parsed(Json{{"kind", "other"}, {"raw", "x"}})},
      {R"("{\"a\":1}")", ToolArguments::parsed("{\"a\":1}")},
      {R"([1,"x"])", ToolArguments::parsed(Json{1, "x"})},
  };
  for (const auto& c : cases) {
    auto read = base::from_json_text<ToolArguments>(c.text);
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(*read, c.expected) << c.text;
  }
}

TEST(ToolArguments, InvalidAndRawSurviveARoundTrip) {
  const auto invalid = ToolArguments::invalid("{\"a\":", "unexpected end");
  const std::string text = base::to_json_text(invalid);
  EXPECT_EQ(text, R"({"error":"unexpected end","kind":"quorvantis_invalid_tool_arguments","raw":"{\"a\":"})");
  EXPECT_EQ(base::from_json_text<ToolArguments>(text).value(), invalid);

  const auto raw = ToolArguments::raw_json_string("[1]");
  EXPECT_EQ(base::from_json_text<ToolArguments>(base::to_json_text(raw)).value(),
            ToolArguments::parsed("[1]"));
}

TEST(ToolArguments, ExecutionValueAndWireString) {
  EXPECT_EQ(ToolArguments::raw_json_string("[1,2]").execution_value(), (Json{1, 2}));
  EXPECT_EQ(ToolArguments::raw_json_string("not json").execution_value(), Json("not json"));
  EXPECT_EQ(ToolArguments::invalid("{", "e").execution_value(), Json("{"));
  EXPECT_EQ(ToolArguments::parsed(Json{{"x", 1}}).execution_value(), (Json{{"x", 1}}));

  auto object = Json::parse(R"({"b":1,"a":{"d":2,"c":[true, null]}})");
  EXPECT_EQ(ToolArguments::parsed(object).wire_json_string(), R"({"a":{"c":[true,null],"d":2},"b":1})");
  EXPECT_EQ(ToolArguments::parsed(Json{{"x", 1e16}, {"y", 1.0}}).wire_json_string(), R"({"x":1e16,"y":1.0})");
  EXPECT_EQ(ToolArguments::raw_json_string(" {\"b\": 1} ").wire_json_string(), " {\"b\": 1} ");
  EXPECT_EQ(ToolArguments::invalid("{", "e").wire_json_string(), "{");
}

TEST(ResponseParts, WrittenForms) {
  struct Case {
    ModelResponsePart part;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ProviderTextPart{.text = "t"}, R"({"kind":"provider_text","text":"t"})"},
      {ProviderTextPart{.text = "t", .provider = {.details = {{"b", 1}, {"a", 2}}}},
       R"({"kind":"provider_text","text":"t","provider":{"details":{"a":2,"b":1}}})"},
      {ProviderToolCallPart{.call = {.id = "c", .name = "n", .arguments = ToolArguments::parsed(Json::object())}},
       R"({"kind":"provider_tool_call","call":{"id":"c","name":"n","arguments":{}}})"},
      {ToolCallPart{.id = "c", .name = "n"}, R"({"kind":"tool_call","id":"c","name":"n","arguments":null})"},
      {ThinkingPart{.text = "x"}, R"({"kind":"thinking","text":"x"})"},
      {ProviderOpaquePart{.item_type = "i", .payload = nullptr}, R"({"kind":"provider_opaque","item_type":"i","payload":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::to_json_text(c.part), c.text);

  EXPECT_EQ(base::to_json_text(ToolReturnPart{.tool_call_id = "c", .name = "n", .content = "ok"}),
            R"({"tool_call_id":"c","name":"n","content":"ok","is_error":false})");
  EXPECT_EQ(base::to_json_text(ProviderInfo{.name = "p"}), R"({"name":"p"})");
}

TEST(ResponseParts, ReadingDefaultsAndErrors) {
  auto call = base::from_json_text<ModelResponsePart>(R"({"kind":"tool_call","id":"c","name":"n"})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(std::get<ToolCallPart>(*call).arguments, ToolArguments::parsed(nullptr));

  auto opaque = base::from_json_text<ModelResponsePart>(R"({"kind":"provider_opaque","item_type":"i","payload":1})");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(std::get<ProviderOpaquePart>(*opaque).provider.empty());

  EXPECT_FALSE(base::from_json_text<ModelResponsePart>(R"({"kind":"tool_call","id":"c"})"));
  EXPECT_FALSE(base::from_json_text<ModelResponsePart>(R"({"kind":"provider_tool_call"})"));
  EXPECT_FALSE(base::from_json_text<ModelResponsePart>(R"({"kind":"native_tool_call","tool_type":"t"})"));
  EXPECT_FALSE(base::from_json_text<ProviderInfo>(R"({"response_id":"r"})"));
  EXPECT_FALSE(base::from_json_text<FinishReason>(R"("Stop")"));
  EXPECT_TRUE(base::from_json_text<ProviderPartInfo>("{}").has_value());
}

TEST(ResponseParts, Accessors) {
  EXPECT_EQ(*text_of(TextPart{"a"}), "a");
  EXPECT_EQ(*text_of(ProviderTextPart{.text = "b"}), "b");
  EXPECT_EQ(text_of(ThinkingPart{.text = "x"}), nullptr);
  EXPECT_EQ(tool_call_of(ProviderToolCallPart{.call = {.id = "2"}})->id, "2");
  EXPECT_EQ(tool_call_of(NativeToolCallPart{}), nullptr);
}

TEST(ResponseParts, Builders) {
  auto info = ProviderPartInfo{.id = "keep"}.with_id("");
  EXPECT_EQ(info.id, "keep");
  EXPECT_EQ(ProviderPartInfo{}.with_id("").id, std::nullopt);
  EXPECT_EQ(ProviderPartInfo{.id = "a"}.with_id("b").id, "b");

  auto returned = ToolReturnPart{.tool_call_id = "c", .private_metadata = {{"p", 1}}}.with_metadata({{"m", 2}});
  EXPECT_EQ(Json(returned.metadata), (Json{{"m", 2}}));
  EXPECT_EQ(Json(returned.private_metadata), (Json{{"p", 1}}));
  EXPECT_EQ(returned.tool_call_id, "c");
}

}  // namespace
}  // namespace quorvantis::model
