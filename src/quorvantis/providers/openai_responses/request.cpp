#include "quorvantis/providers/openai_responses/request.hpp"

#include <algorithm>
#include <variant>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/model/instructions.hpp"
#include "quorvantis/providers/content.hpp"
#include "quorvantis/providers/json_access.hpp"
#include "quorvantis/providers/openai_common.hpp"
#include "quorvantis/providers/openai_responses/replay_items.hpp"
#include "quorvantis/providers/openai_responses/server_state.hpp"
#include "quorvantis/providers/openai_responses/tools.hpp"
#include "quorvantis/providers/settings.hpp"
#include "quorvantis/providers/system.hpp"

namespace quorvantis::providers::openai_responses {

namespace {

using model::ModelError;

base::Json image_element(std::string url) { return {{"type", "input_image"}, {"image_url", std::move(url)}}; }

base::Json file_element(std::string url, const std::string& media_type) {
  return {{"type", "input_file"}, {"file_url", std::move(url)}, {"media_type", media_type}};
}

base::Json media_element(std::string url, const std::string& media_type) {
  return content::is_image_media_type(media_type) ? image_element(std::move(url)) : file_element(std::move(url), media_type);
}

std::expected<base::Json, ModelError> user_content(const std::vector<model::ContentPart>& content, bool gpt_5_6) {
  auto elements = base::Json::array();
  for (const auto& part : content) {
    std::optional<ModelError> error;
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, model::CachePoint>) {
            error = openai_common::apply_cache_point(elements, p, gpt_5_6);
          } else if constexpr (std::is_same_v<P, model::TextContent>) {
            elements.push_back(json_object_of("type", "input_text", "text", p.text));
          } else if constexpr (std::is_same_v<P, model::ImageUrl>) {
            elements.push_back(image_element(p.url));
          } else if constexpr (std::is_same_v<P, model::FileUrl>) {
            elements.push_back(file_element(p.url, p.media_type));
          } else if constexpr (std::is_same_v<P, model::BinaryContent>) {
            elements.push_back(media_element(content::binary_data_url(p), p.media_type));
          } else if constexpr (std::is_same_v<P, model::DataUrl>) {
            elements.push_back(media_element(p.data_url, p.media_type));
          } else if constexpr (std::is_same_v<P, model::ResourceRef>) {
            elements.push_back(media_element(p.uri, p.media_type));
          }
        },
        part);
    if (error) return std::unexpected(std::move(*error));
  }
  return elements;
}

// A tool return's output kept apart from its item, by the item's place in the list.
using DeferredOutputs = std::vector<std::pair<std::size_t, base::SharedJson>>;

std::optional<ModelError> push_request_items(const model::ModelRequest& request, bool gpt_5_6, ReplayItemList& items,
                                             DeferredOutputs* outputs) {
  for (const auto& part : request.parts) {
    if (const auto* prompt = std::get_if<model::UserPromptPart>(&part)) {
      auto content = user_content(prompt->content, gpt_5_6);
      if (!content) return std::move(content.error());
      items.push(json_object_of("role", "user", "content", std::move(*content)));
    } else if (const auto* result = std::get_if<model::ToolReturnPart>(&part)) {
      if (outputs != nullptr) {
        outputs->emplace_back(items.size(), result->content);
        items.push(json_object_of("type", "function_call_output", "call_id", result->tool_call_id));
        continue;
      }
      items.push(json_object_of("type", "function_call_output", "call_id", result->tool_call_id, "output",
                                result->content.text()));
    } else if (const auto* retry = std::get_if<model::RetryPromptPart>(&part)) {
      items.push(json_object_of("role", "user", "content",
                                json_array_of(json_object_of("type", "input_text", "text", retry->text))));
    }
  }
  return std::nullopt;
}

std::string join_instructions(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& text : texts) {
    if (!joined.empty()) joined += "\n\n";
    joined += text;
  }
  return joined;
}

}  // namespace

std::vector<std::string> collect_openai_instructions(const std::vector<model::ModelMessage>& messages) {
  std::vector<std::string> texts;
  for (auto& part : system::collect_system_parts_and_non_system(messages).system) {
    if (model::instructions::is_blank(part.text) || std::ranges::find(texts, part.text) != texts.end()) continue;
    texts.push_back(std::move(part.text));
  }
  return texts;
}

void ensure_include(base::Json& body, std::string_view value) {
  auto& include = body["include"];
  if (include.is_null()) include = base::Json::array();
  if (!include.is_array()) return;
  const bool present = std::ranges::any_of(
      include, [&](const base::Json& entry) { return entry.is_string() && entry.get_ref<const std::string&>() == value; });
  if (!present) include.push_back(std::string(value));
}

namespace {

// The body, and, for a body written as text, its input items still apart from it: "input" is then
// in the body only when the provider options gave it. Given `deferred` (JSON form), the items go
// there as the deferred "input" member, the tool outputs as the texts of their contents.
std::expected<base::Json, ModelError> assemble_body(
    std::string_view model_name, const std::vector<model::ModelMessage>& messages,
    const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
    const std::vector<model::NativeToolDefinition>& native_tools, std::uint8_t token_field, ReplayItemList& items,
    std::vector<DeferredMember>* deferred = nullptr) {
  const bool gpt_5_6 = openai_common::is_gpt_5_6_family(model_name);
  const auto replay = OpenAiReplayOptions::from_settings(settings);
  const auto instructions = collect_openai_instructions(messages);
  auto state = server_state::resolve_server_side_state(messages, replay);
  if (!state) return base::forward_error(std::move(state));

  std::size_t parts = 0;  // at most one item per part
  for (const auto* message : state->messages) {
    parts += std::visit([](const auto& m) { return m.parts.size(); }, *message);
  }
  items.reserve(parts);
  DeferredOutputs outputs;
  for (const auto* message : state->messages) {
    if (const auto* request = std::get_if<model::ModelRequest>(message)) {
      if (auto error = push_request_items(*request, gpt_5_6, items, deferred != nullptr ? &outputs : nullptr)) {
        return std::unexpected(std::move(*error));
      }
    } else {
      push_response_replay_items(std::get<model::ModelResponse>(*message), replay, items);
    }
  }
  if (items.empty() && !state->previous_response_id && !state->conversation_id) {
    items.push({{"role", "user"}, {"content", ""}});
  }

  base::Json body = base::Json::object();
  body["model"] = std::string(model_name);
  if (deferred != nullptr) {
    DeferredMember input{"input", {}};
    auto values = std::move(items).take();
    input.elements.reserve(values.size());
    for (auto& value : values) input.elements.push_back({std::move(value), {}});
    for (auto& [at, content] : outputs) input.elements[at].texts.emplace_back("output", std::move(content));
    deferred->push_back(std::move(input));
  } else if (!items.as_text()) {
    body["input"] = std::move(items).take();
  }
  if (!instructions.empty()) body["instructions"] = join_instructions(instructions);
  // Responses takes neither a seed nor stop sequences: a body with "stop" is refused.
  settings::apply_common_settings_with_options(body, settings, token_field, false, false);

  const auto* block = settings && settings->provider_settings.openai_responses
                          ? &*settings->provider_settings.openai_responses
                          : nullptr;
  if (block != nullptr) {
    if (block->store) body["store"] = *block->store;
    if (block->user) body["user"] = *block->user;
    if (block->truncation) body["truncation"] = *block->truncation;
    if (block->context_management) body["context_management"] = *block->context_management;
    if (block->prompt_cache_key) body["prompt_cache_key"] = *block->prompt_cache_key;
    if (auto error = openai_common::apply_prompt_cache_settings(body, block->prompt_cache_retention,
                                                                block->prompt_cache_options, model_name, gpt_5_6)) {
      return std::unexpected(std::move(*error));
    }
    for (const auto& entry : block->include) ensure_include(body, entry);
    if (block->text_verbosity) {
      auto& text = body["text"];
      if (text.is_null()) text = base::Json::object();
      if (text.is_object()) text["verbosity"] = *block->text_verbosity;
    }
  }
  if (state->previous_response_id) body["previous_response_id"] = *state->previous_response_id;
  if (state->conversation_id) body["conversation"] = *state->conversation_id;
  if (replay.include_encrypted_reasoning) ensure_include(body, "reasoning.encrypted_content");
  if (settings && settings->thinking) {
    const auto& thinking = *settings->thinking;
    auto reasoning = base::Json::object();
    // The provider refuses an empty effort, which means reasoning is off.
    if (!thinking.effort.empty()) reasoning["effort"] = thinking.effort;
    if (thinking.mode) reasoning["mode"] = *thinking.mode;
    if (thinking.summary) reasoning["summary"] = *thinking.summary;
    if (!reasoning.empty()) body["reasoning"] = std::move(reasoning);
    body.erase("reasoning_effort");
  }
  if (settings && settings->tool_choice) {
    body["tool_choice"] = openai_common::openai_responses_tool_choice(*settings->tool_choice);
  }
  if (auto defs = response_tool_defs(tools, native_tools); !defs.empty()) body["tools"] = std::move(defs);
  return body;
}

}  // namespace

std::expected<base::Json, ModelError> build_request_with_options(
    std::string_view model_name, const std::vector<model::ModelMessage>& messages,
    const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
    const std::vector<model::NativeToolDefinition>& native_tools, std::uint8_t token_field) {
  ReplayItemList items(ReplayItemList::Form::json);
  return assemble_body(model_name, messages, settings, tools, native_tools, token_field, items);
}

std::expected<base::Json, ModelError> build_request_parts_with_options(
    std::string_view model_name, const std::vector<model::ModelMessage>& messages,
    const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
    const std::vector<model::NativeToolDefinition>& native_tools, std::uint8_t token_field,
    std::vector<DeferredMember>& deferred) {
  ReplayItemList items(ReplayItemList::Form::json);
  return assemble_body(model_name, messages, settings, tools, native_tools, token_field, items, &deferred);
}

std::expected<std::string, ModelError> build_request_text_with_options(
    std::string_view model_name, const std::vector<model::ModelMessage>& messages,
    const std::optional<model::ModelSettings>& settings, const std::vector<model::ToolDefinition>& tools,
    const std::vector<model::NativeToolDefinition>& native_tools, std::uint8_t token_field) {
  ReplayItemList items(ReplayItemList::Form::text);
  auto body = assemble_body(model_name, messages, settings, tools, native_tools, token_field, items);
  if (!body) return base::forward_error(std::move(body));
  // The members in the order the value keeps them, with the items written in at the place of "input".
  std::string text = "{";
  bool input_written = body->contains("input");
  const auto separate = [&] {
    if (text.size() > 1) text += ',';
  };
  const auto write_input = [&] {
    separate();
    text += "\"input\":";
    items.write_text(text);
    input_written = true;
  };
  for (const auto& [key, value] : body->items()) {
    if (!input_written && key > "input") write_input();
    separate();
    base::append_json_string(text, key);
    text += ':';
    text += base::dump_json(value);
  }
  if (!input_written) write_input();
  text += '}';
  return text;
}

}  // namespace quorvantis::providers::openai_responses
