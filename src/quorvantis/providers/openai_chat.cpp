#include "quorvantis/providers/openai_chat.hpp"

#include <variant>

#include "quorvantis/base/writer.hpp"
#include "quorvantis/providers/content.hpp"
#include "quorvantis/providers/json_access.hpp"
#include "quorvantis/providers/openai_common.hpp"
#include "quorvantis/providers/schema.hpp"
#include "quorvantis/providers/settings.hpp"
#include "quorvantis/providers/system.hpp"
#include "quorvantis/providers/usage.hpp"

namespace quorvantis::providers {

namespace {

using model::ModelError;

base::Json assistant_message(const model::ModelResponse& response) {
  std::string text;
  auto calls = base::Json::array();
  for (const auto& part : response.parts) {
    if (const auto* part_text = model::text_of(part)) {
      text += *part_text;
    } else if (const auto* thinking = std::get_if<model::ThinkingPart>(&part)) {
      if (!thinking->text.empty()) text += content::think_tagged(thinking->text);
    } else if (const auto* provider_thinking = std::get_if<model::ProviderThinkingPart>(&part)) {
      if (!provider_thinking->text.empty()) text += content::think_tagged(provider_thinking->text);
    } else if (const auto* call = model::tool_call_of(part)) {
      calls.push_back({{"id", call->id},
                       {"type", "function"},
                       {"function", {{"name", call->name}, {"arguments", call->arguments.wire_json_string()}}}});
    }
  }
  base::Json message = {{"role", "assistant"}, {"content", std::move(text)}};
  if (!calls.empty()) message["tool_calls"] = std::move(calls);
  return message;
}

// A tool return's content kept apart from its message, by the message's place in the list.
using DeferredContents = std::vector<std::pair<std::size_t, base::SharedJson>>;

std::optional<ModelError> push_request_messages(const model::ModelRequest& request, bool gpt_5_6, base::Json& out,
                                                DeferredContents* contents) {
  for (const auto& part : request.parts) {
    if (const auto* prompt = std::get_if<model::UserPromptPart>(&part)) {
      auto content = content::openai_chat_content_with_cache_points(prompt->content, gpt_5_6);
      if (!content) return std::move(content.error());
      out.push_back({{"role", "user"}, {"content", std::move(*content)}});
    } else if (const auto* result = std::get_if<model::ToolReturnPart>(&part)) {
      if (contents != nullptr) {
        contents->emplace_back(out.size(), result->content);
        out.push_back({{"role", "tool"}, {"tool_call_id", result->tool_call_id}});
      } else {
        out.push_back({{"role", "tool"}, {"tool_call_id", result->tool_call_id}, {"content", result->content.text()}});
      }
    } else if (const auto* retry = std::get_if<model::RetryPromptPart>(&part)) {
      out.push_back({{"role", "user"}, {"content", retry->text}});
    }
  }
  return std::nullopt;
}

base::Json chat_tool_descriptor(const model::ToolDefinition& tool) {
  base::Json function = {{"name", tool.name}};
  insert_nonempty_description(function, tool.description);
  function["parameters"] = provider_tool_schema_without_meta(tool.parameters);
  if (tool.strict) function["strict"] = *tool.strict;
  return {{"type", "function"}, {"function", std::move(function)}};
}

}  // namespace

std::expected<base::Json, ModelError> OpenAiChatAdapter::build_request_with_options(
    std::string_view model_name, const std::vector<model::ModelMessage>& messages,
    const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
    std::uint8_t token_field) {
  return build_body(model_name, messages, settings, tools, token_field, nullptr);
}

std::expected<base::Json, ModelError> OpenAiChatAdapter::build_request_parts_with_options(
    std::string_view model_name, const std::vector<model::ModelMessage>& messages,
    const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
    std::uint8_t token_field, std::vector<DeferredMember>& deferred) {
  return build_body(model_name, messages, settings, tools, token_field, &deferred);
}

std::expected<base::Json, ModelError> OpenAiChatAdapter::build_body(
    std::string_view model_name, const std::vector<model::ModelMessage>& messages,
    const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
    std::uint8_t token_field, std::vector<DeferredMember>* deferred) {
  const bool gpt_5_6 = openai_common::is_gpt_5_6_family(model_name);
  auto split = system::collect_system_parts_and_non_system(messages);
  auto out = base::Json::array();
  for (auto& part : split.system) out.push_back({{"role", "system"}, {"content", std::move(part.text)}});
  DeferredContents contents;
  for (const auto* message : split.conversation) {
    if (const auto* request = std::get_if<model::ModelRequest>(message)) {
      if (auto error = push_request_messages(*request, gpt_5_6, out, deferred != nullptr ? &contents : nullptr)) {
        return std::unexpected(std::move(*error));
      }
    } else {
      out.push_back(assistant_message(std::get<model::ModelResponse>(*message)));
    }
  }

  base::Json body = base::Json::object();
  body["model"] = std::string(model_name);
  if (deferred != nullptr) {
    DeferredMember member{"messages", {}};
    auto& values = out.get_ref<base::Json::array_t&>();
    member.elements.reserve(values.size());
    for (auto& value : values) member.elements.push_back({std::move(value), {}});
    for (auto& [at, content] : contents) member.elements[at].texts.emplace_back("content", std::move(content));
    deferred->push_back(std::move(member));
  } else {
    body["messages"] = std::move(out);
  }
  settings::apply_common_settings_with_options(body, settings, token_field, true, true);
  if (settings && settings->provider_settings.openai_chat) {
    const auto& chat = *settings->provider_settings.openai_chat;
    if (chat.user) body["user"] = *chat.user;
    if (chat.store) body["store"] = *chat.store;
    if (chat.logprobs) body["logprobs"] = *chat.logprobs;
    if (chat.top_logprobs) body["top_logprobs"] = *chat.top_logprobs;
    if (chat.prediction) body["prediction"] = *chat.prediction;
    if (chat.prompt_cache_key) body["prompt_cache_key"] = *chat.prompt_cache_key;
    if (auto error = openai_common::apply_prompt_cache_settings(body, chat.prompt_cache_retention,
                                                                chat.prompt_cache_options, model_name, gpt_5_6)) {
      return std::unexpected(std::move(*error));
    }
  }
  if (settings && settings->tool_choice) body["tool_choice"] = openai_common::openai_chat_tool_choice(*settings->tool_choice);
  if (!tools.empty()) {
    auto defs = base::Json::array();
    for (const auto& tool : tools) defs.push_back(chat_tool_descriptor(tool));
    body["tools"] = std::move(defs);
  }
  return body;
}

std::expected<model::ModelResponse, ModelError> OpenAiChatAdapter::parse_response(const base::Json& body) {
  const auto* choices = json_member(body, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) {
    return std::unexpected(ModelError::response_parsing("missing choices[0]"));
  }
  const auto& choice = choices->front();
  const auto* message = json_member(choice, "message");
  if (message == nullptr) return std::unexpected(ModelError::response_parsing("missing message"));

  model::ModelResponse response;
  if (const auto* text = json_string(*message, "content"); text && !text->empty()) {
    response.parts.push_back(model::TextPart{*text});
  }
  if (const auto* refusal = json_string(*message, "refusal"); refusal && !refusal->empty()) {
    response.parts.push_back(model::TextPart{*refusal});
  }
  if (const auto* calls = json_member(*message, "tool_calls"); calls && calls->is_array()) {
    for (const auto& call : *calls) {
      model::ToolCallPart part;
      if (const auto* id = json_string(call, "id")) part.id = *id;
      const base::Json* arguments = nullptr;
      if (const auto* function = json_member(call, "function")) {
        if (const auto* name = json_string(*function, "name")) part.name = *name;
        arguments = json_member(*function, "arguments");
      }
      part.arguments = model::ToolArguments::from_provider_value(arguments ? *arguments : base::Json());
      response.parts.push_back(std::move(part));
    }
  }
  response.usage = usage::usage_from_openai(body);
  response.model_name = json_string_copy(body, "model");
  response.provider = model::ProviderInfo{"openai", json_string_copy(body, "id"), {}};
  if (const auto* reason = json_string(choice, "finish_reason")) {
    response.finish_reason = openai_common::finish_reason_openai(*reason);
  }
  return response;
}

}  // namespace quorvantis::providers
