#pragma once
// What model calls consumed, and snapshots of it per run, agent and model. Counters and money are
// unsigned 64-bit; money is micro-dollars (1 dollar = 1,000,000).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvantis/base/record.hpp"

namespace quorvantis::usage {

inline constexpr std::string_view kDefaultUsageSource = "model_request";

// The source of usage booked without one: "model_request".
std::string default_usage_source();

struct Usage {
  std::uint64_t requests = 0;
  // Prompt tokens, the cached ones included.
  std::uint64_t input_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t cache_write_1h_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t output_tokens = 0;
  // As reported by the provider.
  std::uint64_t total_tokens = 0;
  std::uint64_t tool_calls = 0;

  bool operator==(const Usage&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("requests", &Usage::requests).defaulted(),
                           field("input_tokens", &Usage::input_tokens).defaulted(),
                           field("cache_write_tokens", &Usage::cache_write_tokens).defaulted(),
                           field("cache_write_1h_tokens", &Usage::cache_write_1h_tokens).defaulted().skip_if_default(),
                           field("cache_read_tokens", &Usage::cache_read_tokens).defaulted(),
                           field("output_tokens", &Usage::output_tokens).defaulted(),
                           field("total_tokens", &Usage::total_tokens).defaulted(),
                           field("tool_calls", &Usage::tool_calls).defaulted());
  }
};

struct PricingEstimate {
  std::uint64_t amount_micros_usd = 0;

  bool operator==(const PricingEstimate&) const = default;

  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("amount_micros_usd", &PricingEstimate::amount_micros_usd).defaulted());
  }
};

// One booking of usage.
struct UsageSnapshotEntry {
  std::string agent_id;
  std::string agent_name;
  std::string model_id;
  Usage usage;
  std::optional<PricingEstimate> estimate_pricing{};
  std::optional<std::string> usage_id{};
  // What consumed the usage.
  std::string source = default_usage_source();

  bool operator==(const UsageSnapshotEntry&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using E = UsageSnapshotEntry;
    return std::make_tuple(field("agent_id", &E::agent_id), field("agent_name", &E::agent_name),
                           field("model_id", &E::model_id), field("usage", &E::usage),
                           field("estimate_pricing", &E::estimate_pricing), field("usage_id", &E::usage_id),
                           field("source", &E::source).defaulted());
  }
};

// Usage summed for one agent.
struct UsageAgentTotal {
  std::string agent_name;
  std::string model_id;
  Usage usage;
  std::optional<PricingEstimate> estimate_pricing{};
  std::optional<std::string> usage_id{};
  std::string source = default_usage_source();

  bool operator==(const UsageAgentTotal&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using T = UsageAgentTotal;
    return std::make_tuple(field("agent_name", &T::agent_name), field("model_id", &T::model_id),
                           field("usage", &T::usage), field("estimate_pricing", &T::estimate_pricing),
                           field("usage_id", &T::usage_id), field("source", &T::source).defaulted());
  }
};

// The usage picture of one run.
struct UsageSnapshot {
  std::string run_id;
  std::optional<Usage> latest_usage{};
  Usage total_usage;
  std::optional<PricingEstimate> estimate_pricing{};
  std::vector<UsageSnapshotEntry> entries;
  std::map<std::string, UsageAgentTotal> agent_usages;
  std::map<std::string, Usage> model_usages;
  std::map<std::string, PricingEstimate> model_estimate_pricing;

  bool operator==(const UsageSnapshot&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = UsageSnapshot;
    return std::make_tuple(field("run_id", &S::run_id), field("latest_usage", &S::latest_usage),
                           field("total_usage", &S::total_usage), field("estimate_pricing", &S::estimate_pricing),
                           field("entries", &S::entries).defaulted().skip_if_empty(),
                           field("agent_usages", &S::agent_usages).defaulted().skip_if_empty(),
                           field("model_usages", &S::model_usages).defaulted().skip_if_empty(),
                           field("model_estimate_pricing", &S::model_estimate_pricing).defaulted().skip_if_empty());
  }
};

// Adds every counter of `added` into `into`, saturating at the largest value.
void add_saturating(Usage& into, const Usage& added);

// What `after` holds beyond `before`, counter by counter (never below zero).
Usage usage_added(const Usage& after, const Usage& before);

}  // namespace quorvantis::usage

QUORVANTIS_DECLARE_RECORD(quorvantis::usage::Usage);
QUORVANTIS_DECLARE_RECORD(quorvantis::usage::PricingEstimate);
QUORVANTIS_DECLARE_RECORD(quorvantis::usage::UsageSnapshotEntry);
QUORVANTIS_DECLARE_RECORD(quorvantis::usage::UsageAgentTotal);
QUORVANTIS_DECLARE_RECORD(quorvantis::usage::UsageSnapshot);
