#include "quorvantis/providers/openai_responses/response.hpp"

#include <algorithm>
#include <array>

#include "quorvantis/providers/json_access.hpp"
#include "quorvantis/providers/openai_common.hpp"
#include "quorvantis/providers/usage.hpp"

namespace quorvantis::providers::openai_responses {

namespace {

constexpr std::array<std::string_view, 9> kOpaqueItemTypes = {
    "mcp_call",         "mcp_list_tools",        "mcp_approval_request",    "web_search_call", "tool_search_call",
    "custom_tool_call", "code_interpreter_call", "custom_tool_call_output", "compaction",
};

void push_message(const base::Json& item, std::vector<model::ModelResponsePart>& parts) {
  const auto provider = provider_part_from_item(item);
  const auto* content = json_member(item, "content");
  if (content == nullptr || !content->is_array()) return;
  for (const auto& element : *content) {
    const auto* type = json_string(element, "type");
    if (type == nullptr) continue;
    if (*type == "output_text") {
      const auto* text = json_string(element, "text");
      if (text == nullptr) continue;
      auto part_provider = provider;
      copy_member(part_provider.details, element, "annotations");
      copy_member(part_provider.details, element, "logprobs");
      copy_member(part_provider.details, item, "phase");
      parts.push_back(model::ProviderTextPart{*text, std::move(part_provider)});
    } else if (*type == "refusal") {
      if (const auto* refusal = json_string(element, "refusal")) parts.push_back(model::ProviderTextPart{*refusal, provider});
    }
  }
}

void push_refusal(const base::Json& item, std::vector<model::ModelResponsePart>& parts) {
  const auto* value = json_member(item, "refusal");
  if (value == nullptr) value = json_member(item, "content");
  if (value != nullptr && value->is_string()) {
    parts.push_back(model::ProviderTextPart{value->get<std::string>(), provider_part_from_item(item)});
  }
}

void push_reasoning(const base::Json& item, std::vector<model::ModelResponsePart>& parts) {
  model::ProviderThinkingPart part;
  part.text = reasoning_summary_text(item);
  part.signature = json_string_copy(item, "encrypted_content");
  part.provider = provider_part_from_item(item);
  copy_member(part.provider.details, item, "encrypted_content");
  if (auto raw = element_texts(item, "content"); !raw.empty()) part.provider.details["raw_content"] = std::move(raw);
  if (part.text.empty() && !part.signature && part.provider.details.empty()) return;
  parts.push_back(std::move(part));
}

void push_function_call(const base::Json& item, std::vector<model::ModelResponsePart>& parts) {
  model::ProviderToolCallPart part;
  const auto* id = json_member(item, "call_id");
  if (id == nullptr) id = json_member(item, "id");
  if (id != nullptr && id->is_string()) part.call.id = id->get<std::string>();
  if (const auto* name = json_string(item, "name")) part.call.name = *name;
  const auto* arguments = json_member(item, "arguments");
  part.call.arguments = model::ToolArguments::from_provider_value(arguments ? *arguments : base::Json());
  part.provider = provider_part_from_item(item);
  copy_member(part.provider.details, item, "namespace");
  copy_member(part.provider.details, item, "status");
  parts.push_back(std::move(part));
}

void push_generated_file(const base::Json& item, std::vector<model::ModelResponsePart>& parts) {
  push_native_tool_call(item, parts);
  if (const auto* result = json_string(item, "result")) {
    const auto* media_type = json_string(item, "media_type");
    parts.push_back(model::FilePart{*result, media_type ? *media_type : "application/octet-stream"});
  }
}

}  // namespace

model::ProviderPartInfo provider_part_from_item(const base::Json& item) {
  model::ProviderPartInfo provider;
  provider.provider_name = "openai";
  if (const auto* id = json_string(item, "id"); id && !id->empty()) provider.id = *id;
  return provider;
}

std::vector<std::string> element_texts(const base::Json& item, std::string_view key) {
  std::vector<std::string> texts;
  const auto* elements = json_member(item, key);
  if (elements == nullptr || !elements->is_array()) return texts;
  for (const auto& element : *elements) {
    if (const auto* text = json_string(element, "text")) texts.push_back(*text);
  }
  return texts;
}

std::string reasoning_summary_text(const base::Json& item) {
  std::string joined;
  bool first = true;
  for (const auto& text : element_texts(item, "summary")) {
    if (!first) joined += '\n';
    joined += text;
    first = false;
  }
  return joined;
}

void push_native_tool_call(const base::Json& item, std::vector<model::ModelResponsePart>& parts) {
  const auto* type = json_string(item, "type");
  parts.push_back(model::ProviderOpaquePart{type ? *type : std::string(), item, provider_part_from_item(item)});
}

std::expected<model::ModelResponse, model::ModelError> parse_response(const base::Json& body) {
  model::ModelResponse response;
  if (const auto* output = json_member(body, "output"); output && output->is_array()) {
    for (const auto& item : *output) {
      const auto* type = json_string(item, "type");
      if (type == nullptr) continue;
      if (*type == "message") {
        push_message(item, response.parts.mutate());
      } else if (*type == "refusal") {
        push_refusal(item, response.parts.mutate());
      } else if (*type == "reasoning") {
        push_reasoning(item, response.parts.mutate());
      } else if (*type == "function_call") {
        push_function_call(item, response.parts.mutate());
      } else if (*type == "image_generation_call" || *type == "file_search_call") {
        push_generated_file(item, response.parts.mutate());
      } else if (std::ranges::find(kOpaqueItemTypes, *type) != kOpaqueItemTypes.end()) {
        push_native_tool_call(item, response.parts.mutate());
      }
    }
  }
  response.usage = usage::usage_from_openai(body);
  response.model_name = json_string_copy(body, "model");
  model::ProviderInfo provider;
  provider.name = "openai";
  provider.response_id = json_string_copy(body, "id");
  copy_member(provider.details, body, "status");
  copy_member(provider.details, body, "status", "finish_reason");
  copy_member(provider.details, body, "incomplete_details");
  copy_member(provider.details, body, "service_tier");
  copy_member(provider.details, body, "usage");
  if (const auto* conversation = json_member(body, "conversation")) {
    if (conversation->is_string()) {
      provider.details["conversation_id"] = *conversation;
    } else if (const auto* id = json_string(*conversation, "id")) {
      provider.details["conversation_id"] = *id;
    }
  }
  response.provider = std::move(provider);
  if (const auto* status = json_string(body, "status")) response.finish_reason = openai_common::finish_reason_openai(*status);
  return response;
}

}  // namespace quorvantis::providers::openai_responses
