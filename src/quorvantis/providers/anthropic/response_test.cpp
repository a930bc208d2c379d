#include "quorvantis/providers/anthropic/response.hpp"

#include <gtest/gtest.h>

#include "quorvantis/providers/provider_testing.hpp"

namespace quorvantis::providers::anthropic {
namespace {

using testing::fixture;
using testing::json;

TEST(AnthropicResponseTest, Replies) {
  testing::GoldenFile golden("anthropic/replies.golden");
  for (const char* name : {"thinking_text_tool_use_reply.json", "redacted_and_odd_blocks_reply.json"}) {
    golden.check(name, base::to_json_text(parse_response(json(fixture(std::string("anthropic/") + name)))));
  }
  for (const char* body : {R"({"stop_reason":"end_turn"})", R"({"stop_reason":"max_tokens","model":5,"id":"x"})",
                           R"({"stop_reason":null})", R"({"stop_reason":"pause_turn"})",
                           R"({"usage":{"input_tokens":1,"cache_creation":{"ephemeral_1h_input_tokens":4}}})",
                           R"("not an object")"}) {
    golden.check(body, base::to_json_text(parse_response(json(body))));
  }
}

}  // namespace
}  // namespace quorvantis::providers::anthropic
