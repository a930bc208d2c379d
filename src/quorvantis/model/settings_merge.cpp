#include "quorvantis/model/settings_merge.hpp"

#include "quorvantis/base/ascii.hpp"

#include <algorithm>
#include <cstdint>

#include "quorvantis/base/sha256.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/model/http_config.hpp"

namespace quorvantis::model {

using base::Json;

namespace {

constexpr std::string_view kCacheKeyPrefix = "qv_";
constexpr std::string_view kRoutingIdPrefix = "qv_";
constexpr std::size_t kMaxKeyBytes = 64;
constexpr std::size_t kRoutingDigestDigits = 61;

template <class T>
std::optional<T> pick(const std::optional<T>& base, const std::optional<T>& overlay) {
  return overlay ? overlay : base;
}

// Inserts every overlay member over the base's, top level only.
Json overlay_object(const Json& base, const Json& overlay) {
  if (overlay.empty()) return base;
  if (!overlay.is_object() || !base.is_object()) return overlay;
  Json merged = base;
  for (const auto& [key, value] : overlay.items()) merged[key] = value;
  return merged;
}

template <class Map>
Map overlay_map(const Map& base, const Map& overlay) {
  if (overlay.empty()) return base;
  Map merged = base;
  for (const auto& [key, value] : overlay) merged.insert_or_assign(key, value);
  return merged;
}

// Merges two optional blocks: absent stays absent, one block is copied, two merge.
template <class Block, class MergeFn>
std::optional<Block> merge_block(const std::optional<Block>& base,
                                 const std::optional<Block>& overlay, MergeFn merge) {
  if (base && overlay) return merge(*base, *overlay);
  return overlay ? overlay : base;
}

OpenAiChatSettings merge_openai_chat(const OpenAiChatSettings& b, const OpenAiChatSettings& o) {
  return {
      .user = pick(b.user, o.user),
      .store = pick(b.store, o.store),
      .logprobs = pick(b.logprobs, o.logprobs),
      .top_logprobs = pick(b.top_logprobs, o.top_logprobs),
      .prediction = pick(b.prediction, o.prediction),
      .prompt_cache_key = pick(b.prompt_cache_key, o.prompt_cache_key),
      .prompt_cache_retention = pick(b.prompt_cache_retention, o.prompt_cache_retention),
      .prompt_cache_options = pick(b.prompt_cache_options, o.prompt_cache_options),
  };
}

OpenAiResponsesSettings merge_openai_responses(const OpenAiResponsesSettings& b,
                                               const OpenAiResponsesSettings& o) {
  return {
      .store = pick(b.store, o.store),
      .user = pick(b.user, o.user),
      .truncation = pick(b.truncation, o.truncation),
      .text_verbosity = pick(b.text_verbosity, o.text_verbosity),
      .context_management = pick(b.context_management, o.context_management),
      .include = overlay_vec(b.include, o.include),
      .prompt_cache_key = pick(b.prompt_cache_key, o.prompt_cache_key),
      .prompt_cache_retention = pick(b.prompt_cache_retention, o.prompt_cache_retention),
      .prompt_cache_options = pick(b.prompt_cache_options, o.prompt_cache_options),
      .stream_transport = pick(b.stream_transport, o.stream_transport),
  };
}

AnthropicSettings merge_anthropic(const AnthropicSettings& b, const AnthropicSettings& o) {
  return {
      .metadata = pick(b.metadata, o.metadata),
      .betas = overlay_vec(b.betas, o.betas),
      .context_management = pick(b.context_management, o.context_management),
      .container = pick(b.container, o.container),
      .service_tier = pick(b.service_tier, o.service_tier),
  };
}

GoogleSettings merge_google(const GoogleSettings& b, const GoogleSettings& o) {
  return {
      .safety_settings = pick(b.safety_settings, o.safety_settings),
      .cached_content = pick(b.cached_content, o.cached_content),
      .labels = pick(b.labels, o.labels),
      .response_logprobs = pick(b.response_logprobs, o.response_logprobs),
      .logprobs = pick(b.logprobs, o.logprobs),
      .service_tier = pick(b.service_tier, o.service_tier),
      .cloud_service_tier = pick(b.cloud_service_tier, o.cloud_service_tier),
  };
}

BedrockSettings merge_bedrock(const BedrockSettings& b, const BedrockSettings& o) {
  return {
      .guardrail_config = pick(b.guardrail_config, o.guardrail_config),
      .performance_config = pick(b.performance_config, o.performance_config),
      .request_metadata = pick(b.request_metadata, o.request_metadata),
      .additional_model_response_field_paths = overlay_vec(
          b.additional_model_response_field_paths, o.additional_model_response_field_paths),
      .prompt_variables = pick(b.prompt_variables, o.prompt_variables),
      .additional_model_request_fields =
          pick(b.additional_model_request_fields, o.additional_model_request_fields),
      .inference_profile = pick(b.inference_profile, o.inference_profile),
  };
}

CodexSettings merge_codex(const CodexSettings& b, const CodexSettings& o) {
  return {.session_id = pick(b.session_id, o.session_id),
          .thread_id = pick(b.thread_id, o.thread_id)};
}

GatewaySettings merge_gateway(const GatewaySettings& b, const GatewaySettings& o) {
  return {.x_session_id = pick(b.x_session_id, o.x_session_id),
          .extra_headers = overlay_headers_case_insensitive(b.extra_headers, o.extra_headers)};
}


bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

ModelSettings ModelSettings::merge(const ModelSettings& overlay) const {
  const ModelSettings& b = *this;
  const ModelSettings& o = overlay;
  return {
      .max_tokens = pick(b.max_tokens, o.max_tokens),
      .temperature = pick(b.temperature, o.temperature),
      .top_p = pick(b.top_p, o.top_p),
      .top_k = pick(b.top_k, o.top_k),
      .timeout_ms = pick(b.timeout_ms, o.timeout_ms),
      .parallel_tool_calls = pick(b.parallel_tool_calls, o.parallel_tool_calls),
      .tool_choice = pick(b.tool_choice, o.tool_choice),
      .seed = pick(b.seed, o.seed),
      .stop_sequences = overlay_vec(b.stop_sequences, o.stop_sequences),
      .presence_penalty = pick(b.presence_penalty, o.presence_penalty),
      .frequency_penalty = pick(b.frequency_penalty, o.frequency_penalty),
      .logit_bias = overlay_map(b.logit_bias, o.logit_bias),
      .thinking = pick(b.thinking, o.thinking),
      .service_tier = pick(b.service_tier, o.service_tier),
      .provider_replay = pick(b.provider_replay, o.provider_replay),
      .provider_settings = b.provider_settings.merge(o.provider_settings),
      .provider_options = pick(b.provider_options, o.provider_options),
      .extra_headers = o.extra_headers.empty()
                           ? b.extra_headers
                           : overlay_headers_case_insensitive(b.extra_headers, o.extra_headers),
      .extra_body = overlay_object(b.extra_body, o.extra_body),
  };
}

bool ProviderSettings::is_empty() const {
  return !openai_chat && !openai_responses && !anthropic && !google && !bedrock && !codex &&
         !gateway;
}

ProviderSettings ProviderSettings::merge(const ProviderSettings& overlay) const {
  return {
      .openai_chat = merge_block(openai_chat, overlay.openai_chat, merge_openai_chat),
      .openai_responses =
          merge_block(openai_responses, overlay.openai_responses, merge_openai_responses),
      .anthropic = merge_block(anthropic, overlay.anthropic, merge_anthropic),
      .google = merge_block(google, overlay.google, merge_google),
      .bedrock = merge_block(bedrock, overlay.bedrock, merge_bedrock),
      .codex = merge_block(codex, overlay.codex, merge_codex),
      .gateway = merge_block(gateway, overlay.gateway, merge_gateway),
  };
}

std::vector<std::string> overlay_vec(const std::vector<std::string>& base,
                                     const std::vector<std::string>& overlay) {
  return overlay.empty() ? base : overlay;
}

HeaderMap overlay_headers_case_insensitive(const HeaderMap& base, const HeaderMap& overlay) {
  HeaderMap merged = base;
  extend_headers_case_insensitive(merged, overlay);
  return merged;
}

std::optional<std::string> format_openai_prompt_cache_key(std::string_view value) {
  const std::string_view trimmed = base::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  std::string key(kCacheKeyPrefix);
  for (std::size_t pos = 0; pos < trimmed.size() && key.size() < kMaxKeyBytes;) {
    const unsigned char c = trimmed[pos];
    const bool kept = is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    key.push_back(kept ? static_cast<char>(c) : '_');
    // One '_' per character; a stray invalid byte counts as one.
    pos += std::max<std::size_t>(base::utf8_sequence_length(trimmed, pos), 1);
  }
  return key;
}

std::string normalized_openai_model_name(std::string_view name) {
  std::string lowered(base::trim_white_space(name));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), base::ascii_lower);
  std::string_view rest = lowered;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest.remove_prefix(colon + 1);
  }
  if (const auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

std::string canonical_codex_routing_id(std::string_view value) {
  if (value.empty()) return {};
  const bool plain =
      value.size() <= kMaxKeyBytes && std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
      });
  if (plain) return std::string(value);
  return std::string(kRoutingIdPrefix) + base::sha256_hex(value).substr(0, kRoutingDigestDigits);
}

}  // namespace quorvantis::model
