#pragma once
// Last adjustments of an outgoing model request for one provider each, made after the wire body was
// built and before it is sent.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/http_config.hpp"
#include "quorvantis/model/http_request.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/prepare_request.hpp"
#include "quorvantis/model/profile.hpp"
#include "quorvantis/model/settings.hpp"

namespace quorvantis::model_client::request_options {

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


// What the protocol model client knows of itself, as the steps below read it.
struct ClientFacts {
  std::string provider_name;
  std::string model_name;
  model::ModelProfile profile;
};

}  // namespace quorvantis::model_client::request_options

namespace quorvantis::model_client::wire {

// Settings without the sampling members that a reasoning request must not carry; none when the
// settings are to be used as they are.
std::optional<model::ModelSettings> provider_policy_settings(const std::optional<model::ModelSettings>& settings,
                                                             const model::ModelProfile& profile);

}  // namespace quorvantis::model_client::wire

namespace quorvantis::model_client::request_options {

// The per-request HTTP options: provider and gateway headers, the settings' headers and body members,
// then the parameters' (which win), the timeout and the request facts in the metadata.
model::HttpRequestOptions request_options(const ClientFacts& client, const model::ModelRequestContext& context,
                                          const std::optional<model::ModelSettings>& settings,
                                          const model::PreparedModelRequest& prepared);

// The last step on a built request: prompt-cache hints and checks for the OpenAI families, no
// service tier in the body for Vertex.
std::expected<void, model::ModelError> finalize_http_request(const ClientFacts& client,
                                                             transport::types::HttpRequest& request);

}  // namespace quorvantis::model_client::request_options
