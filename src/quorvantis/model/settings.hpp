#pragma once
// Per-request model settings: sampling, limits, tool choice, reasoning, per-provider blocks and
// raw pass-through headers and body fields. Every field is optional; layers are combined with
// `ModelSettings::merge` (settings_merge.cpp).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::model {

using HeaderMap = std::map<std::string, std::string>;

// Processing tier requested from the provider ("auto", "default", "flex", "priority").
enum class ServiceTier { auto_, default_, flex, priority };
BOOST_DESCRIBE_ENUM(ServiceTier, auto_, default_, flex, priority)

enum class GoogleCloudServiceTier {
  pt_then_on_demand,
  pt_only,
  pt_then_flex,
  pt_then_priority,
  on_demand,
  flex_only,
  priority_only,
};
BOOST_DESCRIBE_ENUM(GoogleCloudServiceTier, pt_then_on_demand, pt_only, pt_then_flex,
                    pt_then_priority, on_demand, flex_only, priority_only)

// How an OpenAI Responses stream is carried.
enum class ResponseStreamTransport { http, web_socket, auto_ };
BOOST_DESCRIBE_ENUM(ResponseStreamTransport, http, web_socket, auto_)

enum class OpenAiPromptCacheMode { implicit, explicit_ };
BOOST_DESCRIBE_ENUM(OpenAiPromptCacheMode, implicit, explicit_)

// "30m", its only value.
enum class OpenAiPromptCacheTtl { minutes_30 };
BOOST_DESCRIBE_ENUM(OpenAiPromptCacheTtl, minutes_30)

}  // namespace quorvantis::model

// The settings' enumerations are read from their JSON string only, never the one-key object form.
namespace quorvantis::base {

template <>
struct EnumJson<model::ServiceTier> {
  static constexpr std::array<std::string_view, 4> names{"auto", "default", "flex", "priority"};
  static constexpr bool strings_only = true;
};
template <>
struct EnumJson<model::GoogleCloudServiceTier> {
  static constexpr bool strings_only = true;
};
template <>
struct EnumJson<model::ResponseStreamTransport> {
  static constexpr std::array<std::string_view, 3> names{"http", "web_socket", "auto"};
  static constexpr bool strings_only = true;
};
template <>
struct EnumJson<model::OpenAiPromptCacheMode> {
  static constexpr std::array<std::string_view, 2> names{"implicit", "explicit"};
  static constexpr bool strings_only = true;
};
template <>
struct EnumJson<model::OpenAiPromptCacheTtl> {
  static constexpr std::array<std::string_view, 1> names{"30m"};
  static constexpr bool strings_only = true;
};

}  // namespace quorvantis::base

namespace quorvantis::model {

struct OpenAiPromptCacheOptions {
  OpenAiPromptCacheMode mode = OpenAiPromptCacheMode::implicit;
  std::optional<OpenAiPromptCacheTtl> ttl;
  bool operator==(const OpenAiPromptCacheOptions&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = OpenAiPromptCacheOptions;
    return std::make_tuple(field("mode", &S::mode), field("ttl", &S::ttl));
  }
};

struct ThinkingSettings {
  std::string effort;
  std::optional<std::uint32_t> budget_tokens;
  std::optional<std::string> mode;
  std::optional<bool> include_thoughts;
  std::optional<std::string> summary;
  bool operator==(const ThinkingSettings&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = ThinkingSettings;
    return std::make_tuple(field("effort", &S::effort), field("budget_tokens", &S::budget_tokens),
                           field("mode", &S::mode), field("include_thoughts", &S::include_thoughts),
                           field("summary", &S::summary));
  }
};

// Whether the thinking settings ask for thinking: a mode other than "off", "none" or "disabled"
// (or none) and an effort that is neither empty nor one of those words.
bool thinking_is_on(const std::optional<ThinkingSettings>& thinking);

struct ProviderReplaySettings {
  std::optional<std::string> previous_response_id;
  std::optional<std::string> conversation_id;
  std::optional<bool> send_item_ids;
  std::optional<bool> include_encrypted_reasoning;
  bool operator==(const ProviderReplaySettings&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = ProviderReplaySettings;
    return std::make_tuple(field("previous_response_id", &S::previous_response_id),
                           field("conversation_id", &S::conversation_id),
                           field("send_item_ids", &S::send_item_ids),
                           field("include_encrypted_reasoning", &S::include_encrypted_reasoning));
  }
};

// OpenAI Chat Completions.
struct OpenAiChatSettings {
  std::optional<std::string> user;
  std::optional<bool> store;
  std::optional<bool> logprobs;
  std::optional<std::uint32_t> top_logprobs;
  std::optional<base::Json> prediction;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> prompt_cache_retention;
  std::optional<OpenAiPromptCacheOptions> prompt_cache_options;
  bool operator==(const OpenAiChatSettings&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = OpenAiChatSettings;
    return std::make_tuple(field("user", &S::user), field("store", &S::store),
                           field("logprobs", &S::logprobs), field("top_logprobs", &S::top_logprobs),
                           field("prediction", &S::prediction),
                           field("prompt_cache_key", &S::prompt_cache_key),
                           field("prompt_cache_retention", &S::prompt_cache_retention),
                           field("prompt_cache_options", &S::prompt_cache_options));
  }
};

// OpenAI Responses.
struct OpenAiResponsesSettings {
  std::optional<bool> store;
  std::optional<std::string> user;
  std::optional<std::string> truncation;
  std::optional<std::string> text_verbosity;
  std::optional<base::Json> context_management;
  std::vector<std::string> include;
  std::optional<std::string> prompt_cache_key;
  std::optional<std::string> prompt_cache_retention;
  std::optional<OpenAiPromptCacheOptions> prompt_cache_options;
  std::optional<ResponseStreamTransport> stream_transport;
  bool operator==(const OpenAiResponsesSettings&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = OpenAiResponsesSettings;
    return std::make_tuple(field("store", &S::store), field("user", &S::user),
                           field("truncation", &S::truncation),
                           field("text_verbosity", &S::text_verbosity),
                           field("context_management", &S::context_management),
                           field("include", &S::include).defaulted().skip_if_empty(),
                           field("prompt_cache_key", &S::prompt_cache_key),
                           field("prompt_cache_retention", &S::prompt_cache_retention),
                           field("prompt_cache_options", &S::prompt_cache_options),
                           field("stream_transport", &S::stream_transport));
  }
};

// Anthropic Messages.
struct AnthropicSettings {
  std::optional<base::Json> metadata;
  std::vector<std::string> betas;
  std::optional<base::Json> context_management;
  std::optional<std::string> container;
  // Free text, not `ServiceTier`.
  std::optional<std::string> service_tier;
  bool operator==(const AnthropicSettings&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = AnthropicSettings;
    return std::make_tuple(field("metadata", &S::metadata),
                           field("betas", &S::betas).defaulted().skip_if_empty(),
                           field("context_management", &S::context_management),
                           field("container", &S::container),
                           field("service_tier", &S::service_tier));
  }
};

// Gemini.
struct GoogleSettings {
  std::optional<base::Json> safety_settings;
  std::optional<std::string> cached_content;
  std::optional<base::Json> labels;
  std::optional<bool> response_logprobs;
  std::optional<std::uint32_t> logprobs;
  std::optional<std::string> service_tier;
  std::optional<GoogleCloudServiceTier> cloud_service_tier;
  bool operator==(const GoogleSettings&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = GoogleSettings;
    return std::make_tuple(field("safety_settings", &S::safety_settings),
                           field("cached_content", &S::cached_content),
                           field("labels", &S::labels),
                           field("response_logprobs", &S::response_logprobs),
                           field("logprobs", &S::logprobs),
                           field("service_tier", &S::service_tier),
                           field("cloud_service_tier", &S::cloud_service_tier));
  }
};

// Amazon Bedrock Converse.
struct BedrockSettings {
  std::optional<base::Json> guardrail_config;
  std::optional<base::Json> performance_config;
  std::optional<base::Json> request_metadata;
  std::vector<std::string> additional_model_response_field_paths;
  std::optional<base::Json> prompt_variables;
  std::optional<base::Json> additional_model_request_fields;
  std::optional<std::string> inference_profile;
  bool operator==(const BedrockSettings&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = BedrockSettings;
    return std::make_tuple(
        field("guardrail_config", &S::guardrail_config),
        field("performance_config", &S::performance_config),
        field("request_metadata", &S::request_metadata),
        field("additional_model_response_field_paths", &S::additional_model_response_field_paths)
            .defaulted()
            .skip_if_empty(),
        field("prompt_variables", &S::prompt_variables),
        field("additional_model_request_fields", &S::additional_model_request_fields),
        field("inference_profile", &S::inference_profile));
  }
};

// The OAuth Codex backend.
struct CodexSettings {
  std::optional<std::string> session_id;
  std::optional<std::string> thread_id;
  bool operator==(const CodexSettings&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = CodexSettings;
    return std::make_tuple(field("session_id", &S::session_id), field("thread_id", &S::thread_id));
  }
};

// A gateway in front of a provider.
struct GatewaySettings {
  std::optional<std::string> x_session_id;
  HeaderMap extra_headers;
  bool operator==(const GatewaySettings&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = GatewaySettings;
    return std::make_tuple(field("x_session_id", &S::x_session_id),
                           field("extra_headers", &S::extra_headers).defaulted().skip_if_empty());
  }
};

// Per-provider blocks. A present block counts even when it sets nothing.
struct ProviderSettings {
  std::optional<OpenAiChatSettings> openai_chat;
  std::optional<OpenAiResponsesSettings> openai_responses;
  std::optional<AnthropicSettings> anthropic;
  std::optional<GoogleSettings> google;
  std::optional<BedrockSettings> bedrock;
  std::optional<CodexSettings> codex;
  std::optional<GatewaySettings> gateway;
  bool operator==(const ProviderSettings&) const = default;

  // True exactly when all seven blocks are absent.
  bool is_empty() const;
  // Block by block: absent stays absent, a single block is copied, two blocks merge field by
  // field with the overlay winning.
  ProviderSettings merge(const ProviderSettings& overlay) const;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = ProviderSettings;
    return std::make_tuple(field("openai_chat", &S::openai_chat),
                           field("openai_responses", &S::openai_responses),
                           field("anthropic", &S::anthropic), field("google", &S::google),
                           field("bedrock", &S::bedrock), field("codex", &S::codex),
                           field("gateway", &S::gateway));
  }
};

struct ToolChoiceAuto {
  static constexpr std::string_view kKind = "auto";
  bool operator==(const ToolChoiceAuto&) const = default;
};
struct ToolChoiceNone {
  static constexpr std::string_view kKind = "none";
  bool operator==(const ToolChoiceNone&) const = default;
};
struct ToolChoiceRequired {
  static constexpr std::string_view kKind = "required";
  bool operator==(const ToolChoiceRequired&) const = default;
};
// Only the named function tools are offered.
struct ToolChoiceTools {
  static constexpr std::string_view kKind = "tools";
  std::vector<std::string> names;
  bool operator==(const ToolChoiceTools&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("names", &ToolChoiceTools::names)); }
};
// Only the named function tools are offered; the model calls one of them or gives its output.
struct ToolChoiceToolOrOutput {
  static constexpr std::string_view kKind = "tool_or_output";
  std::vector<std::string> function_tools;
  bool operator==(const ToolChoiceToolOrOutput&) const = default;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("function_tools", &ToolChoiceToolOrOutput::function_tools));
  }
};
// The model must call the named tool.
struct ToolChoiceTool {
  static constexpr std::string_view kKind = "tool";
  std::string name;
  bool operator==(const ToolChoiceTool&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("name", &ToolChoiceTool::name)); }
};

using ToolChoiceVariant = std::variant<ToolChoiceAuto, ToolChoiceNone, ToolChoiceRequired,
                                       ToolChoiceTools, ToolChoiceToolOrOutput, ToolChoiceTool>;

// Which tools the model may or must call; an object tagged by "kind".
struct ToolChoice : ToolChoiceVariant {
  using ToolChoiceVariant::ToolChoiceVariant;
  const ToolChoiceVariant& variant() const { return *this; }
  bool operator==(const ToolChoice&) const = default;
};

struct ModelSettings {
  std::optional<std::uint32_t> max_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<bool> parallel_tool_calls;
  std::optional<ToolChoice> tool_choice;
  std::optional<std::uint64_t> seed;
  std::vector<std::string> stop_sequences;
  std::optional<double> presence_penalty;
  std::optional<double> frequency_penalty;
  std::map<std::string, std::int32_t> logit_bias;
  std::optional<ThinkingSettings> thinking;
  std::optional<ServiceTier> service_tier;
  std::optional<ProviderReplaySettings> provider_replay;
  ProviderSettings provider_settings;
  std::optional<base::Json> provider_options;
  HeaderMap extra_headers;
  base::Json extra_body = base::Json::object();
  bool operator==(const ModelSettings&) const = default;

  // Combines two layers: the overlay (a later layer) wins field by field.
  ModelSettings merge(const ModelSettings& overlay) const;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = ModelSettings;
    return std::make_tuple(
        field("max_tokens", &S::max_tokens), field("temperature", &S::temperature),
        field("top_p", &S::top_p), field("top_k", &S::top_k), field("timeout_ms", &S::timeout_ms),
        field("parallel_tool_calls", &S::parallel_tool_calls),
        field("tool_choice", &S::tool_choice), field("seed", &S::seed),
        field("stop_sequences", &S::stop_sequences).defaulted().skip_if_empty(),
        field("presence_penalty", &S::presence_penalty),
        field("frequency_penalty", &S::frequency_penalty),
        field("logit_bias", &S::logit_bias).defaulted().skip_if_empty(),
        field("thinking", &S::thinking), field("service_tier", &S::service_tier),
        field("provider_replay", &S::provider_replay),
        field("provider_settings", &S::provider_settings).defaulted().skip_if_default(),
        field("provider_options", &S::provider_options),
        field("extra_headers", &S::extra_headers).defaulted().skip_if_empty(),
        field("extra_body", &S::extra_body).defaulted().skip_if_empty());
  }
};

// The JSON form, compiled once in settings.cpp.
base::Json to_json(const ModelSettings& settings);
base::Decoded<ModelSettings> model_settings_from_json(const base::Json& json);
base::Decoded<ModelSettings> model_settings_from_json_text(std::string_view text);

}  // namespace quorvantis::model

namespace quorvantis::base {

// Only an object is a tool choice; other values name the type in their error.
template <>
struct Codec<model::ToolChoice> {
  static void write(Writer& w, const model::ToolChoice& value);
  static Decoded<model::ToolChoice> read(const Json& json);
};

// The generic record rules, and `extra_body` must be an object.
template <>
struct Codec<model::ModelSettings> {
  static void write(Writer& w, const model::ModelSettings& value);
  static Decoded<model::ModelSettings> read(const Json& json);
};

}  // namespace quorvantis::base

QUORVANTIS_DECLARE_RECORD(quorvantis::model::OpenAiPromptCacheOptions);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ThinkingSettings);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ProviderReplaySettings);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::OpenAiChatSettings);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::OpenAiResponsesSettings);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::AnthropicSettings);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::GoogleSettings);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::BedrockSettings);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::CodexSettings);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::GatewaySettings);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ProviderSettings);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ToolChoiceTools);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ToolChoiceToolOrOutput);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ToolChoiceTool);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ToolChoiceVariant);
