#include "quorvantis/providers/openai_responses/response.hpp"

#include <gtest/gtest.h>

#include "quorvantis/providers/openai_common.hpp"
#include "quorvantis/providers/provider_testing.hpp"

namespace quorvantis::providers::openai_responses {
namespace {

using testing::fixture;
using testing::json;

std::string parsed(const base::Json& body) {
  auto response = parse_response(body);
  if (!response) return "error: " + response.error().display();
  return base::to_json_text(*response);
}

TEST(OpenAiResponsesResponseTest, ReplyFixtures) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"openai_responses/message_reply.json",
       R"({"parts":[{"kind":"provider_text","text":"Hello ","provider":{"id":"msg_1","provider_name":"openai","details":{"logprobs":[],"phase":"final_answer"}}},{"kind":"provider_text","text":"world","provider":{"id":"msg_1","provider_name":"openai","details":{"annotations":[{"type":"url_citation","url":"https://example.org"}],"phase":"final_answer"}}},{"kind":"provider_text","text":"no","provider":{"id":"msg_1","provider_name":"openai"}},{"kind":"provider_text","text":"no id","provider":{"provider_name":"openai"}},{"kind":"provider_text","text":"I cannot","provider":{"id":"ref_1","provider_name":"openai"}},{"kind":"provider_text","text":"from content","provider":{"provider_name":"openai"}}],"usage":{"requests":1,"input_tokens":12,"cache_write_tokens":0,"cache_read_tokens":4,"output_tokens":5,"total_tokens":17,"tool_calls":0},"model_name":"gpt-5-2025","provider":{"name":"openai","response_id":"resp_1","details":{"conversation_id":"conv_abc","finish_reason":"completed","service_tier":"default","status":"completed","usage":{"input_tokens":12,"input_tokens_details":{"cached_tokens":4},"output_tokens":5,"total_tokens":17}}},"finish_reason":"stop"})"},
      {"openai_responses/reasoning_and_calls_reply.json",
       R"({"parts":[{"kind":"provider_thinking","text":"First line\nSecond line","signature":"enc_1","provider":{"id":"rs_1","provider_name":"openai","details":{"encrypted_content":"enc_1","raw_content":["raw one"]}}},{"kind":"provider_thinking","text":"","provider":{"id":"rs_null","provider_name":"openai","details":{"encrypted_content":null}}},{"kind":"provider_tool_call","call":{"id":"call_1","name":"lookup","arguments":{"q":"x"}},"provider":{"id":"fc_1","provider_name":"openai","details":{"namespace":"tools","status":"completed"}}},{"kind":"provider_tool_call","call":{"id":"fc_2","name":"lookup","arguments":{"error":"parse error at line 1, column 3: syntax error while parsing object key - invalid literal; last read: '{no'; expected string literal","kind":"quorvantis_invalid_tool_arguments","raw":"{not json"}},"provider":{"id":"fc_2","provider_name":"openai"}},{"kind":"provider_tool_call","call":{"id":"","name":"","arguments":{"already":"parsed"}},"provider":{"provider_name":"openai"}},{"kind":"provider_tool_call","call":{"id":"","name":"noargs","arguments":null},"provider":{"id":"fc_4","provider_name":"openai"}}],"usage":{"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"provider":{"name":"openai","response_id":"","details":{"conversation_id":"conv_obj","finish_reason":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"status":"incomplete"}},"finish_reason":"unknown"})"},
      {"openai_responses/tool_items_reply.json",
       R"({"parts":[{"kind":"provider_opaque","item_type":"image_generation_call","payload":{"id":"ig_1","result":"iVBORw0KGgo=","status":"completed","type":"image_generation_call"},"provider":{"id":"ig_1","provider_name":"openai"}},{"kind":"file","url":"iVBORw0KGgo=","media_type":"application/octet-stream"},{"kind":"provider_opaque","item_type":"file_search_call","payload":{"id":"fs_1","media_type":"text/plain","result":"file-abc","type":"file_search_call"},"provider":{"id":"fs_1","provider_name":"openai"}},{"kind":"file","url":"file-abc","media_type":"text/plain"},{"kind":"provider_opaque","item_type":"image_generation_call","payload":{"id":"ig_2","result":null,"type":"image_generation_call"},"provider":{"id":"ig_2","provider_name":"openai"}},{"kind":"provider_opaque","item_type":"web_search_call","payload":{"action":{"query":"q","type":"search"},"id":"ws_1","status":"completed","type":"web_search_call"},"provider":{"id":"ws_1","provider_name":"openai"}},{"kind":"provider_opaque","item_type":"compaction","payload":{"encrypted_content":"c","type":"compaction"},"provider":{"provider_name":"openai"}},{"kind":"provider_opaque","item_type":"custom_tool_call","payload":{"call_id":"call_c","id":"ct_1","input":"x=1","name":"grammar","type":"custom_tool_call"},"provider":{"id":"ct_1","provider_name":"openai"}}],"usage":{"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"provider":{"name":"openai"}})"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(parsed(json(fixture(name))), expected);
  }
}

TEST(OpenAiResponsesResponseTest, StatusAndOddBodies) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({})",
       R"({"parts":[],"usage":{"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"provider":{"name":"openai"}})"},
      {R"({"status":"completed","output":{"not":"an array"}})",
       R"({"parts":[],"usage":{"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"provider":{"name":"openai","details":{"finish_reason":"completed","status":"completed"}},"finish_reason":"stop"})"},
      {R"({"status":"failed","model":7,"id":3,"conversation":{"id":5}})",
       R"({"parts":[],"usage":{"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"provider":{"name":"openai","details":{"finish_reason":"failed","status":"failed"}},"finish_reason":"unknown"})"},
      {R"({"status":null,"conversation":"c"})",
       R"({"parts":[],"usage":{"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"provider":{"name":"openai","details":{"conversation_id":"c","finish_reason":null,"status":null}}})"},
      {R"([1,2])",
       R"({"parts":[],"usage":{"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"provider":{"name":"openai"}})"},
  };
  for (const auto& [body, expected] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parsed(json(body)), expected);
  }
}

TEST(OpenAiResponsesResponseTest, FinishReasonTable) {
  const std::vector<std::pair<const char*, model::FinishReason>> cases = {
      {"stop", model::FinishReason::stop},
      {"completed", model::FinishReason::stop},
      {"length", model::FinishReason::length},
      {"tool_calls", model::FinishReason::tool_calls},
      {"content_filter", model::FinishReason::content_filter},
      {"incomplete", model::FinishReason::unknown},
      {"failed", model::FinishReason::unknown},
      {"Stop", model::FinishReason::unknown},
  };
  for (const auto& [text, reason] : cases) EXPECT_EQ(openai_common::finish_reason_openai(text), reason) << text;
}

}  // namespace
}  // namespace quorvantis::providers::openai_responses
