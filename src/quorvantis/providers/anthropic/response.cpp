#include "quorvantis/providers/anthropic/response.hpp"

#include "quorvantis/providers/json_access.hpp"
#include "quorvantis/providers/usage.hpp"

namespace quorvantis::providers::anthropic {

namespace {

model::ProviderPartInfo anthropic_part(const base::Json& block) {
  model::ProviderPartInfo provider;
  provider.provider_name = "anthropic";
  if (const auto* id = json_string(block, "id")) provider = std::move(provider).with_id(*id);
  return provider;
}

std::optional<model::FinishReason> finish_reason(const base::Json& body) {
  const auto* reason = json_string(body, "stop_reason");
  if (reason == nullptr) return std::nullopt;
  if (*reason == "end_turn") return model::FinishReason::stop;
  if (*reason == "max_tokens") return model::FinishReason::length;
  if (*reason == "tool_use") return model::FinishReason::tool_calls;
  return model::FinishReason::unknown;
}

}  // namespace

model::ModelResponse parse_response(const base::Json& body) {
  model::ModelResponse response;
  if (const auto* content = json_member(body, "content"); content && content->is_array()) {
    for (const auto& block : *content) {
      const auto* type = json_string(block, "type");
      if (type == nullptr) continue;
      if (*type == "text") {
        if (const auto* text = json_string(block, "text")) response.parts.push_back(model::TextPart{*text});
      } else if (*type == "thinking") {
        model::ProviderThinkingPart part;
        if (const auto* thinking = json_string(block, "thinking")) part.text = *thinking;
        part.signature = json_string_copy(block, "signature");
        part.provider = anthropic_part(block);
        response.parts.push_back(std::move(part));
      } else if (*type == "redacted_thinking") {
        response.parts.push_back(model::ProviderOpaquePart{"redacted_thinking", block, anthropic_part(block)});
      } else if (*type == "tool_use") {
        model::ToolCallPart call;
        if (const auto* id = json_string(block, "id")) call.id = *id;
        if (const auto* name = json_string(block, "name")) call.name = *name;
        const auto* input = json_member(block, "input");
        call.arguments = model::ToolArguments::parsed(input ? *input : base::Json());
        response.parts.push_back(std::move(call));
      }
    }
  }
  response.usage = usage::usage_from_named_with_options(body, "input_tokens", "output_tokens", true, {});
  response.model_name = json_string_copy(body, "model");
  response.provider = model::ProviderInfo{"anthropic", json_string_copy(body, "id"), {}};
  response.finish_reason = finish_reason(body);
  return response;
}

}  // namespace quorvantis::providers::anthropic
