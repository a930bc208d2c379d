#include "quorvantis/model_client/request_options.hpp"

#include <optional>

#include <fmt/format.h>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/model/settings_merge.hpp"

namespace quorvantis::model_client::request_options {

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


namespace {

bool is_openai(model::ProtocolFamily family) {
  return family == model::ProtocolFamily::open_ai_chat_completions || family == model::ProtocolFamily::open_ai_responses;
}

bool is_vertex_gemini(const ClientFacts& client) {
  return client.provider_name == "google-cloud" &&
         client.profile.protocol_family == model::ProtocolFamily::gemini_generate_content;
}

void insert_members(base::Json& target, const base::Json& members) {
  if (!members.is_object()) return;
  for (const auto& [key, value] : members.items()) target[key] = value;
}

}  // namespace

model::HttpRequestOptions request_options(const ClientFacts& client, const model::ModelRequestContext& context,
                                          const std::optional<model::ModelSettings>& settings,
                                          const model::PreparedModelRequest& prepared) {
  using model::extend_headers_case_insensitive;
  model::HttpRequestOptions options;
  if (settings) {
    const auto& providers = settings->provider_settings;
    if (client.profile.protocol_family == model::ProtocolFamily::anthropic_messages && providers.anthropic &&
        !providers.anthropic->betas.empty()) {
      std::string joined;
      for (const auto& beta : providers.anthropic->betas) {
        if (!joined.empty()) joined.push_back(',');
        joined.append(beta);
      }
      extend_headers_case_insensitive(options.headers, "anthropic-beta", std::move(joined));
    }
    if (is_vertex_gemini(client)) {
      extend_headers_case_insensitive(options.headers, google_cloud_service_tier_headers(*settings));
    }
    if (providers.gateway) {
      if (providers.gateway->x_session_id) {
        extend_headers_case_insensitive(options.headers, "x-session-id", *providers.gateway->x_session_id);
      }
      extend_headers_case_insensitive(options.headers, providers.gateway->extra_headers);
    }
    extend_headers_case_insensitive(options.headers, settings->extra_headers);
    insert_members(options.extra_body, settings->extra_body);
    options.timeout_ms = settings->timeout_ms;
  }
  const model::HttpRequestOptions& http = prepared.params.http;
  extend_headers_case_insensitive(options.headers, http.headers);
  insert_members(options.extra_body, http.extra_body);
  options.endpoint_url = http.endpoint_url;
  if (http.timeout_ms) options.timeout_ms = http.timeout_ms;

  insert_members(options.metadata, http.metadata);
  for (const auto& [key, value] : prepared.params.extra_body) options.extra_body[key] = value;
  for (const auto& [key, value] : prepared.params.metadata) options.metadata[key] = value;
  for (const auto& [key, value] : context.llm_trace_metadata) options.metadata[key] = value;
  options.metadata["quorvantis.run_id"] = context.run_id.str();
  options.metadata["quorvantis.conversation_id"] = context.conversation_id.str();
  if (settings && settings->provider_settings.codex) {
    const auto& codex = *settings->provider_settings.codex;
    if (codex.session_id) options.metadata["provider.codex.session_id"] = *codex.session_id;
    if (codex.thread_id) options.metadata["provider.codex.thread_id"] = *codex.thread_id;
  }
  return options;
}

std::expected<void, model::ModelError> finalize_http_request(const ClientFacts& client,
                                                             transport::types::HttpRequest& request) {
  if (!request.body.is_object()) return {};
  if (is_openai(client.profile.protocol_family)) {
    if (client.provider_name != "codex") {
      apply_openai_prompt_cache_metadata(request.metadata, request.body.mutate(), client.profile.supports_prompt_cache_key);
    }
    if (auto valid = validate_openai_prompt_cache_fields(client.model_name, request.body); !valid) return valid;
  }
  if (is_vertex_gemini(client) && request.body.contains("serviceTier")) request.body.mutate().erase("serviceTier");
  return {};
}

}  // namespace quorvantis::model_client::request_options

namespace quorvantis::model_client::wire {

namespace {

bool reasoning_off(std::string_view value) { return value == "off" || value == "none" || value == "disabled"; }

}  // namespace

std::optional<model::ModelSettings> provider_policy_settings(const std::optional<model::ModelSettings>& settings,
                                                             const model::ModelProfile& profile) {
  if (!settings || !profile.drops_sampling_with_thinking || !settings->thinking) return std::nullopt;
  const auto& thinking = *settings->thinking;
  if (thinking.mode && reasoning_off(*thinking.mode)) return std::nullopt;
  if (thinking.effort.empty() || reasoning_off(thinking.effort)) return std::nullopt;
  model::ModelSettings policy = *settings;
  policy.temperature.reset();
  policy.top_p.reset();
  policy.top_k.reset();
  policy.presence_penalty.reset();
  policy.frequency_penalty.reset();
  policy.logit_bias.clear();
  return policy;
}

}  // namespace quorvantis::model_client::wire
