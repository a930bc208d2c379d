#include "quorvantis/transport/request_options.hpp"

#include <optional>

#include <fmt/format.h>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/model/settings_merge.hpp"

namespace quorvantis::transport::request_options {

namespace {

using model::GoogleCloudServiceTier;
using model::ServiceTier;

// A metadata value counts when it is a string that is not blank; its trimmed text is what is used.
std::optional<std::string> usable(const base::Json& metadata, std::string_view key) {
  if (!metadata.is_object()) return std::nullopt;
  const auto found = metadata.find(key);
  if (found == metadata.end() || !found->is_string()) return std::nullopt;
  const std::string_view trimmed = base::trim_white_space(found->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool has_member(const base::Json& body, std::string_view key) { return body.is_object() && body.contains(key); }

}  // namespace

std::vector<std::pair<std::string, std::string>> google_cloud_service_tier_headers(const model::ModelSettings& settings) {
  const std::string request(kVertexRequestType);
  const std::string shared(kVertexSharedRequestType);
  const auto& google = settings.provider_settings.google;
  if (google && google->cloud_service_tier) {
    switch (*google->cloud_service_tier) {
      case GoogleCloudServiceTier::pt_then_on_demand:
        return {};
      case GoogleCloudServiceTier::pt_only:
        return {{request, "dedicated"}};
      case GoogleCloudServiceTier::pt_then_flex:
        return {{shared, "flex"}};
      case GoogleCloudServiceTier::pt_then_priority:
        return {{shared, "priority"}};
      case GoogleCloudServiceTier::on_demand:
        return {{request, "shared"}};
      case GoogleCloudServiceTier::flex_only:
        return {{request, "shared"}, {shared, "flex"}};
      case GoogleCloudServiceTier::priority_only:
        return {{request, "shared"}, {shared, "priority"}};
    }
  }
  if (settings.service_tier == ServiceTier::flex) return {{shared, "flex"}};
  if (settings.service_tier == ServiceTier::priority) return {{shared, "priority"}};
  return {};
}

void apply_openai_prompt_cache_metadata(const base::Json& metadata, base::Json& body, bool allow_affinity_key) {
  if (!body.is_object()) return;
  if (!body.contains("prompt_cache_key")) {
    if (auto key = usable(metadata, kPromptCacheKeyMetadata)) {
      body["prompt_cache_key"] = std::move(*key);
    } else if (allow_affinity_key) {
      if (auto affinity = usable(metadata, kPromptCacheAffinityMetadata)) {
        if (auto derived = model::format_openai_prompt_cache_key(*affinity)) body["prompt_cache_key"] = std::move(*derived);
      }
    }
  }
  if (!body.contains("prompt_cache_retention")) {
    if (auto retention = usable(metadata, kPromptCacheRetentionMetadata)) body["prompt_cache_retention"] = std::move(*retention);
  }
}

std::expected<void, model::ModelError> validate_openai_prompt_cache_fields(std::string_view model_name,
                                                                           const base::Json& body) {
  const bool options = has_member(body, "prompt_cache_options");
  if (options && has_member(body, "prompt_cache_retention")) {
    return std::unexpected(model::ModelError::message_mapping(
        "OpenAI prompt_cache_retention and prompt_cache_options cannot both be sent"));
  }
  if (options) {
    const std::string normalized = model::normalized_openai_model_name(model_name);
    if (!normalized.starts_with("gpt-5.6") && !normalized.starts_with("gpt-5-6")) {
      return std::unexpected(
          model::ModelError::message_mapping(fmt::format("{} does not support OpenAI prompt_cache_options", model_name)));
    }
  }
  return {};
}

}  // namespace quorvantis::transport::request_options
