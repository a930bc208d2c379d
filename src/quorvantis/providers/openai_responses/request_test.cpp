#include "quorvantis/providers/openai_responses/request.hpp"

#include <gtest/gtest.h>

#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/providers/openai_common.hpp"
#include "quorvantis/providers/openai_responses/replay_items.hpp"
#include "quorvantis/providers/provider_testing.hpp"

namespace quorvantis::providers::openai_responses {
namespace {

using testing::compact;
using testing::history;
using testing::json;

constexpr const char* kConv = "conv_3f2b8c1e-9a4d-4e6f-8b2a-1c3d5e7f9a0b";
constexpr const char* kOtherConv = "conv_00000000-0000-4000-8000-000000000000";

struct BodyCase {
  const char* name;
  const char* messages;
  const char* settings = "";
  const char* expected = "";
  const char* model = "gpt-4o";
  std::uint8_t token_field = 2;
};

std::string build(const BodyCase& c, const std::vector<model::ToolDefinition>& tools = {},
                  const std::vector<model::NativeToolDefinition>& native_tools = {}) {
  const auto messages = history(c.messages);
  const auto settings = testing::settings(c.settings);
  auto body = build_request_with_options(c.model, messages, settings, tools, native_tools, c.token_field);
  // The body written as text is the value's compact text, byte for byte, or the same failure.
  auto text = build_request_text_with_options(c.model, messages, settings, tools, native_tools, c.token_field);
  if (!body) {
    EXPECT_FALSE(text.has_value());
    if (!text) {
      EXPECT_EQ(text.error().text(), body.error().text());
    }
    return "error: " + body.error().text();
  }
  EXPECT_EQ(text.value_or("error: " + (text ? std::string() : text.error().text())), compact(*body));
  return compact(*body);
}

void check(const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build(c), c.expected);
  }
}

std::string with_conversation(std::string text) {
  for (auto [from, to] : {std::pair<std::string_view, std::string_view>{"$CONV", kConv}, {"$OTHER", kOtherConv}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from)) text.replace(at, from.size(), to);
  }
  return text;
}

TEST(OpenAiResponsesRequestTest, RequestPartsBecomeInputItems) {
  check({
      {"a system-only request gets the placeholder user item",
       R"([{"kind":"request","parts":[{"kind":"system_prompt","text":"be brief"}]}])", "",
       R"({"input":[{"content":"","role":"user"}],"instructions":"be brief","model":"gpt-4o"})"},
      {"a system text repeated across requests is sent once; blank ones not at all",
       R"([{"kind":"request","parts":[{"kind":"system_prompt","text":"S"},{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]},
           {"kind":"response","parts":[{"kind":"text","text":"yo"}]},
           {"kind":"request","parts":[{"kind":"system_prompt","text":"S"},{"kind":"system_prompt","text":" "},
            {"kind":"system_prompt","text":" T "},{"kind":"user_prompt","content":[]}]}])",
       "",
       R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"},{"content":[{"text":"yo","type":"output_text"}],"role":"assistant"},{"content":[],"role":"user"}],"instructions":"S\n\n T ","model":"gpt-4o"})"},
      {"tool returns carry compact JSON text; a retry prompt is a user text",
       R"([{"kind":"request","parts":[{"kind":"tool_return","tool_call_id":"c1","name":"t","content":"ok","is_error":true},
            {"kind":"tool_return","tool_call_id":"c2","name":"t","content":{"b":[true,1.5],"a":null}},
            {"kind":"retry_prompt","text":"try again","tool_call_id":"c2"}]}])",
       "",
       R"({"input":[{"call_id":"c1","output":"\"ok\"","type":"function_call_output"},{"call_id":"c2","output":"{\"a\":null,\"b\":[true,1.5]}","type":"function_call_output"},{"content":[{"text":"try again","type":"input_text"}],"role":"user"}],"model":"gpt-4o"})"},
      {"binary, data URL and resource content by media type",
       R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[
            {"kind":"binary","data":[0,255,16],"media_type":"image/png"},
            {"kind":"binary","data":[37,80,68,70],"media_type":"application/pdf"},
            {"kind":"binary","data":[1],"media_type":"Image/png"},
            {"kind":"data_url","data_url":"data:image/gif;base64,R0lG","media_type":"image/gif"},
            {"kind":"data_url","data_url":"data:text/plain;base64,aGk=","media_type":"text/plain"},
            {"kind":"resource_ref","uri":"file:///a.png","media_type":"image/png","resource_type":"file"},
            {"kind":"resource_ref","uri":"file:///a.csv","media_type":"text/csv","resource_type":"file"},
            {"kind":"image_url","url":"https://x/i.png"},
            {"kind":"file_url","url":"https://x/f.pdf","media_type":"application/pdf"}]}]}])",
       "",
       R"({"input":[{"content":[{"image_url":"data:image/png;base64,AP8Q","type":"input_image"},{"file_url":"data:application/pdf;base64,JVBERg==","media_type":"application/pdf","type":"input_file"},{"file_url":"data:Image/png;base64,AQ==","media_type":"Image/png","type":"input_file"},{"image_url":"data:image/gif;base64,R0lG","type":"input_image"},{"file_url":"data:text/plain;base64,aGk=","media_type":"text/plain","type":"input_file"},{"image_url":"file:///a.png","type":"input_image"},{"file_url":"file:///a.csv","media_type":"text/csv","type":"input_file"},{"image_url":"https://x/i.png","type":"input_image"},{"file_url":"https://x/f.pdf","media_type":"application/pdf","type":"input_file"}],"role":"user"}],"model":"gpt-4o"})"},
  });
}

TEST(OpenAiResponsesRequestTest, CachePointsOnlyForTheGpt56Family) {
  const char* messages = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[
      {"kind":"text","text":"a"},{"kind":"cache_point"},{"kind":"text","text":"b"},{"kind":"cache_point"},
      {"kind":"cache_point"}]}]}])";
  BodyCase family{"family", messages, "",
       R"({"input":[{"content":[{"prompt_cache_breakpoint":{"mode":"explicit"},"text":"a","type":"input_text"},{"prompt_cache_breakpoint":{"mode":"explicit"},"text":"b","type":"input_text"}],"role":"user"}],"model":"  OpenAI/GPT-5.6-mini "})"};
  family.model = "  OpenAI/GPT-5.6-mini ";
  BodyCase other{"other model", messages, "",
       R"({"input":[{"content":[{"text":"a","type":"input_text"},{"text":"b","type":"input_text"}],"role":"user"}],"model":"gpt-5.5"})"};
  other.model = "gpt-5.5";
  check({family, other});
}

TEST(OpenAiResponsesRequestTest, ServerSideState) {
  const std::string three = with_conversation(
      R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"one"}]}]},
          {"kind":"response","parts":[{"kind":"text","text":"two"}],"provider":{"name":"openai","response_id":"resp_R"},
           "conversation_id":"$CONV","metadata":{"conversation_id":"c_stored"}},
          {"kind":"request","conversation_id":"$CONV","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"three"}]}]}])");
  const std::string compacted = with_conversation(
      R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[]}]},
          {"kind":"response","parts":[],"provider":{"name":"openai","response_id":"resp_R"},"metadata":{"compaction":true}},
          {"kind":"request","parts":[{"kind":"user_prompt","content":[]}]}])");
  const std::string other_run = with_conversation(
      R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[]}]},
          {"kind":"response","parts":[],"provider":{"name":"openai","response_id":"resp_R"},
           "conversation_id":"$OTHER","metadata":{"conversation_id":"c_stored"}},
          {"kind":"request","conversation_id":"$CONV","parts":[{"kind":"user_prompt","content":[]}]}])");
  const char* response_last =
      R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[]}]},
          {"kind":"response","parts":[],"provider":{"name":"openai","response_id":"resp_R"}}])";
  const char* stored_last =
      R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[]}]},
          {"kind":"response","parts":[],"provider":{"name":"openai"},"metadata":{"conversation_id":"c_1"}}])";
  const char* lone = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[]}]}])";
  check({
      {"previous response auto chains to the latest OpenAI response", three.c_str(),
       R"({"provider_replay":{"previous_response_id":"auto"}})",
       R"({"input":[{"content":[{"text":"three","type":"input_text"}],"role":"user"}],"model":"gpt-4o","previous_response_id":"resp_R"})"},
      {"an explicit previous response id gives way to the history's", three.c_str(),
       R"({"provider_replay":{"previous_response_id":"resp_X"}})",
       R"({"input":[{"content":[{"text":"three","type":"input_text"}],"role":"user"}],"model":"gpt-4o","previous_response_id":"resp_R"})"},
      {"an explicit previous response id without OpenAI response", lone,
       R"({"provider_replay":{"previous_response_id":"resp_X"}})",
       R"({"input":[{"content":[],"role":"user"}],"model":"gpt-4o","previous_response_id":"resp_X"})"},
      {"a compacted response is not chained to", compacted.c_str(),
       R"({"provider_replay":{"previous_response_id":"auto"}})",
       R"({"input":[{"content":[],"role":"user"},{"content":[],"role":"user"}],"model":"gpt-4o"})"},
      {"auto and the OpenAI response last", response_last, R"({"provider_replay":{"previous_response_id":"auto"}})",
       R"({"input":[{"content":[],"role":"user"}],"model":"gpt-4o"})"},
      {"conversation auto finds the stored conversation of the run", three.c_str(),
       R"({"provider_replay":{"conversation_id":"auto"}})",
       R"({"conversation":"c_stored","input":[{"content":[{"text":"three","type":"input_text"}],"role":"user"}],"model":"gpt-4o"})"},
      {"conversation auto passes over another run's response", other_run.c_str(),
       R"({"provider_replay":{"conversation_id":"auto"}})",
       R"({"input":[{"content":[],"role":"user"},{"content":[],"role":"user"}],"model":"gpt-4o"})"},
      {"an explicit conversation never seen is still sent, with every message", response_last,
       R"({"provider_replay":{"conversation_id":"c_missing"}})",
       R"({"conversation":"c_missing","input":[{"content":[],"role":"user"}],"model":"gpt-4o"})"},
      {"an explicit conversation found: nothing left to send and no placeholder", stored_last,
       R"({"provider_replay":{"conversation_id":"c_1"}})",
       R"({"conversation":"c_1","input":[],"model":"gpt-4o"})"},
  });
}

TEST(OpenAiResponsesRequestTest, ReplayOfEarlierResponses) {
  const char* rich = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[]}]},
      {"kind":"response","parts":[
        {"kind":"provider_thinking","text":"plan","signature":"sig","provider":{"id":"rs_1","provider_name":"openai",
          "details":{"raw_content":["raw",5],"encrypted_content":"enc"}}},
        {"kind":"provider_text","text":"Hel","provider":{"id":"msg_1","provider_name":"openai",
          "details":{"phase":"final_answer","annotations":[{"type":"url_citation"}]}}},
        {"kind":"provider_text","text":"lo","provider":{"id":"msg_1","provider_name":"openai"}},
        {"kind":"provider_text","text":"","provider":{"id":"msg_2","provider_name":"openai"}},
        {"kind":"provider_text","text":"other","provider":{"id":"x","provider_name":"anthropic"}},
        {"kind":"thinking","text":"mine"},
        {"kind":"provider_thinking","text":"","signature":"s2","provider":{"id":"rs_2","provider_name":"openai"}},
        {"kind":"tool_call","id":"call_1","name":"f","arguments":{"a":1}},
        {"kind":"provider_tool_call","call":{"id":"call_2","name":"g","arguments":{"kind":"quorvantis_invalid_tool_arguments","raw":"{bad","error":"e"}},
          "provider":{"id":"fc_2","provider_name":"openai","details":{"namespace":"ns","status":"completed"}}},
        {"kind":"native_tool_call","tool_type":"web_search","payload":{"type":"web_search_call","id":"ws_1","status":"completed"}},
        {"kind":"native_tool_call","tool_type":"x","payload":{"type":"unknown_call","id":"u_1"}},
        {"kind":"native_tool_call","tool_type":"x","payload":{"type":"mcp_call"}},
        {"kind":"provider_opaque","item_type":"image_generation_call","payload":{"type":"image_generation_call","call_id":"ig_1"},
          "provider":{"id":"ig_1","provider_name":"openai"}},
        {"kind":"provider_opaque","item_type":"compaction","payload":{"type":"compaction","id":"cp_1"},
          "provider":{"provider_name":"openai"}},
        {"kind":"file","url":"https://x","media_type":"image/png"}]},
      {"kind":"response","parts":[
        {"kind":"provider_text","text":"!","provider":{"id":"msg_1","provider_name":"openai"}},
        {"kind":"provider_thinking","text":"more","provider":{"id":"rs_1","provider_name":"openai"}},
        {"kind":"native_tool_call","tool_type":"web_search","payload":{"type":"web_search_call","id":"ws_1","status":"new"}}]}])";
  check({
      {"thinking on: encrypted reasoning included", rich, R"({"thinking":{"effort":"high"}})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":[],"role":"user"},{"content":[{"text":"raw","type":"reasoning_text"}],"encrypted_content":"sig","id":"rs_1","summary":[{"text":"plan","type":"summary_text"},{"text":"more","type":"summary_text"}],"type":"reasoning"},{"content":[{"annotations":[{"type":"url_citation"}],"text":"Hel","type":"output_text"},{"annotations":[],"text":"lo","type":"output_text"},{"annotations":[],"text":"!","type":"output_text"}],"id":"msg_1","phase":"final_answer","role":"assistant","status":"completed","type":"message"},{"content":[{"text":"other","type":"output_text"}],"role":"assistant"},{"content":[{"text":"<think>\nmine\n</think>","type":"output_text"}],"role":"assistant"},{"encrypted_content":"s2","id":"rs_2","summary":[],"type":"reasoning"},{"arguments":"{\"a\":1}","call_id":"call_1","name":"f","type":"function_call"},{"arguments":"{bad","call_id":"call_2","id":"fc_2","name":"g","namespace":"ns","status":"completed","type":"function_call"},{"id":"ws_1","status":"completed","type":"web_search_call"},{"call_id":"ig_1","type":"image_generation_call"}],"model":"gpt-4o","reasoning":{"effort":"high"}})"},
      {"encrypted reasoning turned off", rich,
       R"({"thinking":{"effort":"high"},"provider_replay":{"include_encrypted_reasoning":false}})",
       R"({"input":[{"content":[],"role":"user"},{"content":[{"text":"raw","type":"reasoning_text"}],"id":"rs_1","summary":[{"text":"plan","type":"summary_text"},{"text":"more","type":"summary_text"}],"type":"reasoning"},{"content":[{"annotations":[{"type":"url_citation"}],"text":"Hel","type":"output_text"},{"annotations":[],"text":"lo","type":"output_text"},{"annotations":[],"text":"!","type":"output_text"}],"id":"msg_1","phase":"final_answer","role":"assistant","status":"completed","type":"message"},{"content":[{"text":"other","type":"output_text"}],"role":"assistant"},{"content":[{"text":"<think>\nmine\n</think>","type":"output_text"}],"role":"assistant"},{"arguments":"{\"a\":1}","call_id":"call_1","name":"f","type":"function_call"},{"arguments":"{bad","call_id":"call_2","id":"fc_2","name":"g","namespace":"ns","status":"completed","type":"function_call"},{"id":"ws_1","status":"completed","type":"web_search_call"},{"call_id":"ig_1","type":"image_generation_call"}],"model":"gpt-4o","reasoning":{"effort":"high"}})"},
      {"item ids not sent", rich, R"({"provider_replay":{"send_item_ids":false}})",
       R"({"input":[{"content":[],"role":"user"},{"content":[{"text":"<think>\nplan\n</think>","type":"output_text"}],"role":"assistant"},{"content":[{"text":"Hel","type":"output_text"}],"role":"assistant"},{"content":[{"text":"lo","type":"output_text"}],"role":"assistant"},{"content":[{"text":"other","type":"output_text"}],"role":"assistant"},{"content":[{"text":"<think>\nmine\n</think>","type":"output_text"}],"role":"assistant"},{"arguments":"{\"a\":1}","call_id":"call_1","name":"f","type":"function_call"},{"arguments":"{bad","call_id":"call_2","name":"g","namespace":"ns","status":"completed","type":"function_call"},{"content":[{"text":"!","type":"output_text"}],"role":"assistant"},{"content":[{"text":"<think>\nmore\n</think>","type":"output_text"}],"role":"assistant"}],"model":"gpt-4o"})"},
  });
}

TEST(OpenAiResponsesRequestTest, ACallsNamespaceIsReplayedOnlyAsAString) {
  // A completed item may carry "namespace": null (or another value the provider never sent as a
  // namespace); the provider refuses anything but a string there.
  const char* calls = R"([{"kind":"response","parts":[
      {"kind":"provider_tool_call","call":{"id":"c1","name":"f","arguments":{}},
        "provider":{"id":"fc_1","provider_name":"openai","details":{"namespace":null,"status":"completed"}}},
      {"kind":"provider_tool_call","call":{"id":"c2","name":"f","arguments":{}},
        "provider":{"id":"fc_2","provider_name":"openai","details":{"namespace":5}}},
      {"kind":"provider_tool_call","call":{"id":"c3","name":"f","arguments":{}},
        "provider":{"id":"fc_3","provider_name":"openai","details":{"namespace":"ns"}}}]}])";
  check({{"null and a number dropped, a string kept", calls, "",
          R"({"input":[{"arguments":"{}","call_id":"c1","id":"fc_1","name":"f","status":"completed","type":"function_call"},)"
          R"({"arguments":"{}","call_id":"c2","id":"fc_2","name":"f","type":"function_call"},)"
          R"({"arguments":"{}","call_id":"c3","id":"fc_3","name":"f","namespace":"ns","type":"function_call"}],"model":"gpt-4o"})"}});
}

TEST(OpenAiResponsesRequestTest, SettingsAndTools) {
  const char* hi = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])";
  BodyCase no_limit{"token field 4 writes no limit", hi, R"({"max_tokens":100,"seed":3})",
       R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"model":"gpt-4o"})"};
  no_limit.token_field = 4;
  check({
      no_limit,
      {"the Responses block", hi,
       R"({"max_tokens":100,"provider_settings":{"openai_responses":{"store":false,"user":"u","truncation":"auto",
          "context_management":[{"type":"compaction"}],"prompt_cache_key":"k","prompt_cache_retention":"24h",
          "include":["reasoning.encrypted_content","x","x"],"text_verbosity":"low","stream_transport":"web_socket"}},
          "thinking":{"effort":"low","summary":"auto","mode":"m"},"tool_choice":{"kind":"tools","names":["a","b"]}})",
       R"({"context_management":[{"type":"compaction"}],"include":["reasoning.encrypted_content","x"],"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"max_output_tokens":100,"model":"gpt-4o","prompt_cache_key":"k","prompt_cache_retention":"24h","reasoning":{"effort":"low","mode":"m","summary":"auto"},"store":false,"text":{"verbosity":"low"},"tool_choice":{"mode":"required","tools":[{"name":"a","type":"function"},{"name":"b","type":"function"}],"type":"allowed_tools"},"truncation":"auto","user":"u"})"},
      {"stop sequences are not a Responses parameter", hi, R"({"stop_sequences":["END"],"seed":3})",
       R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"model":"gpt-4o"})"},
      {"an empty effort writes no reasoning", hi, R"({"thinking":{"effort":""},"tool_choice":{"kind":"none"}})",
       R"({"include":["reasoning.encrypted_content"],"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"model":"gpt-4o","tool_choice":"none"})"},
      {"a text member from the provider options keeps its members", hi,
       R"({"provider_options":{"text":{"format":{"type":"text"}}},"provider_settings":{"openai_responses":{"text_verbosity":"high"}}})",
       R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"model":"gpt-4o","text":{"format":{"type":"text"},"verbosity":"high"}})"},
      {"a non-object text is left alone", hi,
       R"({"provider_options":{"text":"x","include":"y"},"provider_settings":{"openai_responses":{"text_verbosity":"high","include":["a"]}}})",
       R"({"include":"y","input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"model":"gpt-4o","text":"x"})"},
      {"an input from the provider options replaces the items", hi, R"({"provider_options":{"input":"raw","a":1}})",
       R"({"a":1,"input":"raw","model":"gpt-4o"})"},
  });

  model::ToolDefinition tool;
  tool.name = "lookup";
  tool.description = "  Find it ";
  tool.parameters = json(R"({"$schema":"s","type":"object","properties":{"q":{"$schema":"t","type":"string"}}})");
  tool.strict = true;
  tool.return_schema = json(R"({"type":"string"})");
  model::ToolDefinition bare;
  bare.name = "bare";
  bare.description = " ";
  bare.parameters = json("{}");
  model::NativeToolDefinition search{"web_search", {{"search_context_size", "low"}}, {{"never", "sent"}}};
  model::NativeToolDefinition typed{"code_interpreter", {{"type", "code_interpreter_v2"}, {"container", "auto"}}, {}};
  const BodyCase with_tools{"tools", hi};
  EXPECT_EQ(build(with_tools, {tool, bare}, {search, typed}),
            R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user"}],"model":"gpt-4o","tools":[{"description":"  Find it ","name":"lookup","parameters":{"properties":{"q":{"type":"string"}},"type":"object"},"strict":true,"type":"function"},{"name":"bare","parameters":{},"strict":false,"type":"function"},{"search_context_size":"low","type":"web_search"},{"container":"auto","type":"code_interpreter_v2"}]})");
}

TEST(OpenAiResponsesRequestTest, ToolChoiceTable) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"kind":"auto"})", R"("auto")"},
      {R"({"kind":"none"})", R"("none")"},
      {R"({"kind":"required"})", R"("required")"},
      {R"({"kind":"tools","names":["a","b"]})",
       R"({"mode":"required","tools":[{"name":"a","type":"function"},{"name":"b","type":"function"}],"type":"allowed_tools"})"},
      {R"({"kind":"tools","names":[]})", R"({"mode":"required","tools":[],"type":"allowed_tools"})"},
      {R"({"kind":"tool_or_output","function_tools":["a"]})",
       R"({"mode":"auto","tools":[{"name":"a","type":"function"}],"type":"allowed_tools"})"},
      {R"({"kind":"tool","name":"a"})", R"({"name":"a","type":"function"})"},
  };
  for (const auto& [choice, expected] : cases) {
    auto parsed = base::from_json_text<model::ToolChoice>(choice);
    ASSERT_TRUE(parsed.has_value()) << choice;
    EXPECT_EQ(compact(openai_common::openai_responses_tool_choice(*parsed)), expected);
  }
}

TEST(OpenAiResponsesRequestTest, ErrorsInTheOrderTheChecksRun) {
  const char* ttl_point = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[
      {"kind":"text","text":"a"},{"kind":"cache_point","ttl":"5m"}]}]},
      {"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"cache_point"}]}]}])";
  const char* first_point = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"a"}]},
      {"kind":"user_prompt","content":[{"kind":"cache_point"},{"kind":"text","text":"b"}]}]}])";
  const char* plain = R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[]}]}])";
  const char* both = R"({"provider_settings":{"openai_responses":{"prompt_cache_retention":"24h",
      "prompt_cache_options":{"mode":"explicit"}}}})";
  const char* options = R"({"provider_settings":{"openai_responses":{"prompt_cache_options":{"mode":"explicit","ttl":"30m"}}}})";
  auto family = [](BodyCase c) {
    c.model = "gpt-5.6";
    return c;
  };
  check({
      family({"server state first", ttl_point,
              R"({"provider_replay":{"previous_response_id":"a","conversation_id":"b"},
                  "provider_settings":{"openai_responses":{"prompt_cache_retention":"24h","prompt_cache_options":{"mode":"implicit"}}}})",
              "error: OpenAI Responses previous_response_id and conversation cannot both be set"}),
      family({"then cache points, message by message", ttl_point, both,
              "error: OpenAI GPT-5.6 cache points use request-wide 30m TTL; omit the per-point TTL"}),
      family({"a cache point first in its message", first_point, both,
              "error: cache point cannot be the first content in an OpenAI message"}),
      family({"then the prompt-cache rules", plain, both,
              "error: OpenAI prompt_cache_retention and prompt_cache_options cannot both be configured"}),
      {"options outside the family name the model as configured", plain, options,
       "error: model gpt-4o does not support OpenAI prompt_cache_options"},
      family({"options inside the family", plain, options,
       R"({"input":[{"content":[],"role":"user"}],"model":"gpt-5.6","prompt_cache_options":{"mode":"explicit","ttl":"30m"}})"}),
  });
  BodyCase named{"the configured name", plain, options, "error: model  GPT-5.5 does not support OpenAI prompt_cache_options"};
  named.model = " GPT-5.5";
  check({named});
}

TEST(OpenAiResponsesReplayTest, SingleResponseReplayItems) {
  auto response = base::from_json_text<model::ModelResponse>(
      R"({"parts":[{"kind":"provider_thinking","text":"","signature":"sig","provider":{"id":"rs_1","provider_name":"openai"}}]})");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(compact(response_replay_items(*response, std::nullopt)), "[]");
  EXPECT_EQ(compact(response_replay_items(*response, testing::settings(R"({"provider_replay":{"include_encrypted_reasoning":true}})"))),
            R"([{"encrypted_content":"sig","id":"rs_1","summary":[],"type":"reasoning"}])");
}

}  // namespace
}  // namespace quorvantis::providers::openai_responses
