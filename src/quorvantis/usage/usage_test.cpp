#include "quorvantis/usage/usage.hpp"

#include <gtest/gtest.h>

namespace quorvantis::usage {
namespace {

TEST(UsageRecords, CacheWrite1hLeftOutWhenZero) {
  Usage usage{.requests = 1, .input_tokens = 10, .output_tokens = 5, .total_tokens = 15};
  EXPECT_EQ(base::to_json_text(usage),
            R"({"requests":1,"input_tokens":10,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":5,)"
            R"("total_tokens":15,"tool_calls":0})");
  usage.cache_write_1h_tokens = 3;
  EXPECT_EQ(base::to_json_text(usage),
            R"({"requests":1,"input_tokens":10,"cache_write_tokens":0,"cache_write_1h_tokens":3,)"
            R"("cache_read_tokens":0,"output_tokens":5,"total_tokens":15,"tool_calls":0})");
  EXPECT_EQ(base::from_json_text<Usage>(base::to_json_text(usage)), usage);
}

TEST(UsageRecords, ReaderRules) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  const std::vector<Case> cases = {
      {"{}", ""},
      {R"({"requests":18446744073709551615,"other":"x"})", ""},
      {R"({"requests":18446744073709551616})", "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"requests":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"requests":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"requests":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"requests":1,"requests":1})", "duplicate field `requests`"},
      {R"([1,2,3,4,5,6,7,8])", ""},
      {R"([1,2,3,4,5,6,7,8,9])", "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    const auto read = base::from_json_text<Usage>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().message, c.error);
    }
  }
  EXPECT_EQ(base::from_json_text<Usage>("{}"), Usage{});
  EXPECT_EQ(base::from_json_text<Usage>(R"({"requests":18446744073709551615})")->requests, 18446744073709551615ULL);
  EXPECT_EQ(base::from_json_text<Usage>("[1,2,3,4,5,6,7,8]")->tool_calls, 8u);
  EXPECT_EQ(base::from_json_text<PricingEstimate>("{}"), PricingEstimate{});
}

TEST(UsageSnapshots, GoldenAndRoundTrip) {
  UsageSnapshot snapshot;
  snapshot.run_id = "run_1";
  EXPECT_EQ(base::to_json_text(snapshot),
            R"({"run_id":"run_1","total_usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,)"
            R"("cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0}})");

  const Usage one{.requests = 1};
  snapshot.total_usage = one;
  snapshot.latest_usage = one;
  snapshot.estimate_pricing = PricingEstimate{42};
  snapshot.entries.push_back(UsageSnapshotEntry{.agent_id = "main", .agent_name = "a", .model_id = "m", .usage = one});
  snapshot.agent_usages["main"] = UsageAgentTotal{.agent_name = "a", .model_id = "m", .usage = one, .usage_id = "u"};
  snapshot.model_usages["m"] = one;
  snapshot.model_estimate_pricing["m"] = PricingEstimate{42};
  const auto text = base::to_json_text(snapshot);
  EXPECT_EQ(base::from_json_text<UsageSnapshot>(text), snapshot);
  const auto entry = base::to_json_text(snapshot.entries[0]);
  EXPECT_EQ(entry.substr(0, 51), R"({"agent_id":"main","agent_name":"a","model_id":"m",)");
  EXPECT_TRUE(entry.ends_with(R"(,"source":"model_request"})"));
}

TEST(UsageSnapshots, EntryReaderRules) {
  const auto read =
      base::from_json_text<UsageSnapshotEntry>(R"({"agent_id":"a","agent_name":"n","model_id":"m","usage":{}})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->source, "model_request");
  EXPECT_FALSE(read->estimate_pricing.has_value());
  EXPECT_EQ(base::from_json_text<UsageSnapshotEntry>(R"({"agent_id":"a","agent_name":"n","model_id":"m"})")
                .error()
                .message,
            "missing field `usage`");
  EXPECT_EQ(base::from_json_text<UsageSnapshot>(R"({"run_id":"r","total_usage":{},"entries":{}})").error().message,
            "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace quorvantis::usage
