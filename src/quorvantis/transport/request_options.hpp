#pragma once
// Last adjustments of an outgoing model request for one provider each, made after the wire body was
// built and before it is sent.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/settings.hpp"

namespace quorvantis::transport::request_options {

inline constexpr std::string_view kVertexRequestType = "X-Vertex-AI-LLM-Request-Type";
inline constexpr std::string_view kVertexSharedRequestType = "X-Vertex-AI-LLM-Shared-Request-Type";

inline constexpr std::string_view kPromptCacheKeyMetadata = "quorvantis.prompt_cache_key";
inline constexpr std::string_view kPromptCacheAffinityMetadata = "quorvantis.prompt_cache_affinity_id";
inline constexpr std::string_view kPromptCacheRetentionMetadata = "quorvantis.prompt_cache_retention";

// The request-type headers of the Google Cloud endpoint: from the Google block's cloud service tier
// when set, else from the general service tier.
std::vector<std::pair<std::string, std::string>> google_cloud_service_tier_headers(const model::ModelSettings& settings);

// Copies prompt-cache hints from the request metadata into an OpenAI body that lacks them.
void apply_openai_prompt_cache_metadata(const base::Json& metadata, base::Json& body, bool allow_affinity_key);

// Refuses prompt-cache fields the service or the model does not accept together.
std::expected<void, model::ModelError> validate_openai_prompt_cache_fields(std::string_view model_name,
                                                                           const base::Json& body);

}  // namespace quorvantis::transport::request_options
