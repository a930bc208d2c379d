#pragma once
// Optional budgets over usage: requests, tokens, tool calls and cost.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quorvantis/usage/usage.hpp"

namespace quorvantis::usage {

// The caller's own prices for a cost budget.
struct ModelPricing {
  std::uint64_t input_micros_per_million = 0;
  std::uint64_t output_micros_per_million = 0;
  std::uint64_t request_micros = 0;  // flat price per request
  bool operator==(const ModelPricing&) const = default;
};

struct CostBudget {
  std::optional<std::uint64_t> total_cost_limit_micros;
  ModelPricing pricing;
  bool operator==(const CostBudget&) const = default;
};

enum class UsageTokenKind : std::uint8_t { input_tokens, output_tokens, total_tokens };
std::string_view to_string(UsageTokenKind kind);

class UsageLimitError {
 public:
  enum class Kind : std::uint8_t {
    request_limit_exceeded,
    token_limit_exceeded,
    cost_limit_exceeded,
    tool_calls_limit_exceeded,
  };

  static UsageLimitError request_limit_exceeded(std::uint64_t limit, std::uint64_t next_requests);
  static UsageLimitError token_limit_exceeded(UsageTokenKind token_kind, std::uint64_t limit,
                                              std::uint64_t actual);
  static UsageLimitError cost_limit_exceeded(std::uint64_t limit, std::uint64_t cost_micros);
  static UsageLimitError tool_calls_limit_exceeded(std::uint64_t limit, std::uint64_t tool_calls);

  Kind kind() const { return kind_; }
  std::uint64_t limit() const { return limit_; }
  // The count or cost that broke the limit.
  std::uint64_t actual() const { return actual_; }
  std::string display() const;

  bool operator==(const UsageLimitError&) const = default;

 private:
  UsageLimitError(Kind kind, UsageTokenKind token_kind, std::uint64_t limit, std::uint64_t actual)
      : kind_(kind), token_kind_(token_kind), limit_(limit), actual_(actual) {}

  Kind kind_;
  UsageTokenKind token_kind_;
  std::uint64_t limit_;
  std::uint64_t actual_;
};

struct UsageLimits {
  std::optional<std::uint64_t> request_limit;
  std::optional<std::uint64_t> input_tokens_limit;
  std::optional<std::uint64_t> output_tokens_limit;
  std::optional<std::uint64_t> total_tokens_limit;
  std::optional<std::uint64_t> tool_calls_limit;
  std::optional<CostBudget> cost_budget;
  bool operator==(const UsageLimits&) const = default;

  // Token and cost limits on accumulated usage; the first exceeded limit wins, equal passes.
  std::expected<void, UsageLimitError> check_usage(const Usage& total) const;
  // Before a model request: would one more request exceed the request limit?
  std::expected<void, UsageLimitError> check_before_request(std::uint64_t requests_so_far) const;
  // Before running tool calls: would one more call exceed the tool-call limit?
  std::expected<void, UsageLimitError> check_before_tool_calls(std::uint64_t tool_calls_so_far) const;
  // The cost of the usage at the budget's own prices; none without a cost budget.
  std::optional<std::uint64_t> estimate_pricing(const Usage& usage) const;
};

}  // namespace quorvantis::usage
