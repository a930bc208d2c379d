#include "quorvantis/providers/openai_responses/replay_items.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "quorvantis/base/writer.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/providers/content.hpp"
#include "quorvantis/providers/json_access.hpp"

namespace quorvantis::providers::openai_responses {

namespace {

constexpr std::string_view kOpenAi = "openai";

// Native items the provider accepts back in the input.
constexpr std::array<std::string_view, 9> kReplayableNativeTypes = {
    "mcp_call",           "mcp_list_tools",        "mcp_approval_request",  "web_search_call", "file_search_call",
    "tool_search_call",   "image_generation_call", "code_interpreter_call", "compaction",
};

bool is_openai_item(const model::ProviderPartInfo& provider) { return provider.provider_name == kOpenAi; }

std::string index_key(std::string_view type, std::string_view id) {
  std::string key;
  key.reserve(type.size() + 1 + id.size());
  key.append(type).push_back('\0');
  key.append(id);
  return key;
}

base::Json assistant_text(std::string text) {
  return json_object_of("role", "assistant", "content",
                        json_array_of(json_object_of("type", "output_text", "text", std::move(text))));
}

}  // namespace

OpenAiReplayOptions OpenAiReplayOptions::from_settings(const std::optional<model::ModelSettings>& settings) {
  OpenAiReplayOptions options;
  const bool thinking = settings && settings->thinking.has_value();
  const model::ProviderReplaySettings* replay =
      settings && settings->provider_replay ? &*settings->provider_replay : nullptr;
  if (replay != nullptr) {
    options.previous_response_id = replay->previous_response_id;
    options.conversation_id = replay->conversation_id;
    options.send_item_ids = replay->send_item_ids.value_or(true);
  }
  options.include_encrypted_reasoning =
      replay != nullptr && replay->include_encrypted_reasoning ? *replay->include_encrypted_reasoning
                                                               : options.send_item_ids && thinking;
  return options;
}

base::Json* ReplayItemList::find_openai_item_mut(std::string_view type, std::string_view id) {
  const auto it = merged_.find(ItemKey{type, id});
  return it == merged_.end() ? nullptr : &items_[it->second];
}

void ReplayItemList::push_assistant_text(const std::string& text) {
  if (!text.empty()) items_.push_back(assistant_text(text));
}

void ReplayItemList::push_tagged_thinking(const std::string& text) {
  if (!text.empty()) items_.push_back(assistant_text(content::think_tagged(text)));
}

void ReplayItemList::push_function_call(const model::ToolCallPart& call, const model::ProviderPartInfo* provider,
                                        const OpenAiReplayOptions& replay) {
  base::Json item = json_object_of("type", "function_call", "call_id", call.id, "name", call.name, "arguments",
                                   call.arguments.wire_json_string());
  if (provider != nullptr && is_openai_item(*provider)) {
    auto& members = item.get_ref<base::JsonObject&>();
    if (replay.send_item_ids && provider->id) members.emplace("id", *provider->id);
    // Only a string: a completed item may carry "namespace": null, which the provider refuses as input.
    if (const auto* ns = json_member(provider->details, "namespace"); ns != nullptr && ns->is_string()) {
      members.emplace("namespace", *ns);
    }
    if (const auto* status = json_member(provider->details, "status")) members.emplace("status", *status);
  }
  items_.push_back(std::move(item));
}

void ReplayItemList::push_native_replay_payload(const base::Json& payload) {
  const auto* type = json_member(payload, "type");
  if (type == nullptr || !type->is_string()) return;
  const auto* identity = json_member(payload, "id");
  if (identity == nullptr) identity = json_member(payload, "call_id");
  if (identity == nullptr) return;
  const auto& type_name = type->get_ref<const std::string&>();
  if (std::ranges::find(kReplayableNativeTypes, type_name) == kReplayableNativeTypes.end()) return;
  auto [it, inserted] = native_.try_emplace(index_key(type_name, base::dump_json(*identity)), items_.size());
  if (inserted) items_.push_back(payload);
}

void ReplayItemList::push_message_text(const std::string& text, const std::string& id,
                                       const base::JsonObject& details) {
  const auto* annotations = json_member(details, "annotations");
  base::Json element = json_object_of("type", "output_text", "text", text, "annotations",
                                      annotations ? *annotations : base::Json::array());
  if (auto* existing = find_openai_item_mut("message", id)) {
    append_array_field(*existing, "content", std::move(element));
    return;
  }
  base::Json item = json_object_of("type", "message", "role", "assistant", "status", "completed", "id", id, "content",
                                   json_array_of(std::move(element)));
  if (const auto* phase = json_member(details, "phase")) item.get_ref<base::JsonObject&>().emplace("phase", *phase);
  merged_.emplace(ItemKey{"message", id}, items_.size());
  items_.push_back(std::move(item));
}

void ReplayItemList::push_reasoning(const model::ProviderThinkingPart& part, const std::string& id,
                                    const OpenAiReplayOptions& replay) {
  std::vector<std::string> raw_texts;
  if (const auto* raw = json_member(part.provider.details, "raw_content"); raw && raw->is_array()) {
    for (const auto& element : *raw) {
      if (element.is_string()) raw_texts.push_back(element.get<std::string>());
    }
  }
  const std::string* signature = nullptr;  // copied once, into the item
  if (replay.include_encrypted_reasoning) {
    if (part.signature) {
      signature = &*part.signature;
    } else if (const auto* encrypted = json_member(part.provider.details, "encrypted_content");
               encrypted && encrypted->is_string()) {
      signature = &encrypted->get_ref<const std::string&>();
    }
  }
  if (signature == nullptr && part.text.empty() && raw_texts.empty()) return;
  if (auto* existing = find_openai_item_mut("reasoning", id)) {
    update_reasoning_replay_item(*existing, part.text, signature, raw_texts);
    return;
  }
  base::Json item = json_object_of("type", "reasoning", "id", id, "summary", base::Json::array());
  update_reasoning_replay_item(item, part.text, signature, raw_texts);
  merged_.emplace(ItemKey{"reasoning", id}, items_.size());
  items_.push_back(std::move(item));
}

void update_reasoning_replay_item(base::Json& item, const std::string& text, const std::string* signature,
                                  const std::vector<std::string>& raw_texts) {
  if (signature != nullptr) item["encrypted_content"] = *signature;
  if (!text.empty()) append_array_field(item, "summary", json_object_of("type", "summary_text", "text", text));
  for (const auto& raw : raw_texts) {
    append_array_field(item, "content", json_object_of("type", "reasoning_text", "text", raw));
  }
}

void append_array_field(base::Json& object, std::string_view key, base::Json value) {
  auto& field = object[std::string(key)];
  if (field.is_null()) field = base::Json::array();
  if (field.is_array()) field.push_back(std::move(value));
}

void push_response_replay_items(const model::ModelResponse& response, const OpenAiReplayOptions& replay,
                                ReplayItemList& items) {
  for (const auto& part : response.parts) {
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, model::TextPart>) {
            items.push_assistant_text(p.text);
          } else if constexpr (std::is_same_v<P, model::ProviderTextPart>) {
            if (p.text.empty()) return;
            if (p.provider.id && is_openai_item(p.provider) && replay.send_item_ids) {
              items.push_message_text(p.text, *p.provider.id, p.provider.details);
            } else {
              items.push_assistant_text(p.text);
            }
          } else if constexpr (std::is_same_v<P, model::ThinkingPart>) {
            items.push_tagged_thinking(p.text);
          } else if constexpr (std::is_same_v<P, model::ProviderThinkingPart>) {
            if (p.provider.id && is_openai_item(p.provider) && replay.send_item_ids) {
              items.push_reasoning(p, *p.provider.id, replay);
            } else {
              items.push_tagged_thinking(p.text);
            }
          } else if constexpr (std::is_same_v<P, model::ToolCallPart>) {
            items.push_function_call(p, nullptr, replay);
          } else if constexpr (std::is_same_v<P, model::ProviderToolCallPart>) {
            items.push_function_call(p.call, &p.provider, replay);
          } else if constexpr (std::is_same_v<P, model::NativeToolCallPart>) {
            if (replay.send_item_ids) items.push_native_replay_payload(p.payload);
          } else if constexpr (std::is_same_v<P, model::ProviderOpaquePart>) {
            if (replay.send_item_ids && is_openai_item(p.provider) && p.provider.id) {
              items.push_native_replay_payload(p.payload);
            }
          }
        },
        part);
  }
}

std::vector<base::Json> response_replay_items(const model::ModelResponse& response,
                                              const std::optional<model::ModelSettings>& settings) {
  ReplayItemList items;
  push_response_replay_items(response, OpenAiReplayOptions::from_settings(settings), items);
  return std::move(items).take();
}

}  // namespace quorvantis::providers::openai_responses
