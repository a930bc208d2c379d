#pragma once
// The settings and parameters of the summary call: a short answer (at most 4096 output tokens)
// with no thinking, no output schema and no provider-side replay, and none of the prompt-caching or
// thinking extras in its body and beta header.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/request_records.hpp"
#include "quorvantis/model/settings.hpp"

namespace quorvantis::filters::compact::settings {

inline constexpr std::uint32_t kCompactMaxTokens = 4096;
inline constexpr std::array<std::string_view, 7> kUnsupportedBodyKeys = {
    "anthropic_cache_tool_definitions", "anthropic_cache_instructions", "anthropic_cache_messages", "anthropic_cache",
    "thinking",                         "anthropic_thinking",           "anthropic_effort"};
inline constexpr std::string_view kContextManagementKey = "context_management";
inline constexpr std::string_view kEditsKey = "edits";
inline constexpr std::string_view kClearThinkingEdit = "clear_thinking";
inline constexpr std::string_view kBetaHeader = "anthropic-beta";
inline constexpr std::string_view kInterleavedThinkingBeta = "interleaved-thinking-2025-05-14";

// The model's defaults under the overlay (either alone when the other is missing, empty settings
// when both are), capped and stripped for the summary call.
model::ModelSettings compact_model_settings(const std::optional<model::ModelSettings>& model_defaults,
                                            const std::optional<model::ModelSettings>& overlay);
model::ModelRequestParameters compact_request_params(const model::ModelRequestParameters& parameters);

// Removes the prompt-caching and thinking keys and the clear-thinking context edits.
void strip_compact_unsupported_body(base::JsonObject& body);
// Removes the clear-thinking edits, then "edits" and "context_management" when left empty.
void strip_clear_thinking_edits(base::JsonObject& body);
// Drops the interleaved-thinking item (and empty ones) from the beta header; no header when none is
// left.
void strip_unsupported_beta_header(model::HeaderMap& headers);

}  // namespace quorvantis::filters::compact::settings
