#include "quorvantis/usage/limits.hpp"

#include <fmt/format.h>

#include "quorvantis/base/saturating.hpp"
#include "quorvantis/usage/pricing.hpp"

namespace quorvantis::usage {
namespace {

std::uint64_t budget_cost(const ModelPricing& pricing, const Usage& usage) {
  std::uint64_t cost = base::saturating_mul(usage.requests, pricing.request_micros);
  cost = base::saturating_add(cost, micros_for_tokens(usage.input_tokens, pricing.input_micros_per_million));
  return base::saturating_add(cost,
                              micros_for_tokens(usage.output_tokens, pricing.output_micros_per_million));
}

}  // namespace

std::string_view to_string(UsageTokenKind kind) {
  switch (kind) {
    case UsageTokenKind::input_tokens:
      return "input_tokens";
    case UsageTokenKind::output_tokens:
      return "output_tokens";
    case UsageTokenKind::total_tokens:
      return "total_tokens";
  }
  return "";
}

UsageLimitError UsageLimitError::request_limit_exceeded(std::uint64_t limit, std::uint64_t next_requests) {
  return {Kind::request_limit_exceeded, UsageTokenKind::input_tokens, limit, next_requests};
}

UsageLimitError UsageLimitError::token_limit_exceeded(UsageTokenKind token_kind, std::uint64_t limit,
                                                      std::uint64_t actual) {
  return {Kind::token_limit_exceeded, token_kind, limit, actual};
}

UsageLimitError UsageLimitError::cost_limit_exceeded(std::uint64_t limit, std::uint64_t cost_micros) {
  return {Kind::cost_limit_exceeded, UsageTokenKind::input_tokens, limit, cost_micros};
}

UsageLimitError UsageLimitError::tool_calls_limit_exceeded(std::uint64_t limit, std::uint64_t tool_calls) {
  return {Kind::tool_calls_limit_exceeded, UsageTokenKind::input_tokens, limit, tool_calls};
}

std::string UsageLimitError::display() const {
  switch (kind_) {
    case Kind::request_limit_exceeded:
      return fmt::format("the next request would exceed the request_limit of {} (next_requests={})", limit_,
                         actual_);
    case Kind::token_limit_exceeded:
      return fmt::format("exceeded the {0}_limit of {1} ({0}={2})", to_string(token_kind_), limit_, actual_);
    case Kind::cost_limit_exceeded:
      return fmt::format("exceeded the total_cost_limit_micros of {} (cost_micros={})", limit_, actual_);
    case Kind::tool_calls_limit_exceeded:
      return fmt::format("the next tool call(s) would exceed the tool_calls_limit of {} (tool_calls={})",
                         limit_, actual_);
  }
  return {};
}

std::expected<void, UsageLimitError> UsageLimits::check_usage(const Usage& total) const {
  const struct {
    const std::optional<std::uint64_t>& limit;
    UsageTokenKind kind;
    std::uint64_t actual;
  } token_checks[] = {
      {input_tokens_limit, UsageTokenKind::input_tokens, total.input_tokens},
      {output_tokens_limit, UsageTokenKind::output_tokens, total.output_tokens},
      {total_tokens_limit, UsageTokenKind::total_tokens, total.total_tokens},
  };
  for (const auto& check : token_checks) {
    if (check.limit && check.actual > *check.limit) {
      return std::unexpected(UsageLimitError::token_limit_exceeded(check.kind, *check.limit, check.actual));
    }
  }
  if (cost_budget && cost_budget->total_cost_limit_micros) {
    const std::uint64_t cost = budget_cost(cost_budget->pricing, total);
    if (cost > *cost_budget->total_cost_limit_micros) {
      return std::unexpected(
          UsageLimitError::cost_limit_exceeded(*cost_budget->total_cost_limit_micros, cost));
    }
  }
  return {};
}

std::expected<void, UsageLimitError> UsageLimits::check_before_request(std::uint64_t requests_so_far) const {
  const std::uint64_t next = base::saturating_add(requests_so_far, 1);
  if (request_limit && next > *request_limit) {
    return std::unexpected(UsageLimitError::request_limit_exceeded(*request_limit, next));
  }
  return {};
}

std::expected<void, UsageLimitError> UsageLimits::check_before_tool_calls(
    std::uint64_t tool_calls_so_far) const {
  const std::uint64_t next = base::saturating_add(tool_calls_so_far, 1);
  if (tool_calls_limit && next > *tool_calls_limit) {
    return std::unexpected(UsageLimitError::tool_calls_limit_exceeded(*tool_calls_limit, next));
  }
  return {};
}

std::optional<std::uint64_t> UsageLimits::estimate_pricing(const Usage& usage) const {
  if (!cost_budget) return std::nullopt;
  return budget_cost(cost_budget->pricing, usage);
}

}  // namespace quorvantis::usage
