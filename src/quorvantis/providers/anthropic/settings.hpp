#pragma once
// Anthropic prompt-cache markers ("cache_control"): where they go, how many a request may carry
// and the checks they pass before the request leaves. Functions on the JSON body, called by the
// request builder in a fixed order: explicit points and tool-result markers while messages are
// mapped, the system marker, the automatic marker, the tool marker, then the message marker, the
// limit and the validation.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/model/tool_definition.hpp"

namespace quorvantis::providers::anthropic::settings {

inline constexpr std::string_view kCacheBothError = "anthropic_cache and anthropic_cache_messages cannot both be enabled";
inline constexpr std::string_view kCachePointFirstError =
    "cache point cannot be the first content in an Anthropic user message; use anthropic_cache_instructions or "
    "anthropic_cache_tool_definitions for earlier prefixes";
inline constexpr std::string_view kCachePointAfterPrefix = "Anthropic cache point cannot follow a non-cacheable ";
inline constexpr std::string_view kCacheControlNotObjectError = "Anthropic cache_control must be an object";
inline constexpr std::string_view kCacheControlTypeError = "Anthropic cache_control.type must be ephemeral";
inline constexpr std::string_view kCacheControlTtlPrefix = "unsupported Anthropic cache_control TTL ";
inline constexpr std::string_view kCacheLimitPrefix = "Anthropic system and tool definitions use ";
inline constexpr std::string_view kCacheConflictPrefix = "anthropic_cache TTL ";
inline constexpr std::string_view kCacheOrderError = "Anthropic 1h cache points must precede all 5m cache points";

// Provider options that turn markers on.
inline constexpr std::string_view kOptionCache = "anthropic_cache";
inline constexpr std::string_view kOptionCacheMessages = "anthropic_cache_messages";
inline constexpr std::string_view kOptionCacheInstructions = "anthropic_cache_instructions";
inline constexpr std::string_view kOptionCacheToolDefinitions = "anthropic_cache_tool_definitions";

// {"type": "ephemeral", "ttl": ttl}.
base::Json anthropic_cache_control(std::string_view ttl);

// "5m" or "1h" of a marker: a missing or non-string "ttl" reads as "5m".
std::expected<std::string, model::ModelError> anthropic_cache_control_value_ttl(const base::Json& value);

// A block of type "text", "image", "document", "tool_use" or "tool_result".
bool anthropic_block_is_cacheable(const base::Json& block);

// The TTL a provider option asks for: "5m", "1h", true (5m); anything else is off.
std::optional<std::string> anthropic_cache_option_ttl(const std::optional<model::ModelSettings>& settings,
                                                      std::string_view option);

// An explicit cache point in user content: marks the last block built from the same part.
std::optional<model::ModelError> apply_anthropic_cache_point(base::Json& blocks, const model::CachePoint& point);

// Step one of the settings: both automatic and message caching fail; the automatic one alone
// sets the top-level "cache_control".
std::optional<model::ModelError> apply_anthropic_automatic_cache(base::Json& body,
                                                                 const std::optional<model::ModelSettings>& settings);

// Marks the last tool when tool-definition caching is on.
void apply_anthropic_tool_cache(base::Json& tools, const std::optional<model::ModelSettings>& settings);

// Marks the latest cacheable message block when message caching is on; an existing marker is kept.
std::optional<model::ModelError> apply_anthropic_message_cache(base::Json& body,
                                                               const std::optional<model::ModelSettings>& settings);

// At most 4 markers (3 beside the automatic one): system and tool markers past that fail, the
// earliest message markers past it are removed.
std::optional<model::ModelError> limit_anthropic_cache_points(base::Json& body);

// The automatic cache marker, thinking, sampling, the Anthropic block, the tool choice, then the
// provider options copied over (all but the adapter's own keys). Nothing without settings.
std::optional<model::ModelError> apply_anthropic_settings(base::Json& body,
                                                          const std::optional<model::ModelSettings>& settings);

// "tools" from the definitions (nothing without tools), the last one marked when tool-definition
// caching is on.
void append_anthropic_tools(base::Json& body, const std::vector<model::ToolDefinition>& tools,
                            const std::optional<model::ModelSettings>& settings);

// Every marker well formed, the automatic TTL agreeing with the last cacheable block's marker,
// and no 1h marker after a 5m one in prompt order.
std::optional<model::ModelError> validate_anthropic_cache_points(const base::Json& body);

}  // namespace quorvantis::providers::anthropic::settings
