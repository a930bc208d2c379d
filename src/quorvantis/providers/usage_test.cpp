#include "quorvantis/providers/usage.hpp"

#include <gtest/gtest.h>

#include <array>

#include "quorvantis/base/record.hpp"
#include "quorvantis/providers/provider_testing.hpp"

namespace quorvantis::providers {
namespace {

using testing::json;

std::string write(const quorvantis::usage::Usage& usage) { return base::to_json_text(usage); }

struct UsageCase {
  const char* body;
  const char* usage;
};

TEST(UsageTest, OpenAiUsage) {
  const std::vector<UsageCase> cases = {
      {R"({})",
       R"({"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0})"},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":12}})",
       R"({"requests":1,"input_tokens":10,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":5,"total_tokens":15,"tool_calls":0})"},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":20}})",
       R"({"requests":1,"input_tokens":10,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":5,"total_tokens":20,"tool_calls":0})"},
      // A present first key decides even when it does not count.
      {R"({"usage":{"prompt_tokens":"x","input_tokens":9,"completion_tokens":null,"output_tokens":4}})",
       R"({"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0})"},
      {R"({"usage":{"input_tokens":9,"output_tokens":4,"total_tokens":5.0}})",
       R"({"requests":1,"input_tokens":9,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":4,"total_tokens":13,"tool_calls":0})"},
      {R"({"usage":{"input_tokens":-1,"output_tokens":5.0,"input_tokens_details":{"cached_tokens":3}}})",
       R"({"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":3,"output_tokens":0,"total_tokens":0,"tool_calls":0})"},
      {R"({"usage":{"input_tokens":18446744073709551615,"output_tokens":2}})",
       R"({"requests":1,"input_tokens":18446744073709551615,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":2,"total_tokens":18446744073709551615,"tool_calls":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(write(usage::usage_from_openai(json(c.body))), c.usage);
  }
}

struct CacheCase {
  const char* usage;
  std::uint64_t read;
  std::uint64_t write;
  std::uint64_t write_1h;
};

TEST(UsageTest, CacheCountersAndTheirFallbacks) {
  const std::vector<CacheCase> cases = {
      {R"({})", 0, 0, 0},
      {R"(null)", 0, 0, 0},
      // A direct read counter of 0 falls through to the nested one; a direct write counter of 0 decides.
      {R"({"cache_read_input_tokens":0,"prompt_tokens_details":{"cached_tokens":7},
           "cache_creation_input_tokens":0,"cache_creation":{"ephemeral_5m_input_tokens":3}})",
       7, 0, 0},
      {R"({"cache_read_input_tokens":0})", 0, 0, 0},
      {R"({"cache_read_tokens":"5","cacheReadInputTokens":6,"prompt_tokens_details":{"cached_tokens":7}})", 6, 0, 0},
      {R"({"input_tokens_details":{"cached_tokens":-1},"inputTokenDetails":{"cacheReadTokens":4}})", 4, 0, 0},
      {R"({"cachedContentTokenCount":9})", 9, 0, 0},
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":3,"ephemeral_1h_input_tokens":4}})", 0, 7, 4},
      {R"({"cacheCreation":{"ephemeral5mInputTokens":3,"ephemeral1hInputTokens":4}})", 0, 7, 4},
      // The one-hour count is the larger of the direct and the nested value.
      {R"({"cache_write_1h_tokens":9,"cache_creation":{"ephemeral_1h_input_tokens":4}})", 0, 9, 9},
      {R"({"cache_write_1h_input_tokens":2,"cache_creation":{"ephemeral_1h_input_tokens":4}})", 0, 4, 4},
      {R"({"cacheWrite1hTokens":2})", 0, 2, 2},
      {R"({"prompt_tokens_details":{"cache_write_tokens":8},"cache_creation":{"ephemeral_5m_input_tokens":3}})", 0, 8, 0},
      {R"({"cache_write_tokens":1.5,"cacheWriteInputTokens":6})", 0, 6, 0},
      {R"({"cache_creation":{"ephemeral_5m_input_tokens":18446744073709551615,"ephemeral_1h_input_tokens":4}})", 0,
       18446744073709551615ull, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    const auto u = json(c.usage);
    EXPECT_EQ(usage::usage_cache_read_tokens(u), c.read);
    EXPECT_EQ(usage::usage_cache_write_tokens(u), c.write);
    EXPECT_EQ(usage::usage_cache_write_1h_tokens(u), c.write_1h);
  }
}

TEST(UsageTest, NamedUsageOfTheThreeCallers) {
  constexpr std::array<std::string_view, 2> kThoughts{"thoughtsTokenCount", "thoughts_token_count"};
  struct NamedCase {
    const char* body;
    bool gemini;
    const char* usage;
  };
  const std::vector<NamedCase> cases = {
      {R"({"usage":{"input_tokens":10,"cache_creation_input_tokens":5,"cache_read_input_tokens":20,"output_tokens":3}})",
       false,
       R"({"requests":1,"input_tokens":35,"cache_write_tokens":5,"cache_read_tokens":20,"output_tokens":3,"total_tokens":38,"tool_calls":0})"},
      {R"({"usage":{"input_tokens":1,"output_tokens":1,"cache_creation":{"ephemeral_5m_input_tokens":3,"ephemeral_1h_input_tokens":4}}})",
       false,
       R"({"requests":1,"input_tokens":8,"cache_write_tokens":7,"cache_write_1h_tokens":4,"cache_read_tokens":0,"output_tokens":1,"total_tokens":9,"tool_calls":0})"},
      {R"({"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"thoughtsTokenCount":"x",
           "thoughts_token_count":2,"cachedContentTokenCount":4,"totalTokens":30,"total_tokens":50}})",
       true,
       R"({"requests":1,"input_tokens":10,"cache_write_tokens":0,"cache_read_tokens":4,"output_tokens":7,"total_tokens":30,"tool_calls":0})"},
      // A present "totalTokens" that does not count hides "total_tokens".
      {R"({"usageMetadata":{"promptTokenCount":10,"candidatesTokenCount":5,"thoughtsTokenCount":3,"thoughts_token_count":2,
           "totalTokens":"30","total_tokens":50}})",
       true,
       R"({"requests":1,"input_tokens":10,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":8,"total_tokens":18,"tool_calls":0})"},
      {R"({"usage":{"total_tokens":50}})", true,
       R"({"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":50,"tool_calls":0})"},
      {R"({"usage":{"input_tokens":18446744073709551615,"cache_read_input_tokens":1,"output_tokens":1}})", false,
       R"({"requests":1,"input_tokens":18446744073709551615,"cache_write_tokens":0,"cache_read_tokens":1,"output_tokens":1,"total_tokens":18446744073709551615,"tool_calls":0})"},
      {R"([1])", false,
       R"({"requests":1,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto body = json(c.body);
    const auto u = c.gemini ? usage::usage_from_named_with_options(body, "promptTokenCount", "candidatesTokenCount",
                                                                    false, kThoughts)
                            : usage::usage_from_named_with_options(body, "input_tokens", "output_tokens", true, {});
    EXPECT_EQ(write(u), c.usage);
  }
}

}  // namespace
}  // namespace quorvantis::providers
