// The exact bodies each provider format gets for the request shapes providers are strict about:
// tool strictness, stop sequences, structured output with and without a description, and a replayed
// call whose namespace is null.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvantis/async/runtime.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/shared_json.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/model/prepare_request.hpp"
#include "quorvantis/model_client/protocol_client.hpp"
#include "quorvantis/model_client/wire_body.hpp"
#include "quorvantis/providers/provider_testing.hpp"
#include "quorvantis/transport/http_client.hpp"

namespace quorvantis::model_client {
namespace {

using base::Json;
using model::ProtocolFamily;
using transport::DefaultHttpClient;
using transport::NetworkEnvironment;

const char* kHello = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])";

// A call the model made in an earlier response, its namespace as the parser kept it, and its return.
std::string replayed_call(const char* namespace_value) {
  return std::string(R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]},
      {"kind":"response","parts":[{"kind":"provider_tool_call","call":{"id":"call_1","name":"lookup","arguments":{"q":"x"}},
        "provider":{"id":"fc_1","provider_name":"openai","details":{"namespace":)") +
         namespace_value + R"(,"status":"completed"}}}],"provider":{"name":"openai","response_id":"resp_1"}},
      {"kind":"request","parts":[{"kind":"tool_return","tool_call_id":"call_1","name":"lookup","content":"found"}]}])";
}

const char* kTools = R"({"tools":[
    {"name":"lookup","description":"Look it up.","parameters":{"type":"object","properties":{"q":{"type":"string"}},
      "required":["q"],"additionalProperties":false},"strict":true},
    {"name":"note","parameters":{"type":"object","properties":{"text":{"type":"string"}}}}]})";

// The output schema a run asks for: the request form of a named schema, "description" null when unset.
std::string structured(const char* description) {
  return std::string(R"({"output_mode":"native_json_schema","output_schema":{"description":)") + description +
         R"(,"name":"answer","schema":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"],)"
         R"("additionalProperties":false},"strict":true}})";
}

struct Family {
  const char* name;
  ProtocolFamily family;
  const char* provider;
};

struct Shape {
  const char* name;
  std::string history;
  const char* settings = "";
  std::string params = "{}";
};

std::shared_ptr<ProtocolModelClient> client(const Family& family) {
  auto http = DefaultHttpClient::create(NetworkEnvironment{}, async::shared_runtime().executor());
  EXPECT_TRUE(http.has_value());
  // Never contacted: the bodies are only built.
  model::HttpModelConfig config("http://127.0.0.1:9/v1", "endpoint");
  return std::make_shared<ProtocolModelClient>(family.provider, "m-1", model::ModelProfile::for_protocol(family.family),
                                               std::move(config), *http);
}

std::string wire_body(const ProtocolModelClient& model, const Shape& shape, bool websocket = false) {
  auto params = base::from_json_text<model::ModelRequestParameters>(shape.params);
  EXPECT_TRUE(params.has_value()) << shape.params;
  auto prepared = model::prepare_model_request(providers::testing::history(shape.history), std::nullopt,
                                               providers::testing::settings(shape.settings),
                                               params.value_or(model::ModelRequestParameters{}), model.profile());
  auto body = model.build_wire_body(*prepared.normalized_messages, prepared.settings, prepared);
  if (!body) return "error: " + body.error().display();
  if (!websocket) return providers::testing::compact(*body);
  auto request = model.build_response_stream_request(*body, {}, core::CancellationToken{}, true);
  if (!request) return "error: " + request.error().display();
  return providers::testing::compact(request->body);
}

TEST(WireBodyTest, GoldenBodiesPerProviderFormat) {
  const std::vector<Family> families = {
      {"openai responses", ProtocolFamily::open_ai_responses, "openai"},
      {"openai chat", ProtocolFamily::open_ai_chat_completions, "openai"},
      {"anthropic", ProtocolFamily::anthropic_messages, "anthropic"},
      {"gemini", ProtocolFamily::gemini_generate_content, "gemini"},
      {"bedrock", ProtocolFamily::bedrock_converse, "bedrock"},
  };
  const std::vector<Shape> shapes = {
      {"tools with and without strict", kHello, "", kTools},
      {"stop sequences", kHello, R"({"stop_sequences":["END","STOP"],"max_tokens":50})"},
      {"structured output with a description", kHello, "", structured(R"("The answer.")")},
      {"structured output without a description", kHello, "", structured("null")},
      {"replayed call with a null namespace", replayed_call("null")},
      {"replayed call with a namespace", replayed_call(R"("tools.v1")")},
  };
  providers::testing::GoldenFile golden("wire_bodies.golden");
  for (const auto& family : families) {
    auto model = client(family);
    for (const auto& shape : shapes) {
      golden.check(std::string(family.name) + ": " + shape.name, wire_body(*model, shape));
    }
  }
  // The websocket form of a streamed Responses turn carries the same members in its event.
  golden.check("openai responses over a websocket: stop sequences", wire_body(*client(families[0]), shapes[1], true));
}

std::string written(const base::SharedJson& value) {
  base::Writer writer;
  writer.write(value);
  return writer.take();
}

// A body whose "items" member is kept apart: one element holds an object's text as its "out"
// member (in place of the one it had), one a string's text with every kind of escape and an
// invalid byte; and the same body built whole.
struct Deferred {
  base::SharedJson content = Json{{"q", "a \"b\"\n"}, {"n", 1.5}};
  base::SharedJson words = std::string("q\"\\\n\x01\x1f \xC3\xA9 \xF0\x9F\x98\x80 \xFF\xC3 end");
  Json whole = Json{{"a", 1}, {"z", "end"},
                    {"items", {{{"id", "c1"}, {"out", content.text()}, {"type", "output"}}, "plain", Json::array(),
                               {{"k", 1}, {"s", words.text()}}}}};
  WireBody body() const {
    providers::DeferredMember items{"items", {}};
    items.elements.push_back({Json{{"id", "c1"}, {"type", "output"}, {"out", "replaced"}}, {{"out", content}}});
    items.elements.push_back({Json("plain"), {}});
    items.elements.push_back({Json::array(), {}});
    items.elements.push_back({Json{{"k", 1}}, {{"s", words}}});
    return WireBody{Json{{"a", 1}, {"z", "end"}}, {std::move(items)}};
  }
  base::SharedJson value() const { return body().written(); }
};

TEST(WireBodyTest, DeferredMembersAreWrittenFromTheirPartsInTheValuesOrder) {
  const Deferred deferred;
  const base::SharedJson value = deferred.value();
  EXPECT_TRUE(value.is_object());
  EXPECT_FALSE(value.is_string() || value.is_array() || value.is_null());
  EXPECT_TRUE(value.contains("items") && value.contains("z") && !value.contains("b"));
  EXPECT_EQ(value.text(), base::dump_json(deferred.whole));
  EXPECT_EQ(written(value), base::dump_json(deferred.whole));
  EXPECT_EQ(value.get(), deferred.whole);
  EXPECT_EQ(value.size(), 3u);
  EXPECT_EQ(deferred.body().whole(), deferred.whole);

  // A member the object holds already stays; the deferred one of that name goes.
  providers::DeferredMember shadowed{"a", {{Json(2), {}}}};
  EXPECT_EQ((WireBody{Json{{"a", 1}}, {shadowed}}.written().text()), R"({"a":1})");
  EXPECT_EQ((WireBody{Json{{"a", 1}}, {shadowed, providers::DeferredMember{"b", {{Json(2), {}}}}}}.whole()),
            (Json{{"a", 1}, {"b", {2}}}));
}

TEST(WireBodyTest, DeferredMembersChangedAreChangedInTheTextOfThatCopyOnly) {
  const Deferred deferred;
  const base::SharedJson original = deferred.value();
  base::SharedJson copy = original;
  copy["stream"] = true;
  Json expected = deferred.whole;
  expected["stream"] = true;
  EXPECT_EQ(copy.text(), base::dump_json(expected));
  EXPECT_EQ(original.text(), base::dump_json(deferred.whole));

  base::SharedJson only = deferred.value();
  only.mutate().erase("items");
  EXPECT_EQ(only.text(), R"({"a":1,"z":"end"})");
}

// Tool returns whose texts need escaping twice over (a string and an object), between other parts.
const char* kToolReturns = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"go"}]}]},
    {"kind":"response","parts":[{"kind":"tool_call","id":"c1","name":"echo","arguments":{}},
      {"kind":"tool_call","id":"c2","name":"echo","arguments":{}}]},
    {"kind":"request","parts":[
      {"kind":"tool_return","tool_call_id":"c1","name":"echo","content":"a \"quote\", a \\ and\n\u0001 \u00e9\ud83d\ude00"},
      {"kind":"tool_return","tool_call_id":"c2","name":"echo","content":{"z":[1,2.5,null],"a":"x\"y"}},
      {"kind":"retry_prompt","text":"again","tool_name":"echo","tool_call_id":"c3"}]}])";

// A streamed request's body written from its parts, the tool returns' contents kept apart from
// any value, is the text of the whole body byte for byte, and reads back as that body.
TEST(WireBodyTest, BodyWrittenFromItsPartsIsTheWholeBodysText) {
  for (const Family& family : {Family{"openai responses", ProtocolFamily::open_ai_responses, "openai"},
                               Family{"openai chat", ProtocolFamily::open_ai_chat_completions, "openai"}}) {
    SCOPED_TRACE(family.name);
    auto model = client(family);
    auto prepared = model::prepare_model_request(providers::testing::history(kToolReturns), std::nullopt,
                                                 std::nullopt, model::ModelRequestParameters{}, model->profile());
    auto whole = model->build_wire_body(*prepared.normalized_messages, prepared.settings, prepared);
    auto parts = model->build_wire_body_parts(*prepared.normalized_messages, prepared.settings, prepared);
    ASSERT_TRUE(whole.has_value() && parts.has_value());
    ASSERT_FALSE(parts->deferred.empty());
    auto http = model->build_response_stream_request(std::move(*parts), {}, core::CancellationToken{}, false);
    ASSERT_TRUE(http.has_value());
    Json expected = *whole;
    expected["stream"] = true;
    EXPECT_EQ(http->body.text(), base::dump_json(expected));
    EXPECT_TRUE(http->body.is_object());
    EXPECT_TRUE(http->body.contains("stream"));
    EXPECT_TRUE(http->body.contains(family.family == ProtocolFamily::open_ai_chat_completions ? "messages" : "input"));
    EXPECT_EQ(http->body.get(), expected);
  }
}

}  // namespace
}  // namespace quorvantis::model_client
