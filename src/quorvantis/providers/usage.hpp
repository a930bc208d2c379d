#pragma once
// Provider usage blocks read into `Usage`. A value counts only when it is a non-negative JSON
// integer; sums saturate; a reply without a usage block still counts one request.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorvantis/base/json.hpp"
#include "quorvantis/usage/usage.hpp"

namespace quorvantis::providers::usage {

// The value when it is a non-negative JSON integer.
std::optional<std::uint64_t> token_count(const base::Json& value);
// The member `key` of an object when it is a non-negative JSON integer.
std::optional<std::uint64_t> token_count(const base::Json& object, std::string_view key);

// OpenAI's "usage": prompt/completion tokens, else input/output tokens (a present first key
// decides), the cache counters, and the larger of the sum and the reported total.
quorvantis::usage::Usage usage_from_openai(const base::Json& body);

// "usage" else "usageMetadata" under the caller's key names; `add_cache_to_input` adds cache
// writes and reads to the input; only the first present key of `extra_output_keys` is added to
// the output.
quorvantis::usage::Usage usage_from_named_with_options(const base::Json& body, std::string_view input_key,
                                                       std::string_view output_key, bool add_cache_to_input,
                                                       std::span<const std::string_view> extra_output_keys);

// Cache counters of a usage object, each 0 when nothing is found.
std::uint64_t usage_cache_read_tokens(const base::Json& usage);
// Every cache write, five-minute and one-hour.
std::uint64_t usage_cache_write_tokens(const base::Json& usage);
// The one-hour share of the cache writes.
std::uint64_t usage_cache_write_1h_tokens(const base::Json& usage);

}  // namespace quorvantis::providers::usage
