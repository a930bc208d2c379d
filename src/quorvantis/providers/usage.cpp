#include "quorvantis/providers/usage.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "quorvantis/base/saturating.hpp"
#include "quorvantis/providers/json_access.hpp"

namespace quorvantis::providers::usage {

namespace {

using quorvantis::usage::Usage;

// The first key present as a non-negative integer.
std::optional<std::uint64_t> first_count(const base::Json& object, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    if (auto count = token_count(object, key)) return count;
  }
  return std::nullopt;
}

struct NestedKey {
  std::string_view object;
  std::string_view key;
};

std::optional<std::uint64_t> first_nested_count(const base::Json& usage, std::initializer_list<NestedKey> keys) {
  for (const auto& [object, key] : keys) {
    if (const auto* inner = json_member(usage, object)) {
      if (auto count = token_count(*inner, key)) return count;
    }
  }
  return std::nullopt;
}

// The value of a key that decides when present: a present key of the wrong type gives 0.
std::uint64_t deciding_count(const base::Json& usage, std::string_view first, std::string_view second) {
  if (const auto* value = json_member(usage, first)) return token_count(*value).value_or(0);
  return token_count(usage, second).value_or(0);
}

}  // namespace

std::optional<std::uint64_t> token_count(const base::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> token_count(const base::Json& object, std::string_view key) {
  const auto* value = json_member(object, key);
  return value ? token_count(*value) : std::nullopt;
}

std::uint64_t usage_cache_read_tokens(const base::Json& usage) {
  const auto direct = first_count(usage, {"cache_read_tokens", "cache_read_input_tokens", "cacheReadInputTokens",
                                          "cacheReadTokens", "cachedContentTokenCount", "cached_content_token_count"});
  if (direct && *direct != 0) return *direct;
  return first_nested_count(usage, {{"prompt_tokens_details", "cached_tokens"},
                                    {"input_tokens_details", "cached_tokens"},
                                    {"input_token_details", "cached_tokens"},
                                    {"inputTokenDetails", "cacheReadTokens"}})
      .value_or(0);
}

std::uint64_t usage_cache_write_1h_tokens(const base::Json& usage) {
  const auto direct = first_count(usage, {"cache_write_1h_tokens", "cache_write_1h_input_tokens", "cacheWrite1hTokens",
                                          "cacheWrite1hInputTokens"})
                          .value_or(0);
  const auto nested =
      first_nested_count(usage, {{"cache_creation", "ephemeral_1h_input_tokens"}, {"cacheCreation", "ephemeral1hInputTokens"}});
  return nested ? std::max(direct, *nested) : direct;
}

std::uint64_t usage_cache_write_tokens(const base::Json& usage) {
  if (auto direct = first_count(usage, {"cache_write_tokens", "cache_creation_input_tokens", "cacheCreationInputTokens",
                                        "cacheWriteInputTokens", "cache_write_input_tokens"})) {
    return *direct;
  }
  if (auto nested = first_nested_count(usage, {{"prompt_tokens_details", "cache_write_tokens"},
                                               {"input_tokens_details", "cache_write_tokens"},
                                               {"input_token_details", "cache_write_tokens"}})) {
    return *nested;
  }
  const auto one_hour = usage_cache_write_1h_tokens(usage);
  const auto five_minutes =
      first_nested_count(usage, {{"cache_creation", "ephemeral_5m_input_tokens"}, {"cacheCreation", "ephemeral5mInputTokens"}});
  return five_minutes ? base::saturating_add(*five_minutes, one_hour) : one_hour;
}

Usage usage_from_openai(const base::Json& body) {
  Usage result;
  result.requests = 1;
  const auto* usage = json_member(body, "usage");
  if (usage == nullptr) return result;
  result.input_tokens = deciding_count(*usage, "prompt_tokens", "input_tokens");
  result.output_tokens = deciding_count(*usage, "completion_tokens", "output_tokens");
  result.cache_write_tokens = usage_cache_write_tokens(*usage);
  result.cache_write_1h_tokens = usage_cache_write_1h_tokens(*usage);
  result.cache_read_tokens = usage_cache_read_tokens(*usage);
  result.total_tokens = std::max(base::saturating_add(result.input_tokens, result.output_tokens),
                                 token_count(*usage, "total_tokens").value_or(0));
  return result;
}

Usage usage_from_named_with_options(const base::Json& body, std::string_view input_key, std::string_view output_key,
                                    bool add_cache_to_input, std::span<const std::string_view> extra_output_keys) {
  Usage result;
  result.requests = 1;
  const auto* usage = json_member(body, "usage");
  if (usage == nullptr) usage = json_member(body, "usageMetadata");
  if (usage == nullptr) return result;
  const auto input = token_count(*usage, input_key).value_or(0);
  result.cache_write_tokens = usage_cache_write_tokens(*usage);
  result.cache_write_1h_tokens = usage_cache_write_1h_tokens(*usage);
  result.cache_read_tokens = usage_cache_read_tokens(*usage);
  result.input_tokens =
      add_cache_to_input
          ? base::saturating_add(base::saturating_add(input, result.cache_write_tokens), result.cache_read_tokens)
          : input;
  result.output_tokens = token_count(*usage, output_key).value_or(0);
  for (const auto key : extra_output_keys) {
    if (auto extra = token_count(*usage, key)) {
      result.output_tokens = base::saturating_add(result.output_tokens, *extra);
      break;
    }
  }
  const auto* reported = json_member(*usage, "totalTokens");
  if (reported == nullptr) reported = json_member(*usage, "total_tokens");
  const auto total = reported ? token_count(*reported).value_or(0) : 0;
  result.total_tokens = std::max(base::saturating_add(result.input_tokens, result.output_tokens), total);
  return result;
}

}  // namespace quorvantis::providers::usage
