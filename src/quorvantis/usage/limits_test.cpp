#include "quorvantis/usage/limits.hpp"

#include <gtest/gtest.h>

namespace quorvantis::usage {
namespace {

Usage usage_of(std::uint64_t requests, std::uint64_t input, std::uint64_t output, std::uint64_t total) {
  Usage usage;
  usage.requests = requests;
  usage.input_tokens = input;
  usage.output_tokens = output;
  usage.total_tokens = total;
  return usage;
}

UsageLimits token_limits(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
                         std::optional<std::uint64_t> total) {
  UsageLimits limits;
  limits.input_tokens_limit = input;
  limits.output_tokens_limit = output;
  limits.total_tokens_limit = total;
  return limits;
}

UsageLimits cost_limits(std::optional<std::uint64_t> limit, ModelPricing pricing) {
  UsageLimits limits;
  limits.cost_budget = CostBudget{limit, pricing};
  return limits;
}

constexpr auto kNone = std::nullopt;

std::string failure(const std::expected<void, UsageLimitError>& result) {
  return result ? std::string("ok") : result.error().display();
}

TEST(UsageLimits, EachExactText) {
  UsageLimits limits;
  limits.request_limit = 3;
  limits.tool_calls_limit = 5;
  EXPECT_EQ(failure(limits.check_before_request(2)), "ok");
  EXPECT_EQ(failure(limits.check_before_request(3)),
            "the next request would exceed the request_limit of 3 (next_requests=4)");
  EXPECT_EQ(failure(limits.check_before_tool_calls(4)), "ok");
  EXPECT_EQ(failure(limits.check_before_tool_calls(5)),
            "the next tool call(s) would exceed the tool_calls_limit of 5 (tool_calls=6)");

  const struct {
    UsageLimits limits;
    Usage usage;
    const char* text;
  } cases[] = {
      {token_limits(10, kNone, kNone), usage_of(1, 11, 0, 11),
       "exceeded the input_tokens_limit of 10 (input_tokens=11)"},
      {token_limits(kNone, 10, kNone), usage_of(1, 0, 12, 12),
       "exceeded the output_tokens_limit of 10 (output_tokens=12)"},
      {token_limits(kNone, kNone, 10), usage_of(1, 5, 6, 11),
       "exceeded the total_tokens_limit of 10 (total_tokens=11)"},
      {cost_limits(100, {0, 0, 60}), usage_of(2, 0, 0, 0),
       "exceeded the total_cost_limit_micros of 100 (cost_micros=120)"},
      // The input limit is reported first when several are exceeded.
      {token_limits(1, 1, kNone), usage_of(1, 2, 2, 4),
       "exceeded the input_tokens_limit of 1 (input_tokens=2)"},
      // Equal to a limit passes.
      {token_limits(5, kNone, 9), usage_of(1, 5, 4, 9), "ok"},
      {cost_limits(120, {0, 0, 60}), usage_of(2, 0, 0, 0), "ok"},
      // Prices without a cost limit check nothing.
      {cost_limits(kNone, {0, 0, 60}), usage_of(1000, 0, 0, 0), "ok"},
      {{}, usage_of(UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.limits.check_usage(c.usage)), c.text);
}

TEST(UsageLimits, NoRequestOrToolLimitNeverFails) {
  const UsageLimits limits;
  EXPECT_TRUE(limits.check_before_request(UINT64_MAX).has_value());
  EXPECT_TRUE(limits.check_before_tool_calls(UINT64_MAX).has_value());
}

TEST(UsageLimits, EstimatePricing) {
  UsageLimits limits;
  EXPECT_FALSE(limits.estimate_pricing(usage_of(1, 1, 1, 2)).has_value());

  limits.cost_budget = CostBudget{kNone, {1, 0, 0}};
  EXPECT_EQ(limits.estimate_pricing(usage_of(1, 1, 0, 1)), 1u);  // one millionth rounds up

  limits.cost_budget->pricing = {2'000'000, 8'000'000, 7};
  Usage usage = usage_of(3, 1'500, 250, 1'750);
  usage.cache_read_tokens = 1'000;  // the budget's own prices do not price the cache apart
  EXPECT_EQ(limits.estimate_pricing(usage), 21u + 3'000u + 2'000u);

  limits.cost_budget->pricing = {0, 0, 2};
  EXPECT_EQ(limits.estimate_pricing(usage_of(UINT64_MAX, 0, 0, 0)), UINT64_MAX);
  limits.cost_budget->pricing = {1'000'000, 0, 1};
  EXPECT_EQ(limits.estimate_pricing(usage_of(1, UINT64_MAX, 0, 0)), UINT64_MAX);
}

}  // namespace
}  // namespace quorvantis::usage
