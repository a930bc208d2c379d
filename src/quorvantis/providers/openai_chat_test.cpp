#include "quorvantis/providers/openai_chat.hpp"

#include <gtest/gtest.h>

#include "quorvantis/providers/openai_common.hpp"
#include "quorvantis/providers/provider_testing.hpp"

namespace quorvantis::providers {
namespace {

using testing::compact;
using testing::fixture;
using testing::history;
using testing::json;

struct ChatCase {
  const char* name;
  const char* messages;
  const char* settings = "";
  const char* model = "gpt-4o";
  std::uint8_t token_field = 3;
};

std::string chat_body(const ChatCase& c, const std::vector<model::ToolDefinition>& tools = {}) {
  auto body = OpenAiChatAdapter::build_request_with_options(c.model, history(c.messages), testing::settings(c.settings),
                                                            tools, c.token_field);
  if (!body) return "error: " + body.error().display();
  return compact(*body);
}

void check(std::string golden_name, const std::vector<ChatCase>& cases) {
  testing::GoldenFile golden("openai_chat/" + golden_name + ".golden");
  for (const auto& c : cases) golden.check(c.name, chat_body(c));
}

ChatCase family(ChatCase c) {
  c.model = "openai:GPT-5.6";
  return c;
}

TEST(OpenAiChatRequestTest, Messages) {
  check("messages", {
      {"system messages first in split order, without the dynamic flag",
       R"([{"kind":"request","instructions":"inst","parts":[{"kind":"system_prompt","text":"sys"},
            {"kind":"instruction","text":"dyn","metadata":{"quorvantis_instruction_dynamic":true}},
            {"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])"},
      {"user content forms",
       R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"a"},{"kind":"image_url","url":"https://x/i.png"}]},
            {"kind":"user_prompt","content":[]},
            {"kind":"user_prompt","content":[{"kind":"image_url","url":"https://x/only.png"}]},
            {"kind":"user_prompt","content":[
              {"kind":"binary","data":[0,255,16],"media_type":"image/png"},
              {"kind":"binary","data":[37,80,68,70],"media_type":"application/pdf"},
              {"kind":"data_url","data_url":"data:image/gif;base64,R0lG","media_type":"image/gif"},
              {"kind":"data_url","data_url":"data:text/plain;base64,aGk=","media_type":"text/plain"},
              {"kind":"resource_ref","uri":"file:///a.png","media_type":"image/png","resource_type":"file"},
              {"kind":"resource_ref","uri":"file:///a.csv","media_type":"text/csv","resource_type":"file"},
              {"kind":"file_url","url":"https://x/f.pdf","media_type":"application/pdf"}]}]}])"},
      {"tool returns as JSON text, retry prompts as user text",
       R"([{"kind":"request","parts":[{"kind":"tool_return","tool_call_id":"c1","name":"t","content":"ok"},
            {"kind":"tool_return","tool_call_id":"c2","name":"t","content":{"b":1,"a":[true]}},
            {"kind":"retry_prompt","text":"again","tool_call_id":"c2"}]}])"},
      {"assistant turns",
       R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"q"}]}]},
           {"kind":"response","parts":[{"kind":"thinking","text":"plan"},{"kind":"text","text":"Answer"},
            {"kind":"provider_thinking","text":"","provider":{"provider_name":"openai"}},
            {"kind":"provider_text","text":" more","provider":{"id":"m","provider_name":"anthropic"}},
            {"kind":"native_tool_call","tool_type":"web_search","payload":{"type":"web_search_call","id":"ws"}},
            {"kind":"file","url":"u","media_type":"image/png"}]},
           {"kind":"response","parts":[{"kind":"tool_call","id":"call_1","name":"f","arguments":{"a":1}},
            {"kind":"provider_tool_call","call":{"id":"call_2","name":"g","arguments":{"kind":"quorvantis_invalid_tool_arguments","raw":"{x","error":"e"}},
             "provider":{"provider_name":"openai"}}]}])"},
  });
}

TEST(OpenAiChatRequestTest, CachePoints) {
  const char* after_text = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[
      {"kind":"text","text":"a"},{"kind":"cache_point"},{"kind":"image_url","url":"u"},{"kind":"cache_point"},{"kind":"cache_point"}]}]}])";
  const char* lone_text = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[
      {"kind":"text","text":"a"},{"kind":"cache_point"}]}]}])";
  const char* leading = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[
      {"kind":"cache_point"},{"kind":"text","text":"a"}]}]}])";
  const char* with_ttl = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[
      {"kind":"text","text":"a"},{"kind":"cache_point","ttl":"1h"}]}]}])";
  check("cache_points", {
      family({"the family marks the element before each point", after_text}),
      family({"a lone text with a point", lone_text}),
      family({"a leading point", leading}),
      family({"a point with a TTL", with_ttl}),
      {"other models drop the points", after_text},
      {"a lone text plus a point stays an array of one element", lone_text},
      {"a leading point is dropped too", leading},
  });
}

TEST(OpenAiChatRequestTest, SettingsToolsAndErrors) {
  const char* hi = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])";
  ChatCase max_tokens{"token field 0", hi, R"({"max_tokens":50})"};
  max_tokens.token_field = 0;
  check("settings", {
      {"common settings with the seed, then the Chat block over provider options", hi,
       R"({"max_tokens":50,"seed":9,"thinking":{"effort":""},"temperature":0.5,
           "provider_options":{"user":"from options","store":true,"extra":1,"temperature":0.1},
           "provider_settings":{"openai_chat":{"user":"u","store":false,"logprobs":true,"top_logprobs":2,
             "prediction":{"type":"content","content":"x"},"prompt_cache_key":"k","prompt_cache_retention":"24h"}},
           "tool_choice":{"kind":"tools","names":["a"]}})"},
      max_tokens,
      {"thinking effort", hi, R"({"thinking":{"effort":"medium"},"tool_choice":{"kind":"tool_or_output","function_tools":["a"]}})"},
      {"both prompt-cache settings", hi,
       R"({"provider_settings":{"openai_chat":{"prompt_cache_retention":"24h","prompt_cache_options":{"mode":"implicit"}}}})"},
      {"options outside the family", hi, R"({"provider_settings":{"openai_chat":{"prompt_cache_options":{"mode":"explicit"}}}})"},
      family({"options in the family", hi, R"({"provider_settings":{"openai_chat":{"prompt_cache_options":{"mode":"explicit"}}}})"}),
  });

  model::ToolDefinition tool;
  tool.name = "lookup";
  tool.description = " Find ";
  tool.parameters = json(R"({"$schema":"s","type":"object"})");
  tool.strict = false;
  model::ToolDefinition bare;
  bare.name = "bare";
  bare.description = "";
  bare.parameters = json(R"({"type":"object","properties":{}})");
  testing::GoldenFile golden("openai_chat/tools.golden");
  golden.check("tools", chat_body({"tools", hi}, {tool, bare}));
}

TEST(OpenAiChatRequestTest, ToolChoiceTable) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"kind":"auto"})", R"("auto")"},
      {R"({"kind":"none"})", R"("none")"},
      {R"({"kind":"required"})", R"("required")"},
      {R"({"kind":"tools","names":["a","b"]})", R"("required")"},
      {R"({"kind":"tool_or_output","function_tools":["a"]})", R"("auto")"},
      {R"({"kind":"tool","name":"a"})", R"({"function":{"name":"a"},"type":"function"})"},
  };
  for (const auto& [choice, expected] : cases) {
    auto parsed = base::from_json_text<model::ToolChoice>(choice);
    ASSERT_TRUE(parsed.has_value()) << choice;
    EXPECT_EQ(compact(openai_common::openai_chat_tool_choice(*parsed)), expected);
  }
  EXPECT_EQ(compact(openai_common::function_tool_descriptors({"a", "b"})),
            R"([{"name":"a","type":"function"},{"name":"b","type":"function"}])");
}

std::string parsed(const base::Json& body) {
  auto response = OpenAiChatAdapter::parse_response(body);
  if (!response) return "error: " + response.error().display();
  return base::to_json_text(*response);
}

TEST(OpenAiChatResponseTest, Replies) {
  testing::GoldenFile golden("openai_chat/replies.golden");
  golden.check("tool calls", parsed(json(fixture("openai_chat/tool_calls_reply.json"))));
  golden.check("refusal", parsed(json(fixture("openai_chat/refusal_reply.json"))));
  for (const char* body : {R"({"choices":[{"message":{}}]})",
                           R"({"choices":[{"finish_reason":"stop","message":{"content":"a","refusal":"b"}}],"id":5})",
                           R"({})", R"({"choices":[]})", R"({"choices":{"0":{}}})",
                           R"({"choices":[{"finish_reason":"stop"}]})"}) {
    golden.check(body, parsed(json(body)));
  }
}

}  // namespace
}  // namespace quorvantis::providers
