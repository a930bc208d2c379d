#include "quorvantis/usage/pricing.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "quorvantis/base/saturating.hpp"
#include "quorvantis/base/utf8.hpp"

namespace quorvantis::usage {
namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kMillion = 1'000'000;
constexpr std::optional<std::uint64_t> kNone = std::nullopt;

// ceil(amount / 1,000,000), or the saturated value when the quotient does not fit 64 bits.
std::uint64_t per_million_rounded_up(u128 amount) {
  const u128 quotient = amount / kMillion + (amount % kMillion != 0 ? 1 : 0);
  return quotient > UINT64_MAX ? kSaturatedMicros : static_cast<std::uint64_t>(quotient);
}

// One 128-bit sum of tokens-times-price products; a sum past 128 bits saturates as well.
class ExactSum {
 public:
  void add(std::uint64_t tokens, std::uint64_t price) {
    const u128 product = static_cast<u128>(tokens) * price;  // never overflows 128 bits
    if (__builtin_add_overflow(sum_, product, &sum_)) overflow_ = true;
  }
  std::uint64_t micros() const { return overflow_ ? kSaturatedMicros : per_million_rounded_up(sum_); }

 private:
  u128 sum_ = 0;
  bool overflow_ = false;
};

ModelPricingProfile flat(std::uint64_t input, std::uint64_t output, std::optional<std::uint64_t> cache_write,
                         std::optional<std::uint64_t> cache_read) {
  return ModelPricingProfile(ModelPricingDetails{input, output, cache_write, kNone, cache_read});
}

// Anthropic models price five-minute writes at 1.25 times, one-hour writes at twice and reads at a
// tenth of the input price.
ModelPricingProfile anthropic(std::uint64_t input, std::uint64_t output) {
  return ModelPricingProfile(ModelPricingDetails{input, output, input * 5 / 4, input * 2, input / 10});
}

ModelPricingTier tier(std::optional<std::uint64_t> max_input_tokens, std::uint64_t input,
                      std::uint64_t output, std::optional<std::uint64_t> cache_write,
                      std::optional<std::uint64_t> cache_read) {
  return {max_input_tokens, ModelPricingDetails{input, output, cache_write, kNone, cache_read}};
}

ModelPricingProfile tiered(std::vector<ModelPricingTier> tiers) {
  return ModelPricingProfile(std::move(tiers));
}

struct PriceRow {
  std::vector<std::string_view> aliases;
  ModelPricingProfile profile;
};

// The built-in prices, in micro-dollars per million tokens: flat(input, output, cache write, cache
// read) and tier(up to input tokens, ...). Row order matters: an alias found in two rows belongs to
// the first.
const std::vector<PriceRow>& price_table() {
  static const std::vector<PriceRow> rows = {
      {{"grok-4.5", "grok-4-5", "grok-4.5-latest", "grok-4-5-latest", "grok-build-latest"},
       flat(3'000'000, 15'000'000, kNone, 750'000)},
      {{"gpt-5.6", "gpt-5-6", "gpt-5.6-sol", "gpt-5-6-sol", "gpt-5.6-sol-ultra", "gpt-5-6-sol-ultra"},
       tiered({tier(272'000, 5'000'000, 30'000'000, 6'250'000, 500'000),
               tier(kNone, 10'000'000, 45'000'000, 12'500'000, 1'000'000)})},
      {{"gpt-5.6-terra", "gpt-5-6-terra"},
       tiered({tier(272'000, 2'500'000, 15'000'000, 3'125'000, 250'000),
               tier(kNone, 5'000'000, 22'500'000, 6'250'000, 500'000)})},
      {{"gpt-5.6-luna", "gpt-5-6-luna"},
       tiered({tier(272'000, 750'000, 4'500'000, 937'500, 75'000),
               tier(kNone, 1'500'000, 6'750'000, 1'875'000, 150'000)})},
      {{"gpt-5.5", "gpt-5-5", "gpt-5.5-chat-latest", "gpt-5-5-chat-latest"},
       flat(1'250'000, 10'000'000, kNone, 125'000)},
      {{"gpt-5.5-pro", "gpt-5-5-pro"}, flat(15'000'000, 120'000'000, kNone, kNone)},
      {{"gpt-5.4-pro", "gpt-5-4-pro"}, flat(15'000'000, 120'000'000, kNone, kNone)},
      {{"gpt-5.4", "gpt-5-4"}, flat(1'250'000, 10'000'000, kNone, 125'000)},
      {{"gpt-5.4-mini", "gpt-5-4-mini"}, flat(250'000, 2'000'000, kNone, 25'000)},
      {{"gpt-5.4-nano", "gpt-5-4-nano"}, flat(50'000, 400'000, kNone, 5'000)},
      {{"gpt-5", "gpt-5-chat-latest"}, flat(1'250'000, 10'000'000, kNone, 125'000)},
      {{"gpt-5-mini"}, flat(250'000, 2'000'000, kNone, 25'000)},
      {{"gpt-5-nano"}, flat(50'000, 400'000, kNone, 5'000)},
      {{"gpt-4.1", "gpt-4-1", "gpt-4.1-2025-04-14", "gpt-4-1-2025-04-14"},
       flat(2'000'000, 8'000'000, kNone, 500'000)},
      {{"gpt-4.1-mini", "gpt-4-1-mini", "gpt-4.1-mini-2025-04-14", "gpt-4-1-mini-2025-04-14"},
       flat(400'000, 1'600'000, kNone, 100'000)},
      {{"gpt-4.1-nano", "gpt-4-1-nano", "gpt-4.1-nano-2025-04-14", "gpt-4-1-nano-2025-04-14"},
       flat(100'000, 400'000, kNone, 25'000)},
      {{"gpt-4o", "gpt-4o-2024-05-13", "gpt-4o-2024-08-06", "gpt-4o-2024-11-20", "chatgpt-4o-latest"},
       flat(2'500'000, 10'000'000, kNone, 1'250'000)},
      {{"gpt-4o-mini", "gpt-4o-mini-2024-07-18"}, flat(150'000, 600'000, kNone, 75'000)},
      {{"o3", "o3-2025-04-16"}, flat(2'000'000, 8'000'000, kNone, 500'000)},
      {{"o4-mini", "o4-mini-2025-04-16"}, flat(1'100'000, 4'400'000, kNone, 275'000)},
      {{"o3-mini", "o3-mini-2025-01-31", "o1-mini", "o1-mini-2024-09-12"},
       flat(1'100'000, 4'400'000, kNone, 550'000)},
      {{"o1", "o1-2024-12-17", "o1-preview", "o1-preview-2024-09-12"},
       flat(15'000'000, 60'000'000, kNone, 7'500'000)},
      {{"o3-pro", "o3-pro-2025-06-10"}, flat(20'000'000, 80'000'000, kNone, kNone)},
      {{"o1-pro", "o1-pro-2025-03-19"}, flat(150'000'000, 600'000'000, kNone, kNone)},
      {{"claude-opus-5", "claude-opus-4.8", "claude-opus-4-8", "claude-opus-4.7", "claude-opus-4-7",
        "claude-opus-4.6", "claude-opus-4-6", "claude-opus-4.5", "claude-opus-4-5"},
       anthropic(5'000'000, 25'000'000)},
      {{"claude-opus-4.1", "claude-opus-4-1", "claude-opus-4-1-20250805"}, anthropic(15'000'000, 75'000'000)},
      {{"claude-opus-4", "claude-opus-4-20250514"}, anthropic(15'000'000, 75'000'000)},
      {{"claude-sonnet-4.6", "claude-sonnet-4-6", "claude-sonnet-4.5", "claude-sonnet-4-5",
        "claude-sonnet-4-5-20250929", "claude-sonnet-4", "claude-sonnet-4-20250514", "claude-3.7-sonnet",
        "claude-3-7-sonnet", "claude-3-7-sonnet-20250219", "claude-3.5-sonnet", "claude-3-5-sonnet",
        "claude-3-5-sonnet-latest", "claude-3-5-sonnet-20241022", "claude-3-5-sonnet-20240620",
        "claude-3-sonnet", "claude-3-sonnet-20240229"},
       anthropic(3'000'000, 15'000'000)},
      {{"claude-haiku-4.5", "claude-haiku-4-5", "claude-haiku-4-5-20251001"},
       anthropic(1'000'000, 5'000'000)},
      {{"claude-3.5-haiku", "claude-3-5-haiku", "claude-3-5-haiku-latest", "claude-3-5-haiku-20241022"},
       anthropic(800'000, 4'000'000)},
      {{"claude-3-opus", "claude-3-opus-20240229"}, anthropic(15'000'000, 75'000'000)},
      {{"claude-3-haiku", "claude-3-haiku-20240307"}, anthropic(250'000, 1'250'000)},
      {{"gemini-3.5-flash", "gemini-3-5-flash"}, flat(500'000, 3'000'000, kNone, 50'000)},
      {{"gemini-3.5-live-translate-preview", "gemini-3-5-live-translate-preview"},
       flat(500'000, 2'000'000, kNone, kNone)},
      {{"gemini-3.1-pro-preview", "gemini-3-1-pro-preview", "gemini-3.1-pro-preview-customtools",
        "gemini-3-1-pro-preview-customtools"},
       tiered({tier(200'000, 2'000'000, 12'000'000, kNone, 200'000),
               tier(kNone, 4'000'000, 18'000'000, kNone, 400'000)})},
      {{"gemini-3.1-flash-lite", "gemini-3-1-flash-lite"}, flat(100'000, 400'000, kNone, 10'000)},
      {{"gemini-3.1-flash-live-preview", "gemini-3-1-flash-live-preview"},
       flat(500'000, 2'000'000, kNone, kNone)},
      {{"gemini-3.1-flash-image", "gemini-3-1-flash-image"}, flat(500'000, 3'000'000, kNone, 50'000)},
      {{"gemini-3.1-flash-tts-preview", "gemini-3-1-flash-tts-preview"},
       flat(500'000, 10'000'000, kNone, kNone)},
      {{"gemini-3-flash-preview", "gemini-3.0-flash-preview"}, flat(500'000, 3'000'000, kNone, 50'000)},
      {{"gemini-3-pro-image"}, flat(2'000'000, 12'000'000, kNone, 200'000)},
      {{"gemini-2.5-pro", "gemini-2-5-pro", "gemini-2.5-pro-preview"},
       tiered({tier(200'000, 1'250'000, 10'000'000, kNone, 125'000),
               tier(kNone, 2'500'000, 15'000'000, kNone, 250'000)})},
      {{"gemini-2.5-flash", "gemini-2-5-flash", "gemini-2.5-flash-preview"},
       flat(300'000, 2'500'000, kNone, 30'000)},
      {{"gemini-2.5-flash-lite", "gemini-2-5-flash-lite", "gemini-2.5-flash-lite-preview"},
       flat(100'000, 400'000, kNone, 10'000)},
      {{"gemini-2.0-flash", "gemini-2-0-flash", "gemini-2.0-flash-001"},
       flat(100'000, 400'000, kNone, 25'000)},
      {{"gemini-2.0-flash-lite", "gemini-2-0-flash-lite", "gemini-2.0-flash-lite-001"},
       flat(75'000, 300'000, kNone, kNone)},
      {{"gemini-1.5-flash", "gemini-1-5-flash", "gemini-1.5-flash-latest"},
       flat(75'000, 300'000, kNone, 18'750)},
      {{"gemini-1.5-pro", "gemini-1-5-pro", "gemini-1.5-pro-latest"},
       flat(1'250'000, 5'000'000, kNone, 312'500)},
      {{"glm-5.1", "glm-5-1"}, flat(1'400'000, 4'400'000, kNone, 260'000)},
      {{"glm-5"}, flat(1'000'000, 3'200'000, kNone, 200'000)},
      {{"glm-5-turbo"}, flat(1'200'000, 4'000'000, kNone, 240'000)},
      {{"glm-4.7", "glm-4-7", "glm-4.6", "glm-4-6", "glm-4.5", "glm-4-5"},
       flat(600'000, 2'200'000, kNone, 110'000)},
      {{"glm-4.7-flashx", "glm-4-7-flashx"}, flat(70'000, 400'000, kNone, 10'000)},
      {{"glm-4.5-x", "glm-4-5-x"}, flat(2'200'000, 8'900'000, kNone, 450'000)},
      {{"glm-4.5-air", "glm-4-5-air"}, flat(200'000, 1'100'000, kNone, 30'000)},
      {{"glm-4.5-airx", "glm-4-5-airx"}, flat(1'100'000, 4'500'000, kNone, 220'000)},
      {{"glm-4-32b-0414-128k", "glm-4-32b-128k"}, flat(100'000, 100'000, kNone, kNone)},
      {{"glm-4.7-flash", "glm-4-7-flash", "glm-4.5-flash", "glm-4-5-flash"}, flat(0, 0, kNone, 0)},
      {{"minimax-m3", "minimax-m3-standard"},
       tiered({tier(512'000, 400'000, 1'600'000, 500'000, 80'000),
               tier(kNone, 800'000, 2'400'000, 1'000'000, 160'000)})},
      {{"minimax-m3-priority"},
       tiered({tier(512'000, 800'000, 3'200'000, 1'000'000, 160'000),
               tier(kNone, 1'600'000, 4'800'000, 2'000'000, 320'000)})},
      {{"minimax-m2.7", "minimax-m2-7"}, flat(300'000, 1'200'000, 375'000, 60'000)},
      {{"minimax-m2.7-highspeed", "minimax-m2-7-highspeed"}, flat(600'000, 2'400'000, 375'000, 60'000)},
      {{"minimax-m2.5", "minimax-m2-5", "minimax-m2.1", "minimax-m2-1", "minimax-m2"},
       flat(300'000, 1'200'000, 375'000, 30'000)},
      {{"minimax-m2.5-highspeed", "minimax-m2-5-highspeed", "minimax-m2.1-highspeed",
        "minimax-m2-1-highspeed"},
       flat(600'000, 2'400'000, 375'000, 30'000)},
      {{"qwen3.7-max", "qwen3-7-max", "qwen3.7-max-2026-06-08", "qwen3-7-max-2026-06-08",
        "qwen3.7-max-2026-05-20", "qwen3-7-max-2026-05-20"},
       flat(1'200'000, 6'000'000, kNone, 240'000)},
      {{"qwen3-max", "qwen3-max-2026-01-23"},
       tiered({tier(32'000, 347'222, 1'388'889, 434'028, 34'723),
               tier(128'000, 555'556, 2'222'222, 694'445, 55'556),
               tier(kNone, 972'222, 3'888'889, 1'215'278, 97'223)})},
      {{"qwen3-max-preview"},
       tiered({tier(32'000, 347'222, 1'388'889, 434'028, 34'723),
               tier(128'000, 555'556, 2'222'222, 694'445, 55'556),
               tier(kNone, 972'222, 3'888'889, 1'215'278, 97'223)})},
      {{"qwen-max"}, flat(1'600'000, 6'400'000, kNone, kNone)},
      {{"qwen3.7-plus", "qwen3-7-plus", "qwen3.7-plus-2026-05-26", "qwen3-7-plus-2026-05-26"},
       tiered({tier(256'000, 400'000, 2'400'000, kNone, 80'000),
               tier(kNone, 1'200'000, 7'200'000, kNone, 240'000)})},
      {{"qwen3.6-plus", "qwen3-6-plus"},
       tiered({tier(256'000, 400'000, 2'400'000, kNone, 80'000),
               tier(kNone, 1'200'000, 7'200'000, kNone, 240'000)})},
      {{"qwen3.5-plus", "qwen3-5-plus"},
       tiered({tier(128'000, 115'000, 688'000, kNone, 23'000),
               tier(256'000, 287'000, 1'720'000, kNone, 57'000),
               tier(kNone, 573'000, 3'440'000, kNone, 115'000)})},
      {{"qwen-plus", "qwen-plus-latest", "qwen-plus-2025-12-01", "qwen2.5-plus", "qwen2-5-plus"},
       tiered({tier(128'000, 115'000, 287'000, kNone, 23'000),
               tier(256'000, 345'000, 2'868'000, kNone, 69'000),
               tier(kNone, 689'000, 6'881'000, kNone, 138'000)})},
      {{"qwen3.6-flash", "qwen3-6-flash"},
       tiered(
           {tier(256'000, 100'000, 400'000, kNone, 20'000), tier(kNone, 300'000, 1'200'000, kNone, 60'000)})},
      {{"qwen3.5-flash", "qwen3-5-flash"},
       tiered({tier(128'000, 29'000, 287'000, kNone, 6'000), tier(256'000, 86'000, 860'000, kNone, 17'000),
               tier(kNone, 172'000, 1'720'000, kNone, 34'000)})},
      {{"qwen-flash", "qwen-flash-2025-07-28"},
       tiered({tier(128'000, 22'000, 216'000, kNone, 4'000), tier(256'000, 86'000, 860'000, kNone, 17'000),
               tier(kNone, 172'000, 1'720'000, kNone, 34'000)})},
      {{"qwen-turbo"}, flat(50'000, 200'000, kNone, kNone)},
      {{"kimi-k2.7-code", "kimi-k2-7-code"}, flat(600'000, 2'500'000, kNone, 150'000)},
      {{"kimi-k2.7-code-highspeed", "kimi-k2-7-code-highspeed"}, flat(1'200'000, 5'000'000, kNone, 300'000)},
      {{"kimi-k2.6", "kimi-k2-6"}, flat(600'000, 2'500'000, kNone, 150'000)},
      {{"kimi-k2.5", "kimi-k2-5"}, flat(600'000, 2'500'000, kNone, 150'000)},
      {{"moonshot-v1-8k", "moonshot-v1-8k-vision-preview"}, flat(200'000, 2'000'000, kNone, kNone)},
      {{"moonshot-v1-32k", "moonshot-v1-32k-vision-preview"}, flat(1'000'000, 3'000'000, kNone, kNone)},
      {{"moonshot-v1-128k", "moonshot-v1-128k-vision-preview"}, flat(2'000'000, 5'000'000, kNone, kNone)},
      {{"mimo-v2.5-pro", "mimo-v2-5-pro", "mimo-v2-pro"}, flat(1'000'000, 3'000'000, kNone, 200'000)},
      {{"mimo-v2.5", "mimo-v2-5", "mimo-v2-omni"}, flat(400'000, 2'000'000, kNone, 80'000)},
      {{"mimo-v2-flash"}, flat(100'000, 300'000, 0, 10'000)},
      {{"deepseek-v4-flash", "deepseek-chat", "deepseek-reasoner"}, flat(280'000, 420'000, kNone, 28'000)},
      {{"deepseek-v4-pro"}, flat(550'000, 2'190'000, kNone, 140'000)},
  };
  return rows;
}

// Alias to row; the first row naming an alias wins.
const std::unordered_map<std::string_view, const ModelPricingProfile*>& alias_index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const ModelPricingProfile*> map;
    for (const PriceRow& row : price_table()) {
      for (std::string_view alias : row.aliases) map.try_emplace(alias, &row.profile);
    }
    return map;
  }();
  return index;
}

std::string normalize_model_name(std::string_view name) {
  std::string text(base::trim_white_space(name));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (auto colon = text.rfind(':'); colon != std::string::npos) text.erase(0, colon + 1);
  if (auto slash = text.rfind('/'); slash != std::string::npos) text.erase(0, slash + 1);
  return text;
}

}  // namespace

std::uint64_t micros_for_tokens(std::uint64_t tokens, std::uint64_t micros_per_million) {
  return per_million_rounded_up(static_cast<u128>(tokens) * micros_per_million);
}

const ModelPricingDetails& ModelPricingProfile::details_for(std::uint64_t input_tokens) const {
  if (const auto* details = std::get_if<ModelPricingDetails>(&prices_)) return *details;
  const Tiers& tiers = std::get<Tiers>(prices_);
  for (const ModelPricingTier& tier : tiers) {
    if (!tier.max_input_tokens || *tier.max_input_tokens >= input_tokens) return tier.details;
  }
  return tiers.back().details;
}

std::uint64_t ModelPricingProfile::estimate_micros(const Usage& usage) const {
  const ModelPricingDetails& prices = details_for(usage.input_tokens);
  const std::uint64_t input = usage.input_tokens;
  // Cache writes take their share of the prompt first, then cache reads; the rest is plain input.
  const std::uint64_t writes =
      std::min(std::max(usage.cache_write_tokens, usage.cache_write_1h_tokens), input);
  const std::uint64_t hour_writes = std::min(usage.cache_write_1h_tokens, writes);
  const std::uint64_t five_minute_writes = writes - hour_writes;
  const std::uint64_t reads = std::min(usage.cache_read_tokens, input - writes);
  const std::uint64_t plain = input - writes - reads;

  const std::uint64_t input_price = prices.input_micros_per_million;
  const std::uint64_t write_price = prices.cache_write_micros_per_million.value_or(input_price);
  const std::uint64_t hour_write_price = prices.cache_write_1h_micros_per_million.value_or(write_price);
  const std::uint64_t read_price = prices.cache_read_micros_per_million.value_or(input_price);

  ExactSum prompt;
  prompt.add(plain, input_price);
  prompt.add(five_minute_writes, write_price);
  prompt.add(hour_writes, hour_write_price);
  prompt.add(reads, read_price);
  return base::saturating_add(prompt.micros(),
                              micros_for_tokens(usage.output_tokens, prices.output_micros_per_million));
}

const ModelPricingProfile* known_model_pricing_profile(std::string_view model_name) {
  const std::string key = normalize_model_name(model_name);
  const auto& index = alias_index();
  const auto found = index.find(key);
  return found == index.end() ? nullptr : found->second;
}

}  // namespace quorvantis::usage
