#include "quorvantis/providers/anthropic/request.hpp"

#include <gtest/gtest.h>

#include "quorvantis/providers/anthropic/response.hpp"
#include "quorvantis/providers/provider_testing.hpp"

namespace quorvantis::providers::anthropic {
namespace {

using testing::compact;
using testing::history;
using testing::json;
using testing::user;

struct BodyCase {
  const char* name;
  std::string messages;
  const char* settings = "";
};

std::string build(const BodyCase& c, const std::vector<model::ToolDefinition>& tools = {}) {
  auto body = build_request("claude-sonnet-4-5", history(c.messages), testing::settings(c.settings), tools);
  if (!body) return "error: " + body.error().display();
  return compact(*body);
}

void check(const char* golden_name, const std::vector<BodyCase>& cases) {
  testing::GoldenFile golden(std::string("anthropic/") + golden_name + ".golden");
  for (const auto& c : cases) golden.check(c.name, build(c));
}

TEST(AnthropicRequestTest, Messages) {
  check("messages", {
      {"no settings and one user text", user(R"({"kind":"text","text":"hi"})")},
      {"an empty history", "[]"},
      {"tool results, retry prompts, and two requests stay two user entries",
       R"([{"kind":"request","parts":[{"kind":"tool_return","tool_call_id":"t1","name":"f","content":"ok"},
            {"kind":"tool_return","tool_call_id":"t2","name":"f","content":{"b":1,"a":"x"},"is_error":true,
             "metadata":{"cache_control":{"type":"ephemeral","ttl":"1h"},"other":1}}]},
           {"kind":"request","parts":[{"kind":"retry_prompt","text":"again","tool_call_id":"t2"}]}])"},
      {"thinking parts and dropped responses",
       R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"q"}]}]},
           {"kind":"response","parts":[{"kind":"thinking","text":""},
             {"kind":"provider_thinking","text":"","provider":{"provider_name":"openai"}},
             {"kind":"native_tool_call","tool_type":"x","payload":{}},{"kind":"file","url":"u","media_type":"m"}]},
           {"kind":"response","parts":[{"kind":"provider_thinking","text":"mine","signature":"sig","provider":{"provider_name":"anthropic"}},
             {"kind":"provider_thinking","text":"","provider":{"provider_name":"anthropic"}},
             {"kind":"provider_thinking","text":"theirs","signature":"s","provider":{"provider_name":"openai"}},
             {"kind":"thinking","text":"plain","signature":"dropped"},
             {"kind":"text","text":"answer"},{"kind":"provider_text","text":" more","provider":{"provider_name":"openai"}},
             {"kind":"tool_call","id":"toolu_1","name":"f","arguments":{"a":1}},
             {"kind":"provider_tool_call","call":{"id":"toolu_2","name":"g","arguments":{"kind":"quorvantis_invalid_tool_arguments","raw":"{x","error":"e"}},
              "provider":{"provider_name":"openai"}},
             {"kind":"provider_opaque","item_type":"redacted_thinking","payload":{"type":"redacted_thinking","data":"d"},
              "provider":{"provider_name":"openai"}},
             {"kind":"provider_opaque","item_type":"other","payload":{"type":"redacted_thinking"},"provider":{"provider_name":"anthropic"}}]}])"},
  });
}

TEST(AnthropicRequestTest, RedactedThinkingGoesBackUnchanged) {
  const auto reply = json(R"({"content":[{"type":"redacted_thinking","data":"EmwKAhgB"},{"type":"thinking","thinking":"t","signature":"s"}]})");
  std::vector<model::ModelMessage> messages = history(user(R"({"kind":"text","text":"q"})"));
  messages.emplace_back(parse_response(reply));
  auto body = build_request("claude", messages, std::nullopt, {});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(compact((*body)["messages"][1]["content"]), compact(reply["content"]));
}

TEST(AnthropicRequestTest, Media) {
  check("media", {
      {"URL content by media type",
       user(R"({"kind":"image_url","url":"https://x/i.png"},{"kind":"file_url","url":"https://x/a.png","media_type":"image/png"},
              {"kind":"file_url","url":"https://x/b.png","media_type":"Image/png"},
              {"kind":"file_url","url":"https://x/c.pdf","media_type":"application/pdf"},
              {"kind":"resource_ref","uri":"file:///d.txt","media_type":"","resource_type":"file"})")},
      {"audio on a URL", user(R"({"kind":"file_url","url":"https://x/a.wav","media_type":"audio/wav"})")},
      {"video as bytes", user(R"({"kind":"binary","data":[0],"media_type":"video/mp4"})")},
      {"binary content by media type",
       user(R"({"kind":"binary","data":[137,80,78,71],"media_type":"image/png"},
              {"kind":"binary","data":[104,105,255,226,130,33],"media_type":"text/plain"},
              {"kind":"binary","data":[104,105],"media_type":"text/plain; charset=utf-8"},
              {"kind":"binary","data":[37,80],"media_type":"application/pdf"})")},
      {"a data URL's own media type wins",
       user(R"({"kind":"data_url","data_url":"data:image/png;base64,iVBORw==","media_type":"application/pdf"})")},
      {"a bad data URL", user(R"({"kind":"data_url","data_url":"data:image/png,abc","media_type":"image/png"})")},
      {"a data URL of audio", user(R"({"kind":"data_url","data_url":"data:audio/wav;base64,AA==","media_type":"audio/wav"})")},
      {"explicit cache points: 5m then 1h leave one 1h marker",
       user(R"({"kind":"text","text":"a"},{"kind":"cache_point","ttl":"5m"},{"kind":"cache_point","ttl":"1h"})")},
      {"a cache point first in its part, after a tool result of the same message",
       R"([{"kind":"request","parts":[{"kind":"tool_return","tool_call_id":"t","name":"f","content":1},
            {"kind":"user_prompt","content":[{"kind":"cache_point"},{"kind":"text","text":"a"}]}]}])"},
  });
}

TEST(AnthropicRequestTest, SystemAndSettings) {
  const auto hi = user(R"({"kind":"text","text":"hi"})");
  const std::string system = R"([{"kind":"request","instructions":"static","parts":[{"kind":"system_prompt","text":"sys"},
      {"kind":"instruction","text":"dyn","metadata":{"quorvantis_instruction_dynamic":true}},
      {"kind":"instruction","text":"after"},{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])";
  const std::string first_dynamic = R"([{"kind":"request","parts":[
      {"kind":"instruction","text":"dyn","metadata":{"quorvantis_instruction_dynamic":true}},
      {"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])";
  const std::string all_static = R"([{"kind":"request","instructions":"one","parts":[{"kind":"system_prompt","text":"two"},
      {"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])";
  check("settings", {
      {"system as one string", system},
      {"system blocks marked before the first dynamic part", system, R"({"provider_options":{"anthropic_cache_instructions":"1h"}})"},
      {"no system marker when the first part is dynamic", first_dynamic,
       R"({"provider_options":{"anthropic_cache_instructions":true}})"},
      {"the last system block marked when none is dynamic", all_static,
       R"({"provider_options":{"anthropic_cache_instructions":"5m"}})"},
      {"thinking enabled by default leaves room beside the budget", hi, R"({"thinking":{"effort":"high"}})"},
      {"thinking enabled with a budget and a limit", hi,
       R"({"max_tokens":8000,"thinking":{"effort":"","mode":"enabled","budget_tokens":4000}})"},
      {"thinking enabled with a budget and no limit", hi, R"({"thinking":{"effort":"","mode":"enabled","budget_tokens":4000}})"},
      {"adaptive thinking with an effort", hi, R"({"thinking":{"mode":"adaptive","effort":"medium","budget_tokens":9}})"},
      {"adaptive thinking without effort", hi, R"({"thinking":{"mode":"adaptive","effort":""}})"},
      {"disabled thinking", hi, R"({"thinking":{"effort":"","mode":"disabled","budget_tokens":5}})"},
      {"sampling, stop sequences and the Anthropic block", hi,
       R"({"temperature":0.5,"top_p":0.9,"top_k":40,"stop_sequences":["END"],"seed":3,"presence_penalty":1.0,
           "provider_settings":{"anthropic":{"metadata":{"user_id":"u"},"context_management":{"edits":[]},
             "container":"c","service_tier":"auto","betas":["x"]}}})"},
      {"pass-through replaces model and max_tokens; reserved keys never copied", hi,
       R"({"max_tokens":10,"provider_options":{"model":"other","max_tokens":99,"anthropic_effort":"high",
           "anthropic_cache_response":true,"anthropic_cache":false,"anthropic_cache_messages":null,
           "anthropic_cache_instructions":"30m","anthropic_cache_tool_definitions":1,"tools":[{"name":"from options"}],
           "top_k":3}})"},
      {"pass-through keeps a thinking limit given as an option", hi,
       R"({"thinking":{"effort":"x"},"provider_options":{"max_tokens":5000}})"},
  });
}

TEST(AnthropicRequestTest, ToolChoiceAndTools) {
  const auto hi = user(R"({"kind":"text","text":"hi"})");
  testing::GoldenFile golden("anthropic/tool_choice.golden");
  for (const char* choice : {"", R"("tool_choice":{"kind":"auto"})", R"("tool_choice":{"kind":"none"})",
                             R"("tool_choice":{"kind":"required"})", R"("tool_choice":{"kind":"tools","names":["a"]})",
                             R"("tool_choice":{"kind":"tool_or_output","function_tools":["a"]})",
                             R"("tool_choice":{"kind":"tool","name":"a"})"}) {
    for (const char* parallel : {"", R"("parallel_tool_calls":false)", R"("parallel_tool_calls":true)"}) {
      std::string settings = std::string("{") + choice + (*choice && *parallel ? "," : "") + parallel + "}";
      auto body = build_request("m", history(hi), testing::settings(settings), {});
      ASSERT_TRUE(body.has_value());
      golden.check(settings, body->contains("tool_choice") ? compact((*body)["tool_choice"]) : "none written");
    }
  }

  model::ToolDefinition tool;
  tool.name = "lookup";
  tool.description = "  Find ";
  tool.parameters = json(R"({"$schema":"s","type":"object","properties":{"q":{"$schema":"t"}}})");
  tool.strict = true;
  model::ToolDefinition bare;
  bare.name = "bare";
  bare.description = "  ";
  bare.parameters = json("{}");
  golden.check("tools replace a tools option, the last one marked",
               build({"tools", hi,
                      R"({"provider_options":{"tools":[],"anthropic_cache_tool_definitions":"1h","anthropic_cache_messages":true}})"},
                     {tool, bare}));
}

}  // namespace
}  // namespace quorvantis::providers::anthropic
