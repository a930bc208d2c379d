#include "quorvantis/providers/bedrock.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <variant>

#include "quorvantis/base/base64.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/model/media.hpp"
#include "quorvantis/providers/content.hpp"
#include "quorvantis/providers/json_access.hpp"
#include "quorvantis/providers/schema.hpp"
#include "quorvantis/providers/usage.hpp"

namespace quorvantis::providers {

namespace {

using model::ModelError;

constexpr std::string_view kCacheInstructions = "bedrock_cache_instructions";
constexpr std::string_view kCacheToolDefinitions = "bedrock_cache_tool_definitions";
// Recognised and kept out of the additional fields; it places no cache point: the Converse
// message list is left without a marker.
constexpr std::string_view kCacheMessages = "bedrock_cache_messages";

// A point asked for by a cache option: the TTL ("5m" or "1h") or none for true.
std::optional<std::optional<std::string>> cache_option(const std::optional<model::ModelSettings>& settings,
                                                       std::string_view option) {
  if (!settings || !settings->provider_options) return std::nullopt;
  const auto* value = json_member(*settings->provider_options, option);
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean() && value->get<bool>()) return std::optional<std::string>();
  if (value->is_string() && (*value == "5m" || *value == "1h")) return std::optional<std::string>(value->get<std::string>());
  return std::nullopt;
}

base::Json text_block(std::string text) { return {{"text", std::move(text)}}; }

base::Json media_block(const std::string& media_type, std::string bytes) {
  const char* kind = media_type.starts_with("image/") ? "image" : "document";
  return {{kind, {{"format", bedrock::bedrock_format(media_type)}, {"source", {{"bytes", std::move(bytes)}}}}}};
}

ModelError url_content(std::string_view kind) {
  return ModelError::message_mapping(std::string(bedrock::kUrlContentPrefix) + std::string(kind));
}

std::expected<std::vector<base::Json>, ModelError> request_blocks(const model::ModelRequest& request) {
  std::vector<base::Json> blocks;
  for (const auto& part : request.parts) {
    if (const auto* prompt = std::get_if<model::UserPromptPart>(&part)) {
      auto content = content::bedrock_content_from_content(prompt->content);
      if (!content) return base::forward_error(std::move(content));
      std::ranges::move(*content, std::back_inserter(blocks));
    } else if (const auto* result = std::get_if<model::ToolReturnPart>(&part)) {
      blocks.push_back({{"toolResult",
                         {{"toolUseId", result->tool_call_id},
                          {"content", base::Json::array({{{"json", result->content}}})},
                          {"status", result->is_error ? "error" : "success"}}}});
    } else if (const auto* retry = std::get_if<model::RetryPromptPart>(&part)) {
      blocks.push_back(text_block(retry->text));
    }
  }
  return blocks;
}

void push_foreign_thinking(const std::string& text, std::vector<base::Json>& blocks) {
  if (!text.empty()) blocks.push_back(text_block(content::think_tagged(text)));
}

std::vector<base::Json> response_blocks(const model::ModelResponse& response) {
  std::vector<base::Json> blocks;
  for (const auto& part : response.parts) {
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, model::TextPart> || std::is_same_v<P, model::ProviderTextPart>) {
            blocks.push_back(text_block(p.text));
          } else if constexpr (std::is_same_v<P, model::ThinkingPart>) {
            push_foreign_thinking(p.text, blocks);
          } else if constexpr (std::is_same_v<P, model::ProviderThinkingPart>) {
            if (p.provider.provider_name == "bedrock") {
              base::Json reasoning = {{"text", p.text}};
              if (p.signature) reasoning["signature"] = *p.signature;
              blocks.push_back({{"reasoningContent", {{"reasoningText", std::move(reasoning)}}}});
            } else {
              push_foreign_thinking(p.text, blocks);
            }
          } else if constexpr (std::is_same_v<P, model::ToolCallPart> || std::is_same_v<P, model::ProviderToolCallPart>) {
            const auto& call = *model::tool_call_of(part);
            blocks.push_back(
                {{"toolUse", {{"toolUseId", call.id}, {"name", call.name}, {"input", call.arguments.replay_value()}}}});
          } else if constexpr (std::is_same_v<P, model::ProviderOpaquePart>) {
            if (p.provider.provider_name == "bedrock" && p.item_type == "reasoningContent" &&
                json_member(p.payload, "reasoningContent") != nullptr) {
              blocks.push_back(p.payload);
            }
          }
        },
        part);
  }
  return blocks;
}

base::Json tool_choice(const model::ToolChoice& choice) {
  return std::visit(
      [](const auto& c) -> base::Json {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, model::ToolChoiceRequired> || std::is_same_v<C, model::ToolChoiceTools>) {
          return {{"any", base::Json::object()}};
        }
        if constexpr (std::is_same_v<C, model::ToolChoiceTool>) return {{"tool", {{"name", c.name}}}};
        return {{"auto", base::Json::object()}};
      },
      choice.variant());
}

std::optional<model::FinishReason> bedrock_finish_reason(const base::Json& body) {
  const auto* reason = json_string(body, "stopReason");
  if (reason == nullptr) return std::nullopt;
  if (*reason == "end_turn") return model::FinishReason::stop;
  if (*reason == "tool_use") return model::FinishReason::tool_calls;
  if (*reason == "max_tokens") return model::FinishReason::length;
  if (*reason == "content_filtered" || *reason == "guardrail_intervened") return model::FinishReason::content_filter;
  return model::FinishReason::unknown;
}

model::ProviderPartInfo bedrock_part() {
  model::ProviderPartInfo provider;
  provider.provider_name = "bedrock";
  return provider;
}

// The inference settings, the additional request fields (provider options, the Anthropic
// passthrough, the Bedrock block's own), the Bedrock settings and the service tier.
void apply_settings(base::Json& body, std::string_view model_name, const model::ModelSettings& s,
                    const model::BedrockSettings* block) {

  auto inference = base::Json::object();
  if (s.max_tokens) inference["maxTokens"] = *s.max_tokens;
  if (s.temperature) inference["temperature"] = finite_or_null(*s.temperature);
  if (s.top_p) inference["topP"] = finite_or_null(*s.top_p);
  if (!s.stop_sequences.empty()) inference["stopSequences"] = s.stop_sequences;
  if (!inference.empty()) body["inferenceConfig"] = std::move(inference);

  base::JsonObject fields;
  if (s.provider_options) bedrock::append_bedrock_typed_fields(fields, *s.provider_options);
  if (bedrock::bedrock_uses_anthropic_passthrough(model_name)) {
    if (s.top_k) fields["top_k"] = *s.top_k;
    if (s.thinking) {
      base::Json thinking = {{"type", s.thinking->mode.value_or("enabled")}};
      if (s.thinking->budget_tokens) thinking["budget_tokens"] = *s.thinking->budget_tokens;
      fields["thinking"] = std::move(thinking);
    }
  }
  if (block != nullptr) {
    if (block->additional_model_request_fields && block->additional_model_request_fields->is_object()) {
      for (const auto& [key, value] : block->additional_model_request_fields->items()) fields[key] = value;
    }
    if (block->guardrail_config) body["guardrailConfig"] = *block->guardrail_config;
    if (block->performance_config) body["performanceConfig"] = *block->performance_config;
    if (block->request_metadata) body["requestMetadata"] = *block->request_metadata;
    if (!block->additional_model_response_field_paths.empty()) {
      body["additionalModelResponseFieldPaths"] = block->additional_model_response_field_paths;
    }
    if (block->prompt_variables) body["promptVariables"] = *block->prompt_variables;
  }
  if (s.service_tier && *s.service_tier != model::ServiceTier::auto_) {
    body["serviceTier"] = {{"type", std::string(base::enum_name(*s.service_tier))}};
  }
  if (!fields.empty()) body["additionalModelRequestFields"] = std::move(fields);
  if (const auto* paths = json_member(s.extra_body, "additionalModelResponseFieldPaths")) {
    body["additionalModelResponseFieldPaths"] = *paths;
  }
}

}  // namespace

namespace bedrock {

base::Json bedrock_cache_point(const std::optional<std::string>& ttl) {
  base::Json point = {{"type", "default"}};
  if (ttl) point["ttl"] = *ttl;
  return {{"cachePoint", std::move(point)}};
}

bool bedrock_uses_anthropic_passthrough(std::string_view model_name) {
  std::string lower(model_name);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("anthropic") != std::string::npos || lower.find("claude") != std::string::npos;
}

void append_bedrock_typed_fields(base::JsonObject& fields, const base::Json& provider_options) {
  if (!provider_options.is_object()) return;
  for (const auto& [key, value] : provider_options.items()) {
    if (key == kCacheInstructions || key == kCacheMessages || key == kCacheToolDefinitions) continue;
    fields[key] = value;
  }
}

base::Json bedrock_system_value(const SystemInstructionPart& part) { return text_block(part.text); }

std::string bedrock_format(std::string_view media_type) {
  if (media_type.starts_with("image/")) return std::string(media_type.substr(6));
  if (media_type.size() >= 12 && media_type.starts_with("application/")) return std::string(media_type.substr(12));
  return std::string(media_type);
}

}  // namespace bedrock

namespace content {

std::expected<std::vector<base::Json>, ModelError> bedrock_content_from_content(
    const std::vector<model::ContentPart>& parts) {
  std::vector<base::Json> blocks;
  for (const auto& part : parts) {
    std::optional<ModelError> error;
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          // "bytes" carries base64 content only: a URL there is refused by the provider or
          // decoded as garbage, so URL content fails here instead.
          if constexpr (std::is_same_v<P, model::TextContent>) {
            blocks.push_back(text_block(p.text));
          } else if constexpr (std::is_same_v<P, model::ImageUrl> || std::is_same_v<P, model::FileUrl> ||
                               std::is_same_v<P, model::ResourceRef>) {
            error = url_content(P::kKind);
          } else if constexpr (std::is_same_v<P, model::BinaryContent>) {
            blocks.push_back(media_block(p.media_type, base::base64_encode(p.data)));
          } else if constexpr (std::is_same_v<P, model::DataUrl>) {
            auto parsed = model::parse_data_url(p.data_url);
            if (!parsed) {
              error = ModelError::message_mapping(std::string(bedrock::kInvalidDataUrlPrefix) + parsed.error());
            } else {
              blocks.push_back(media_block(parsed->media_type, base::base64_encode(parsed->bytes)));
            }
          }
        },
        part);
    if (error) return std::unexpected(std::move(*error));
  }
  return blocks;
}

}  // namespace content

std::expected<base::Json, ModelError> BedrockConverseAdapter::build_request(
    std::string_view model_name, const std::vector<model::ModelMessage>& messages,
    const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools) {
  const auto split = system::collect_system_parts_and_non_system(messages);
  auto entries = base::Json::array();
  for (const auto* message : split.conversation) {
    if (const auto* request = std::get_if<model::ModelRequest>(message)) {
      auto blocks = request_blocks(*request);
      if (!blocks) return base::forward_error(std::move(blocks));
      if (!blocks->empty()) entries.push_back({{"role", "user"}, {"content", std::move(*blocks)}});
    } else {
      auto blocks = response_blocks(std::get<model::ModelResponse>(*message));
      if (!blocks.empty()) entries.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
    }
  }

  const model::BedrockSettings* block =
      settings && settings->provider_settings.bedrock ? &*settings->provider_settings.bedrock : nullptr;
  base::Json body = base::Json::object();
  body["modelId"] = block && block->inference_profile ? *block->inference_profile : std::string(model_name);
  body["messages"] = std::move(entries);
  if (!split.system.empty()) {
    auto system = base::Json::array();
    for (const auto& part : split.system) system.push_back(bedrock::bedrock_system_value(part));
    if (const auto ttl = cache_option(settings, kCacheInstructions)) {
      const auto dynamic = std::ranges::find_if(split.system, &SystemInstructionPart::dynamic);
      const auto k = static_cast<std::size_t>(dynamic - split.system.begin());
      if (k > 0) system.insert(system.begin() + static_cast<std::ptrdiff_t>(k), bedrock::bedrock_cache_point(*ttl));
    }
    body["system"] = std::move(system);
  }
  if (settings) apply_settings(body, model_name, *settings, block);
  const auto* choice = settings && settings->tool_choice ? &*settings->tool_choice : nullptr;
  const bool none = choice && std::holds_alternative<model::ToolChoiceNone>(choice->variant());
  if (!tools.empty() && !none) {
    auto defs = base::Json::array();
    for (const auto& tool : tools) {
      base::Json spec = {{"name", tool.name}};
      insert_nonempty_description(spec, tool.description);
      spec["inputSchema"] = {{"json", provider_tool_schema_without_meta(tool.parameters)}};
      defs.push_back({{"toolSpec", std::move(spec)}});
    }
    if (const auto ttl = cache_option(settings, kCacheToolDefinitions)) defs.push_back(bedrock::bedrock_cache_point(*ttl));
    base::Json config = {{"tools", std::move(defs)}};
    if (choice != nullptr) config["toolChoice"] = tool_choice(*choice);
    body["toolConfig"] = std::move(config);
  }
  return body;
}

std::expected<model::ModelResponse, ModelError> BedrockConverseAdapter::parse_response(const base::Json& body) {
  model::ModelResponse response;
  const base::Json* content = nullptr;
  if (const auto* output = json_member(body, "output")) {
    if (const auto* message = json_member(*output, "message")) content = json_member(*message, "content");
  }
  if (content != nullptr && content->is_array()) {
    for (const auto& block : *content) {
      if (const auto* text = json_string(block, "text")) response.parts.push_back(model::TextPart{*text});
      if (const auto* reasoning = json_member(block, "reasoningContent")) {
        const auto* reasoning_text = json_member(*reasoning, "reasoningText");
        const auto* text = reasoning_text ? json_string(*reasoning_text, "text") : nullptr;
        const auto* signature = reasoning_text ? json_string(*reasoning_text, "signature") : nullptr;
        if (text != nullptr || signature != nullptr) {
          model::ProviderThinkingPart part;
          if (text != nullptr) part.text = *text;
          if (signature != nullptr) part.signature = *signature;
          part.provider = bedrock_part();
          response.parts.push_back(std::move(part));
        } else {
          response.parts.push_back(model::ProviderOpaquePart{"reasoningContent", block, bedrock_part()});
        }
      }
      if (const auto* use = json_member(block, "toolUse")) {
        model::ToolCallPart call;
        if (const auto* id = json_string(*use, "toolUseId")) call.id = *id;
        if (const auto* name = json_string(*use, "name")) call.name = *name;
        const auto* input = json_member(*use, "input");
        call.arguments = model::ToolArguments::parsed(input ? *input : base::Json());
        response.parts.push_back(std::move(call));
      }
    }
  }
  response.usage = usage::usage_from_named_with_options(body, "inputTokens", "outputTokens", true, {});
  model::ProviderInfo provider;
  provider.name = "bedrock";
  if (const auto* metadata = json_member(body, "ResponseMetadata")) provider.response_id = json_string_copy(*metadata, "RequestId");
  response.provider = std::move(provider);
  response.finish_reason = bedrock_finish_reason(body);
  copy_member(response.metadata.mutate(), body, "additionalModelResponseFields", "additional_model_response_fields");
  if (json_member(body, "metrics") != nullptr) {
    copy_member(response.metadata.mutate(), body, "metrics");
    copy_member(response.metadata.mutate(), body, "ResponseMetadata", "response_metadata");
  }
  return response;
}

}  // namespace quorvantis::providers
