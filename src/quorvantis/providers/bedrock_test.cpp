#include "quorvantis/providers/bedrock.hpp"

#include <gtest/gtest.h>

#include "quorvantis/providers/provider_testing.hpp"

namespace quorvantis::providers {
namespace {

using testing::compact;
using testing::fixture;
using testing::history;
using testing::json;
using testing::user;

struct ConverseCase {
  const char* name;
  std::string messages;
  const char* settings = "";
  const char* model = "anthropic.claude-sonnet-4-5-v1:0";
};

std::string converse_body(const ConverseCase& c, const std::vector<model::ToolDefinition>& tools = {}) {
  auto body = BedrockConverseAdapter::build_request(c.model, history(c.messages), testing::settings(c.settings), tools);
  if (!body) return "error: " + body.error().display();
  return compact(*body);
}

std::vector<model::ToolDefinition> tools() {
  model::ToolDefinition tool;
  tool.name = "lookup";
  tool.description = " Find ";
  tool.parameters = json(R"({"$schema":"s","type":"object"})");
  tool.strict = true;
  model::ToolDefinition bare;
  bare.name = "bare";
  bare.description = " ";
  bare.parameters = json("{}");
  return {tool, bare};
}

TEST(BedrockRequestTest, Envelope) {
  const auto hi = user(R"({"kind":"text","text":"hi"})");
  const std::string system = R"([{"kind":"request","instructions":"a","parts":[{"kind":"system_prompt","text":"b"},
      {"kind":"instruction","text":"dyn","metadata":{"quorvantis_instruction_dynamic":true}},
      {"kind":"user_prompt","content":[{"kind":"text","text":"hi"}]}]}])";
  const std::string first_dynamic = R"([{"kind":"request","parts":[
      {"kind":"instruction","text":"dyn","metadata":{"quorvantis_instruction_dynamic":true}},{"kind":"system_prompt","text":"s"},
      {"kind":"user_prompt","content":[]}]}])";
  const std::string system_only = R"([{"kind":"request","parts":[{"kind":"system_prompt","text":"s"}]}])";
  const char* passthrough = R"({"top_k":40,"thinking":{"effort":"high","budget_tokens":2048,"summary":"auto"}})";
  ConverseCase other{"the same settings for another model", hi, passthrough};
  other.model = "amazon.nova-pro-v1:0";
  ConverseCase upper{"the passthrough test ignores letter case", hi, R"({"thinking":{"effort":"","mode":"adaptive"}})"};
  upper.model = "us.Anthropic.CLAUDE-x";
  ConverseCase profile{"an inference profile in modelId, the passthrough still by model name", hi,
                   R"({"top_k":1,"provider_settings":{"bedrock":{"inference_profile":"arn:aws:bedrock:profile/p"}}})"};
  const std::vector<ConverseCase> cases = {
      {"without settings", system},
      {"a history of system text only", system_only},
      {"Anthropic passthrough", hi, passthrough},
      other,
      upper,
      profile,
      {"system cache point before the first dynamic part", system,
       R"({"provider_options":{"bedrock_cache_instructions":"1h"}})"},
      {"no point when the first part is dynamic", first_dynamic, R"({"provider_options":{"bedrock_cache_instructions":"5m"}})"},
      {"no point for another text", system, R"({"provider_options":{"bedrock_cache_instructions":"30m"}})"},
      {"a point without ttl for true, at the end when all are static", system_only,
       R"({"provider_options":{"bedrock_cache_instructions":true}})"},
      {"provider options filtered into the additional fields, the Bedrock block overwriting", hi,
       R"({"max_tokens":100,"temperature":0.5,"top_p":0.9,"stop_sequences":["x"],"seed":4,
           "provider_options":{"bedrock_cache_messages":true,"bedrock_cache_tool_definitions":false,"top_k":1,"custom":"a"},
           "provider_settings":{"bedrock":{"additional_model_request_fields":{"custom":"b","extra":[1]},
             "guardrail_config":{"guardrailIdentifier":"g"},"performance_config":{"latency":"optimized"},
             "request_metadata":{"k":"v"},"prompt_variables":{"x":{"text":"y"}},
             "additional_model_response_field_paths":["/stop_sequence"]}},
           "extra_body":{"additionalModelResponseFieldPaths":["/other"]},"service_tier":"flex"})"},
      {"only the cache-messages option: nothing", hi, R"({"provider_options":{"bedrock_cache_messages":true},"service_tier":"auto"})"},
      {"the service tier", hi, R"({"service_tier":"priority"})"},
  };
  testing::GoldenFile golden("bedrock/requests.golden");
  for (const auto& c : cases) golden.check(c.name, converse_body(c));

  for (const char* choice : {R"({"tool_choice":{"kind":"none"}})", R"({"tool_choice":{"kind":"auto"}})",
                             R"({"tool_choice":{"kind":"required"}})", R"({"tool_choice":{"kind":"tools","names":["a"]}})",
                             R"({"tool_choice":{"kind":"tool_or_output","function_tools":["a"]}})",
                             R"({"tool_choice":{"kind":"tool","name":"lookup"}})",
                             R"({"provider_options":{"bedrock_cache_tool_definitions":"5m"}})", ""}) {
    golden.check(std::string("tools with ") + (*choice ? choice : "no settings"), converse_body({"tools", hi, choice}, tools()));
  }
}

TEST(BedrockRequestTest, Content) {
  const std::vector<ConverseCase> cases = {
      {"the format rule",
       user(R"({"kind":"binary","data":[1],"media_type":"image/jpeg"},{"kind":"binary","data":[2],"media_type":"application/msword"},
              {"kind":"binary","data":[3],"media_type":"audio/mpeg"},{"kind":"binary","data":[4],"media_type":"application/"},
              {"kind":"binary","data":[5],"media_type":"Image/PNG"},{"kind":"cache_point"},
              {"kind":"data_url","data_url":"data:image/png;base64,iVBORw==","media_type":"text/plain"})")},
      {"an image URL", user(R"({"kind":"image_url","url":"https://x/i.png"})")},
      {"a file URL", user(R"({"kind":"file_url","url":"https://x/f.json","media_type":"application/json"})")},
      {"a resource", user(R"({"kind":"resource_ref","uri":"s3://b/k.pdf","media_type":"application/pdf","resource_type":"file"})")},
      {"a data URL that does not parse", user(R"({"kind":"data_url","data_url":"data:text/plain,hi","media_type":"text/plain"})")},
      {"tool results and retry prompts",
       R"([{"kind":"request","parts":[{"kind":"tool_return","tool_call_id":"t1","name":"f","content":"boom","is_error":true},
            {"kind":"tool_return","tool_call_id":"t2","name":"f","content":{"a":1},"metadata":{"x":1}},
            {"kind":"retry_prompt","text":"again","tool_call_id":"t1"}]}])"},
      {"assistant parts",
       R"([{"kind":"request","parts":[{"kind":"user_prompt","content":[{"kind":"text","text":"q"}]}]},
           {"kind":"response","parts":[{"kind":"provider_thinking","text":"","provider":{"provider_name":"openai"}},{"kind":"thinking","text":""}]},
           {"kind":"response","parts":[{"kind":"provider_thinking","text":"","provider":{"provider_name":"bedrock"}},
             {"kind":"provider_thinking","text":"r","signature":"s","provider":{"provider_name":"bedrock"}},
             {"kind":"provider_thinking","text":"other","provider":{"provider_name":"anthropic"}},
             {"kind":"thinking","text":"mine"},{"kind":"text","text":""},{"kind":"provider_text","text":"t","provider":{}},
             {"kind":"tool_call","id":"tu_1","name":"f","arguments":{"a":1}},
             {"kind":"provider_opaque","item_type":"reasoningContent","payload":{"reasoningContent":{"redactedContent":"AA"}},
              "provider":{"provider_name":"bedrock"}},
             {"kind":"provider_opaque","item_type":"reasoningContent","payload":{"other":1},"provider":{"provider_name":"bedrock"}},
             {"kind":"file","url":"u","media_type":"m"}]}])"},
  };
  testing::GoldenFile golden("bedrock/content.golden");
  for (const auto& c : cases) golden.check(c.name, converse_body(c));
}

TEST(BedrockResponseTest, RepliesAndTheirReplay) {
  testing::GoldenFile golden("bedrock/replies.golden");
  const auto body = json(fixture("bedrock/reply.json"));
  auto response = BedrockConverseAdapter::parse_response(body);
  ASSERT_TRUE(response.has_value());
  golden.check("reply", base::to_json_text(*response));
  for (const char* odd : {R"({"stopReason":"end_turn","ResponseMetadata":{"RequestId":"r"}})", R"({"stopReason":"max_tokens"})",
                          R"({"stopReason":"content_filtered"})", R"({"stopReason":"guardrail_intervened"})",
                          R"({"stopReason":"stop_sequence","output":{"message":{"content":"x"}}})", R"({"stopReason":1})"}) {
    golden.check(odd, base::to_json_text(*BedrockConverseAdapter::parse_response(json(odd))));
  }

  // The redacted reasoning block goes back identical.
  auto messages = history(user(R"({"kind":"text","text":"q"})"));
  messages.emplace_back(*response);
  auto next = BedrockConverseAdapter::build_request("m", messages, std::nullopt, {});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ((*next)["messages"][1]["content"][3], body["output"]["message"]["content"][1]);
}

}  // namespace
}  // namespace quorvantis::providers
