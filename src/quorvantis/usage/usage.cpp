#include "quorvantis/usage/usage.hpp"

#include "quorvantis/base/saturating.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::usage {

std::string default_usage_source() { return std::string(kDefaultUsageSource); }

namespace {

constexpr std::uint64_t Usage::* kCounters[] = {
    &Usage::requests,          &Usage::input_tokens,  &Usage::cache_write_tokens, &Usage::cache_write_1h_tokens,
    &Usage::cache_read_tokens, &Usage::output_tokens, &Usage::total_tokens,       &Usage::tool_calls};

}  // namespace

void add_saturating(Usage& into, const Usage& added) {
  for (auto counter : kCounters) into.*counter = base::saturating_add(into.*counter, added.*counter);
}

Usage usage_added(const Usage& after, const Usage& before) {
  Usage added;
  for (auto counter : kCounters) added.*counter = base::saturating_sub(after.*counter, before.*counter);
  return added;
}

}  // namespace quorvantis::usage

QUORVANTIS_DEFINE_RECORD(quorvantis::usage::Usage);
QUORVANTIS_DEFINE_RECORD(quorvantis::usage::PricingEstimate);
QUORVANTIS_DEFINE_RECORD(quorvantis::usage::UsageSnapshotEntry);
QUORVANTIS_DEFINE_RECORD(quorvantis::usage::UsageAgentTotal);
QUORVANTIS_DEFINE_RECORD(quorvantis::usage::UsageSnapshot);
