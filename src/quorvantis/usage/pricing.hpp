#pragma once
// Model prices and cost estimates in integer micro-dollars. A price is micro-dollars per one million
// tokens; every tokens-times-price product is formed exactly and rounded up, and any overflow gives
// the largest 64-bit value.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvantis/usage/usage.hpp"

namespace quorvantis::usage {

inline constexpr std::uint64_t kSaturatedMicros = UINT64_MAX;

// ceil(tokens * price_per_million / 1,000,000), saturating.
std::uint64_t micros_for_tokens(std::uint64_t tokens, std::uint64_t micros_per_million);

struct ModelPricingDetails {
  std::uint64_t input_micros_per_million = 0;
  std::uint64_t output_micros_per_million = 0;
  std::optional<std::uint64_t> cache_write_micros_per_million;     // five-minute cache writes
  std::optional<std::uint64_t> cache_write_1h_micros_per_million;  // one-hour cache writes
  std::optional<std::uint64_t> cache_read_micros_per_million;
  bool operator==(const ModelPricingDetails&) const = default;
};

struct ModelPricingTier {
  // Applies up to this many input tokens; absent in the last tier.
  std::optional<std::uint64_t> max_input_tokens;
  ModelPricingDetails details;
  bool operator==(const ModelPricingTier&) const = default;
};

// A model's prices: one set of details, or tiers chosen by the prompt's input tokens.
class ModelPricingProfile {
 public:
  using Tiers = std::vector<ModelPricingTier>;

  explicit ModelPricingProfile(ModelPricingDetails flat) : prices_(flat) {}
  explicit ModelPricingProfile(Tiers tiers) : prices_(std::move(tiers)) {}

  bool is_tiered() const { return std::holds_alternative<Tiers>(prices_); }
  const std::variant<ModelPricingDetails, Tiers>& prices() const { return prices_; }
  // The details that price a prompt of this many input tokens.
  const ModelPricingDetails& details_for(std::uint64_t input_tokens) const;

  std::uint64_t estimate_micros(const Usage& usage) const;
  std::uint64_t estimate(const Usage& usage) const { return estimate_micros(usage); }

  bool operator==(const ModelPricingProfile&) const = default;

 private:
  std::variant<ModelPricingDetails, Tiers> prices_;
};

// The built-in profile of a model, found by name after normalisation (trimmed, ASCII lower-case, only
// what follows the last ":" and then the last "/"); null when the model is not in the table.
const ModelPricingProfile* known_model_pricing_profile(std::string_view model_name);

}  // namespace quorvantis::usage
