#include "quorvantis/usage/pricing.hpp"

#include <gtest/gtest.h>

namespace quorvantis::usage {
namespace {

Usage prompt(std::uint64_t input, std::uint64_t output = 0) {
  Usage usage;
  usage.input_tokens = input;
  usage.output_tokens = output;
  return usage;
}

const ModelPricingDetails& flat_details(std::string_view model) {
  const ModelPricingProfile* profile = known_model_pricing_profile(model);
  EXPECT_NE(profile, nullptr) << model;
  return std::get<ModelPricingDetails>(profile->prices());
}

TEST(PriceTable, TellingFlatRows) {
  constexpr auto kNone = std::nullopt;
  const struct {
    const char* model;
    ModelPricingDetails details;
  } rows[] = {
      {"gpt-4o", {2'500'000, 10'000'000, kNone, kNone, 1'250'000}},
      {"o1-pro", {150'000'000, 600'000'000, kNone, kNone, kNone}},
      {"claude-sonnet-4.6", {3'000'000, 15'000'000, 3'750'000, 6'000'000, 300'000}},
      {"claude-3-haiku", {250'000, 1'250'000, 312'500, 500'000, 25'000}},
      {"minimax-m2.7", {300'000, 1'200'000, 375'000, kNone, 60'000}},
      {"mimo-v2-flash", {100'000, 300'000, 0, kNone, 10'000}},
      {"glm-4.7-flash", {0, 0, kNone, kNone, 0}},
  };
  for (const auto& row : rows) EXPECT_EQ(flat_details(row.model), row.details) << row.model;
}

TEST(PriceTable, TierBoundaries) {
  const ModelPricingProfile* gpt = known_model_pricing_profile("gpt-5.6");
  ASSERT_NE(gpt, nullptr);
  ASSERT_TRUE(gpt->is_tiered());
  EXPECT_EQ(gpt->details_for(272'000),
            (ModelPricingDetails{5'000'000, 30'000'000, 6'250'000, std::nullopt, 500'000}));
  EXPECT_EQ(gpt->details_for(272'001),
            (ModelPricingDetails{10'000'000, 45'000'000, 12'500'000, std::nullopt, 1'000'000}));

  const ModelPricingProfile* gemini = known_model_pricing_profile("gemini-2.5-pro");
  ASSERT_NE(gemini, nullptr);
  EXPECT_EQ(gemini->estimate(prompt(200'000, 1'000)), 250'000u + 10'000u);
  EXPECT_EQ(gemini->estimate(prompt(200'001, 1'000)), 500'003u + 15'000u);  // 500,002.5 rounds up

  const ModelPricingProfile* qwen = known_model_pricing_profile("qwen3-max");
  ASSERT_NE(qwen, nullptr);
  EXPECT_EQ(qwen->details_for(32'000).input_micros_per_million, 347'222u);
  EXPECT_EQ(qwen->details_for(32'001).input_micros_per_million, 555'556u);
  EXPECT_EQ(qwen->details_for(128'000).cache_write_micros_per_million, 694'445u);
  EXPECT_EQ(qwen->details_for(128'001),
            (ModelPricingDetails{972'222, 3'888'889, 1'215'278, std::nullopt, 97'223}));
}

TEST(PriceTable, EveryAnthropicRowFollowsTheCacheRule) {
  for (const char* model : {"claude-opus-5", "claude-opus-4.1", "claude-opus-4", "claude-sonnet-4",
                            "claude-haiku-4.5", "claude-3.5-haiku", "claude-3-opus", "claude-3-haiku"}) {
    const auto& d = flat_details(model);
    EXPECT_EQ(d.cache_write_micros_per_million, d.input_micros_per_million * 5 / 4) << model;
    EXPECT_EQ(d.cache_write_1h_micros_per_million, d.input_micros_per_million * 2) << model;
    EXPECT_EQ(d.cache_read_micros_per_million, d.input_micros_per_million / 10) << model;
  }
  EXPECT_FALSE(flat_details("gpt-4o").cache_write_1h_micros_per_million.has_value());
}

TEST(PriceTable, NameNormalisation) {
  const ModelPricingProfile* gpt4o = known_model_pricing_profile("gpt-4o");
  ASSERT_NE(gpt4o, nullptr);
  for (const char* name : {"GPT-4O", "  gpt-4o\t", "\u3000gpt-4o\u00a0", "openai:gpt-4o",
                           "router:vendor/gpt-4o", "vendor/sub/GPT-4o", "chatgpt-4o-latest"}) {
    EXPECT_EQ(known_model_pricing_profile(name), gpt4o) << name;
  }
  for (const char* name : {"gpt-4o:", "gpt-4o/", "gpt-4o-x", "", "   "}) {
    EXPECT_EQ(known_model_pricing_profile(name), nullptr) << name;
  }
  EXPECT_EQ(known_model_pricing_profile("x:gpt-4o-mini"),
            known_model_pricing_profile("gpt-4o-mini-2024-07-18"));
  // Aliases of the same row share one profile.
  EXPECT_EQ(known_model_pricing_profile("deepseek-reasoner"),
            known_model_pricing_profile("deepseek-v4-flash"));
  EXPECT_NE(known_model_pricing_profile("deepseek-v4-pro"), known_model_pricing_profile("deepseek-v4-flash"));
}

TEST(PricingEstimate, CacheSplit) {
  const ModelPricingProfile* sonnet = known_model_pricing_profile("claude-sonnet-4.6");
  ASSERT_NE(sonnet, nullptr);
  Usage usage = prompt(1'000'000);
  usage.cache_read_tokens = 400'000;
  EXPECT_EQ(sonnet->estimate(usage), 600'000u * 3 + 400'000u * 3 / 10);  // 1,920,000

  usage.cache_write_tokens = 100'000;  // five-minute writes; reads from the remaining 900,000
  EXPECT_EQ(sonnet->estimate(usage), 100'000u * 375 / 100 + 400'000u * 3 / 10 + 500'000u * 3);

  usage.cache_write_1h_tokens = 60'000;  // of the 100,000 writes, 60,000 are one-hour writes
  EXPECT_EQ(sonnet->estimate(usage), 40'000u * 375 / 100 + 60'000u * 6 + 400'000u * 3 / 10 + 500'000u * 3);

  // Cache counts beyond the prompt are clamped: writes first, then reads, never a negative plain count.
  Usage clamped = prompt(1'000);
  clamped.cache_write_tokens = 800;
  clamped.cache_read_tokens = 5'000;
  EXPECT_EQ(sonnet->estimate(clamped), 3'000u + 60u);  // 800 writes at 3.75, 200 reads at 0.3, no plain input

  Usage all_writes = prompt(10);
  all_writes.cache_write_1h_tokens = 50;
  EXPECT_EQ(sonnet->estimate(all_writes), 60u);  // all 10 prompt tokens are one-hour writes at 6 micros
}

TEST(PricingEstimate, FallbackPricesAndRounding) {
  const ModelPricingProfile* gpt4o = known_model_pricing_profile("gpt-4o");
  Usage usage = prompt(1);
  usage.cache_write_tokens = 1;           // no write price: billed as input
  EXPECT_EQ(gpt4o->estimate(usage), 3u);  // ceil(2.5)
  EXPECT_EQ(gpt4o->estimate(prompt(0, 1)), 10u);
  EXPECT_EQ(gpt4o->estimate(prompt(0)), 0u);
  EXPECT_EQ(known_model_pricing_profile("glm-4.7-flash")->estimate(prompt(1'000'000, 1'000'000)), 0u);
}

TEST(PricingEstimate, OverflowSaturates) {
  const ModelPricingProfile* o1pro = known_model_pricing_profile("o1-pro");
  EXPECT_EQ(o1pro->estimate(prompt(UINT64_MAX)), kSaturatedMicros);
  EXPECT_EQ(o1pro->estimate(prompt(0, UINT64_MAX)), kSaturatedMicros);
  // Each half fits, their sum does not.
  const std::uint64_t half = UINT64_MAX / 2;
  const std::uint64_t tokens = half / 150 + 1;  // tokens x 150,000,000 / 1,000,000 > UINT64_MAX / 2
  EXPECT_EQ(o1pro->estimate(prompt(tokens, tokens / 4 + 1)), kSaturatedMicros);
  // A product beyond 64 bits that fits again after the division is exact.
  EXPECT_EQ(micros_for_tokens(UINT64_MAX, 1'000'000), UINT64_MAX);
  EXPECT_EQ(micros_for_tokens(UINT64_MAX, 1'000'001), kSaturatedMicros);
  EXPECT_EQ(micros_for_tokens(1ull << 40, 1ull << 30), 1'180'591'620'717'412u);  // ceil(2^70 / 10^6)
}

}  // namespace
}  // namespace quorvantis::usage
