#include "quorvantis/providers/gemini.hpp"

#include <gtest/gtest.h>

#include "quorvantis/providers/provider_testing.hpp"

namespace quorvantis::providers {
namespace {

using testing::compact;
using testing::fixture;
using testing::history;
using testing::json;
using testing::user;

struct GeminiCase {
  const char* name;
  std::string messages;
  const char* settings = "";
};

std::string gemini_body(const GeminiCase& c, const std::vector<model::ToolDefinition>& tools = {},
                  const std::vector<model::NativeToolDefinition>& native_tools = {}) {
  auto body = GeminiGenerateContentAdapter::build_request_with_native_tools(history(c.messages), testing::settings(c.settings),
                                                                           tools, native_tools);
  if (!body) return "error: " + body.error().display();
  return compact(*body);
}

TEST(GeminiRequestTest, Contents) {
  const std::vector<GeminiCase> cases = {
      {"an empty history", "[]"},
      {"a history starting with a model turn", R"([{"kind":"response","parts":[{"kind":"text","text":"hello"}]}])"},
      {"function responses first travel alone",
       R"([{"kind":"request","parts":[{"kind":"tool_return","tool_call_id":"c1","name":"f","content":"ok"},
            {"kind":"tool_return","tool_call_id":"","name":"g","content":{"a":1},"is_error":true},
            {"kind":"user_prompt","content":[{"kind":"text","text":"next"}]}]}])"},
      {"other parts followed by function responses stay together",
       R"([{"kind":"request","parts":[{"kind":"retry_prompt","text":"fix it"},
            {"kind":"tool_return","tool_call_id":"c1","name":"f","content":1},
            {"kind":"tool_return","tool_call_id":"c2","name":"f","content":2}]}])"},
      {"system instruction without a role",
       R"([{"kind":"request","instructions":"one","parts":[{"kind":"system_prompt","text":"two"},
            {"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])"},
      {"user content",
       user(R"({"kind":"text","text":"t"},{"kind":"image_url","url":"https://x/i.png"},
              {"kind":"file_url","url":"gs://b/f.pdf","media_type":"application/pdf"},
              {"kind":"binary","data":[1,2],"media_type":"image/png"},{"kind":"cache_point"},
              {"kind":"resource_ref","uri":"gs://b/r.txt","media_type":"text/plain","resource_type":"file"},
              {"kind":"data_url","data_url":"data:image/gif;base64,R0lG","media_type":"image/png"},
              {"kind":"data_url","data_url":"data:text/plain,hi","media_type":"text/plain"})")},
  };
  testing::GoldenFile golden("gemini/contents.golden");
  for (const auto& c : cases) golden.check(c.name, gemini_body(c));
}

TEST(GeminiRequestTest, ThoughtSignatures) {
  const std::string q = R"({"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"q"}]}]})";
  const std::vector<GeminiCase> cases = {
      {"stored details go back on text, thought and call parts",
       "[" + q + R"(,{"kind":"response","parts":[
          {"kind":"provider_thinking","text":"think","provider":{"provider_name":"gemini","details":{"thought":true,"thoughtSignature":"s1"}}},
          {"kind":"provider_text","text":"answer","provider":{"provider_name":"gemini","details":{"thought_signature":"s2"}}},
          {"kind":"provider_tool_call","call":{"id":"c1","name":"f","arguments":{"a":1}},
           "provider":{"id":"c1","provider_name":"gemini","details":{"thoughtSignature":"s3"}}}]}])"},
      {"an empty thought's own signature moves to the next part, no placeholder",
       "[" + q + R"(,{"kind":"response","parts":[
          {"kind":"provider_thinking","text":"","signature":"moved","provider":{"provider_name":"gemini"}},
          {"kind":"tool_call","id":"c1","name":"f","arguments":{}},
          {"kind":"tool_call","id":"c2","name":"g","arguments":{}}]}])"},
      {"an empty thought with a stored signature is sent",
       "[" + q + R"(,{"kind":"response","parts":[
          {"kind":"provider_thinking","text":"","signature":"own","provider":{"provider_name":"gemini","details":{"thoughtSignature":"stored"}}},
          {"kind":"tool_call","id":"c1","name":"f","arguments":{}}]}])"},
      {"a thought with text and its own signature passes it on",
       "[" + q + R"(,{"kind":"response","parts":[
          {"kind":"provider_thinking","text":"t","signature":"own","provider":{"provider_name":"gemini"}},
          {"kind":"provider_text","text":"x","provider":{"provider_name":"gemini"}},
          {"kind":"provider_text","text":"y","provider":{"provider_name":"gemini"}}]}])"},
      {"the placeholder on the first call of each model turn",
       "[" + q + R"(,{"kind":"response","parts":[{"kind":"tool_call","id":"","name":"f","arguments":null},
          {"kind":"tool_call","id":"c2","name":"g","arguments":{"kind":"quorvantis_invalid_tool_arguments","raw":"{","error":"e"}}]},)" +
           q + R"(,{"kind":"response","parts":[{"kind":"text","text":"again"},{"kind":"tool_call","id":"c3","name":"h","arguments":{}}]}])"},
      {"other providers' parts and opaque items",
       "[" + q + R"(,{"kind":"response","parts":[
          {"kind":"provider_opaque","item_type":"part","payload":{"thoughtSignature":"only"},"provider":{"provider_name":"gemini"}},
          {"kind":"provider_opaque","item_type":"x","payload":{"a":1},"provider":{"provider_name":"openai"}},
          {"kind":"provider_thinking","text":"theirs","signature":"s","provider":{"provider_name":"anthropic","details":{"thoughtSignature":"x"}}},
          {"kind":"provider_text","text":"t","provider":{"provider_name":"openai","details":{"thoughtSignature":"x"}}},
          {"kind":"thinking","text":""},{"kind":"thinking","text":"mine"},
          {"kind":"provider_tool_call","call":{"id":"c","name":"f","arguments":{}},"provider":{"provider_name":"openai","details":{"thoughtSignature":"x"}}},
          {"kind":"native_tool_call","tool_type":"t","payload":{}},{"kind":"file","url":"u","media_type":"m"}]}])"},
  };
  testing::GoldenFile golden("gemini/signatures.golden");
  for (const auto& c : cases) golden.check(c.name, gemini_body(c));
}

TEST(GeminiRequestTest, SettingsAndTools) {
  const auto hi = user(R"({"kind":"text","text":"hi"})");
  const std::vector<GeminiCase> cases = {
      {"thinking with an empty effort", hi, R"({"thinking":{"effort":""}})"},
      {"generation config, Google block and options", hi,
       R"({"max_tokens":100,"temperature":0.5,"top_p":0.9,"top_k":40,"seed":7,"presence_penalty":0.1,"frequency_penalty":0.2,
           "stop_sequences":["END"],"thinking":{"effort":"high","budget_tokens":512,"mode":"m","include_thoughts":true},
           "provider_options":{"google_generation_config.temperature":1.0,"google_generation_config.":"empty key",
             "google_generation_config.candidateCount":2,"other":true},
           "provider_settings":{"google":{"response_logprobs":true,"logprobs":3,"safety_settings":[{"category":"c"}],
             "cached_content":"cachedContents/1","labels":{"team":"a"},"service_tier":"flex","cloud_service_tier":"pt_only"}}})"},
      {"nothing written when empty", hi, R"({"parallel_tool_calls":true,"service_tier":"flex"})"},
  };
  testing::GoldenFile golden("gemini/settings.golden");
  for (const auto& c : cases) golden.check(c.name, gemini_body(c));

  model::ToolDefinition tool;
  tool.name = "lookup";
  tool.description = " Find ";
  tool.parameters = json(R"({"$schema":"s","type":"object"})");
  model::ToolDefinition bare;
  bare.name = "bare";
  bare.parameters = json("{}");
  const std::vector<model::NativeToolDefinition> natives = {
      {"code_execution", {}, {}}, {"google_search", {{"x", 1}}, {}}, {"web_search", {}, {}}};
  for (const char* choice : {"", R"({"tool_choice":{"kind":"auto"}})", R"({"tool_choice":{"kind":"none"}})",
                             R"({"tool_choice":{"kind":"required"}})", R"({"tool_choice":{"kind":"tools","names":["a","b"]}})",
                             R"({"tool_choice":{"kind":"tool_or_output","function_tools":["a"]}})",
                             R"({"tool_choice":{"kind":"tool","name":"lookup"}})"}) {
    golden.check(std::string("tools with ") + (*choice ? choice : "no settings"), gemini_body({"tools", hi, choice}, {tool, bare}, natives));
  }
  golden.check("native tools alone never give a tool config",
               gemini_body({"natives", hi, R"({"tool_choice":{"kind":"required"}})"}, {}, natives));
}

TEST(GeminiResponseTest, Replies) {
  testing::GoldenFile golden("gemini/replies.golden");
  const auto body = json(fixture("gemini/reply.json"));
  auto response = GeminiGenerateContentAdapter::parse_response(body);
  ASSERT_TRUE(response.has_value());
  golden.check("reply", base::to_json_text(*response));
  for (const char* odd : {R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", R"({"candidates":[{"finishReason":"SAFETY"}]})",
                          R"({"candidates":[{"finishReason":"RECITATION"}]})",
                          R"({"candidates":[{"finishReason":"PROHIBITED_CONTENT"}]})",
                          R"({"candidates":[{"finishReason":"OTHER","content":{"parts":{}}}]})", R"({"candidates":[{}]})",
                          R"({"candidates":[]})", R"({"promptFeedback":{"blockReason":"SAFETY"}})",
                          R"({"candidates":{"0":{}}})"}) {
    auto parsed = GeminiGenerateContentAdapter::parse_response(json(odd));
    golden.check(odd, parsed ? base::to_json_text(*parsed) : "error: " + parsed.error().display());
  }

  // The thought part goes back with the same three keys.
  auto messages = history(user(R"({"kind":"text","text":"q"})"));
  messages.emplace_back(*response);
  auto next = GeminiGenerateContentAdapter::build_request_with_native_tools(messages, std::nullopt, {}, {});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(compact((*next)["contents"][1]["parts"][0]), compact(body["candidates"][0]["content"]["parts"][0]));
  golden.check("the reply sent back", compact((*next)["contents"][1]));
}

}  // namespace
}  // namespace quorvantis::providers
