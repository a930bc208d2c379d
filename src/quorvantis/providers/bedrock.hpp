#pragma once
// The Amazon Bedrock Converse format: the request body ("modelId" in the body) and the whole reply.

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
#include "quorvantis/providers/system.hpp"

namespace quorvantis::providers {

class BedrockConverseAdapter {
 public:
  // Fails only on content "bytes" cannot carry: URLs and data URLs that do not parse.
  static std::expected<base::Json, model::ModelError> build_request(std::string_view model_name,
                                                                    const std::vector<model::ModelMessage>& messages,
                                                                    const std::optional<model::ModelSettings>& settings,
                                                                    const std::vector<model::ToolDefinition>& tools);

  // Never fails.
  static std::expected<model::ModelResponse, model::ModelError> parse_response(const base::Json& body);
};

namespace bedrock {

inline constexpr std::string_view kUrlContentPrefix = "Bedrock Converse does not support URL content: ";
inline constexpr std::string_view kInvalidDataUrlPrefix = "invalid Bedrock data URL: ";

// {"cachePoint": {"type": "default"}}, with "ttl" when given.
base::Json bedrock_cache_point(const std::optional<std::string>& ttl);

// The model name (ASCII case ignored) names "anthropic" or "claude".
bool bedrock_uses_anthropic_passthrough(std::string_view model_name);

// The provider options into the additional request fields, the cache options left out.
void append_bedrock_typed_fields(base::JsonObject& fields, const base::Json& provider_options);

base::Json bedrock_system_value(const SystemInstructionPart& part);

// The "format" of an image or document block: after "image/", after "application/", or the
// whole media type.
std::string bedrock_format(std::string_view media_type);

}  // namespace bedrock

namespace content {

// One block per part (none for a cache point), in order.
std::expected<std::vector<base::Json>, model::ModelError> bedrock_content_from_content(
    const std::vector<model::ContentPart>& parts);

}  // namespace content

}  // namespace quorvantis::providers
