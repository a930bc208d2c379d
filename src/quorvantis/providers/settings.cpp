#include "quorvantis/providers/settings.hpp"

#include <cmath>

#include "quorvantis/base/record.hpp"
#include "quorvantis/providers/json_access.hpp"

namespace quorvantis::providers::settings {

namespace {

}  // namespace

void apply_common_settings_with_options(base::Json& body, const std::optional<model::ModelSettings>& settings,
                                        std::uint8_t token_field, bool include_seed, bool include_stop) {
  if (!settings) return;
  const auto& s = *settings;
  if (s.max_tokens) {
    switch (token_field) {
      case kTokenFieldMaxOutputTokens:
        body["max_output_tokens"] = *s.max_tokens;
        break;
      case kTokenFieldMaxCompletionTokens:
        body["max_completion_tokens"] = *s.max_tokens;
        break;
      case kTokenFieldOmitted:
        break;
      default:
        body["max_tokens"] = *s.max_tokens;
    }
  }
  if (s.temperature) body["temperature"] = finite_or_null(*s.temperature);
  if (s.top_p) body["top_p"] = finite_or_null(*s.top_p);
  if (s.presence_penalty) body["presence_penalty"] = finite_or_null(*s.presence_penalty);
  if (s.frequency_penalty) body["frequency_penalty"] = finite_or_null(*s.frequency_penalty);
  if (!s.logit_bias.empty()) {
    auto& bias = body["logit_bias"] = base::Json::object();
    for (const auto& [token, value] : s.logit_bias) bias[token] = value;
  }
  if (!s.stop_sequences.empty() && include_stop) body["stop"] = s.stop_sequences;
  if (s.seed && include_seed) body["seed"] = *s.seed;
  if (s.parallel_tool_calls) body["parallel_tool_calls"] = *s.parallel_tool_calls;
  // Providers refuse an empty effort, and an empty effort means reasoning is off.
  if (s.thinking && !s.thinking->effort.empty()) body["reasoning_effort"] = s.thinking->effort;
  if (s.service_tier) body["service_tier"] = std::string(base::enum_name(*s.service_tier));
  if (s.provider_options && s.provider_options->is_object()) {
    for (const auto& [key, value] : s.provider_options->items()) body[key] = value;
  }
}

}  // namespace quorvantis::providers::settings
