#pragma once
// What the two OpenAI formats (Responses and Chat Completions) share: the GPT-5.6 family test,
// explicit cache points in user content, the prompt-cache settings and the tool choice.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/settings.hpp"

namespace quorvantis::providers::openai_common {

inline constexpr std::string_view kCachePointTtlError =
    "OpenAI GPT-5.6 cache points use request-wide 30m TTL; omit the per-point TTL";
inline constexpr std::string_view kCachePointFirstError = "cache point cannot be the first content in an OpenAI message";
inline constexpr std::string_view kPromptCacheBothError =
    "OpenAI prompt_cache_retention and prompt_cache_options cannot both be configured";

// The normalised model name (trimmed, lower case, after the last ":" and "/") begins with
// "gpt-5.6" or "gpt-5-6".
bool is_gpt_5_6_family(std::string_view model_name);

// A cache point in user content: for the GPT-5.6 family, marks the last element built so far
// (`elements`, a JSON array) as an explicit breakpoint; ignored for other models.
std::optional<model::ModelError> apply_cache_point(base::Json& elements, const model::CachePoint& point,
                                                   bool gpt_5_6_family);

// Writes "prompt_cache_retention" or "prompt_cache_options"; both at once, or options for a model
// outside the GPT-5.6 family, fail. `model_name` is quoted as configured.
std::optional<model::ModelError> apply_prompt_cache_settings(
    base::Json& body, const std::optional<std::string>& retention,
    const std::optional<model::OpenAiPromptCacheOptions>& options, std::string_view model_name,
    bool gpt_5_6_family);

// A provider status or finish reason: "stop" and "completed" stop, "length", "tool_calls",
// "content_filter"; anything else unknown.
model::FinishReason finish_reason_openai(std::string_view text);

// [{"type": "function", "name": name}, ...] in order.
base::Json function_tool_descriptors(const std::vector<std::string>& names);

// The Responses "tool_choice" value.
base::Json openai_responses_tool_choice(const model::ToolChoice& choice);

// The Chat Completions "tool_choice" value: a list of tools is "required" (the names are not
// sent), a tool or the output "auto".
base::Json openai_chat_tool_choice(const model::ToolChoice& choice);

}  // namespace quorvantis::providers::openai_common
