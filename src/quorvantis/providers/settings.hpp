#pragma once
// The sampling and limit settings that the OpenAI-style bodies share.

#include <cstdint>
#include <optional>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/settings.hpp"

namespace quorvantis::providers::settings {

// Which key carries `max_tokens`: 2 "max_output_tokens", 3 "max_completion_tokens", 4 none, any
// other code "max_tokens".
inline constexpr std::uint8_t kTokenFieldMaxTokens = 1;
inline constexpr std::uint8_t kTokenFieldMaxOutputTokens = 2;
inline constexpr std::uint8_t kTokenFieldMaxCompletionTokens = 3;
inline constexpr std::uint8_t kTokenFieldOmitted = 4;

// Writes the limit, sampling, stop (only with `include_stop`), seed (only with `include_seed`),
// parallel tool calls, reasoning effort and service tier into the body object, then copies the
// provider options over them. Absent settings write nothing.
void apply_common_settings_with_options(base::Json& body, const std::optional<model::ModelSettings>& settings,
                                        std::uint8_t token_field, bool include_seed, bool include_stop);

}  // namespace quorvantis::providers::settings
