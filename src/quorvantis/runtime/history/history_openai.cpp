// Makes a history self-contained for OpenAI: no provider ids, no encrypted content, and tool-call ids
// without the output-item half of a compound "call|item" id.

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "quorvantis/runtime/history/retry_recovery.hpp"

namespace quorvantis::runtime::openai {
namespace {

constexpr std::string_view kOpenai = "openai";

constexpr std::array<std::string_view, 5> kProviderDetailKeys{
    "conversation_id", "encrypted_content", "previous_response_id", "response_id", "usage"};
constexpr std::array<std::string_view, 4> kResponseMetadataKeys{
    "conversation_id", "encrypted_content", "previous_response_id", "response_id"};
constexpr std::array<std::string_view, 6> kPartDetailKeys{
    "encrypted_content", "raw_content", "previous_response_id", "response_id", "conversation_id", "namespace"};
constexpr std::array<std::string_view, 7> kOpaquePayloadKeys{
    "id", "call_id", "encrypted_content", "previous_response_id", "response_id", "conversation_id", "namespace"};

using IdMap = std::map<std::string, std::string, std::less<>>;

template <std::size_t N>
bool erase_keys(base::JsonObject& object, const std::array<std::string_view, N>& keys) {
  bool removed = false;
  for (const auto key : keys) {
    if (const auto found = object.find(key); found != object.end()) {
      object.erase(found);
      removed = true;
    }
  }
  return removed;
}

template <std::size_t N>
bool erase_keys(base::SharedJsonObject& object, const std::array<std::string_view, N>& keys) {
  // Metadata shared with other copies of the message is copied only when a key goes.
  if (std::ranges::none_of(keys, [&](std::string_view key) { return object.contains(key); })) return false;
  return erase_keys(object.mutate(), keys);
}

template <class T>
bool clear(std::optional<T>& field) {
  const bool was_set = field.has_value();
  field.reset();
  return was_set;
}

bool belongs_to_openai(const model::ProviderPartInfo& info, bool in_openai_response) {
  return info.provider_name ? *info.provider_name == kOpenai : in_openai_response;
}

bool strip_call_id(model::ToolCallPart& call, IdMap& ids) {
  std::string stripped(strip_openai_compound_id(call.id));
  if (stripped.size() == call.id.size()) return false;
  ids.insert_or_assign(std::exchange(call.id, stripped), std::move(stripped));
  return true;
}

bool heal_response(model::ModelResponse& response, IdMap& ids) {
  const bool openai = response.provider && response.provider->name == kOpenai;
  bool changed = false;
  if (openai) {
    changed |= clear(response.provider->response_id);
    changed |= erase_keys(response.provider->details, kProviderDetailKeys);
    changed |= erase_keys(response.metadata, kResponseMetadataKeys);
  }
  for (auto& part : response.parts.mutate()) {
    if (auto* thinking = std::get_if<model::ThinkingPart>(&part)) {
      if (openai) changed |= clear(thinking->signature);
    } else if (auto* provider_thinking = std::get_if<model::ProviderThinkingPart>(&part)) {
      if (belongs_to_openai(provider_thinking->provider, openai)) changed |= clear(provider_thinking->signature);
      changed |= heal_provider_part_references(part, openai);
    } else if (auto* call = std::get_if<model::ToolCallPart>(&part)) {
      if (openai) changed |= strip_call_id(*call, ids);
    } else if (auto* provider_call = std::get_if<model::ProviderToolCallPart>(&part)) {
      if (belongs_to_openai(provider_call->provider, openai)) changed |= strip_call_id(provider_call->call, ids);
      changed |= heal_provider_part_references(part, openai);
    } else {
      changed |= heal_provider_part_references(part, openai);
    }
  }
  return changed;
}

bool rename(std::string& id, const IdMap& ids) {
  const auto found = ids.find(id);
  if (found == ids.end()) return false;
  id = found->second;
  return true;
}

bool heal_request(model::ModelRequest& request, const IdMap& ids) {
  bool changed = false;
  for (auto& part : request.parts.mutate()) {
    if (auto* tool_return = std::get_if<model::ToolReturnPart>(&part)) {
      changed |= rename(tool_return->tool_call_id, ids);
    } else if (auto* retry = std::get_if<model::RetryPromptPart>(&part); retry && retry->tool_call_id) {
      changed |= rename(*retry->tool_call_id, ids);
    }
  }
  return changed;
}

}  // namespace

std::string_view strip_openai_compound_id(std::string_view id) { return id.substr(0, id.find('|')); }

bool heal_provider_part_info(model::ProviderPartInfo& info) {
  const bool had_id = clear(info.id);
  const bool removed = erase_keys(info.details, kPartDetailKeys);
  return had_id || removed;
}

bool scrub_provider_opaque_payload_references(base::Json& payload) {
  bool changed = false;
  if (payload.is_array()) {
    for (auto& element : payload) changed |= scrub_provider_opaque_payload_references(element);
  } else if (payload.is_object()) {
    auto& object = payload.get_ref<base::Json::object_t&>();
    changed = erase_keys(object, kOpaquePayloadKeys);
    for (auto& entry : object) changed |= scrub_provider_opaque_payload_references(entry.second);
  }
  return changed;
}

bool heal_provider_part_references(model::ModelResponsePart& part, bool in_openai_response) {
  return std::visit(
      [in_openai_response](auto& value) {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, model::ProviderTextPart> || std::is_same_v<T, model::ProviderThinkingPart> ||
                      std::is_same_v<T, model::ProviderToolCallPart>) {
          if (!belongs_to_openai(value.provider, in_openai_response)) return false;
          return heal_provider_part_info(value.provider);
        } else if constexpr (std::is_same_v<T, model::ProviderOpaquePart>) {
          if (!belongs_to_openai(value.provider, in_openai_response)) return false;
          const bool info = heal_provider_part_info(value.provider);
          const bool payload = scrub_provider_opaque_payload_references(value.payload);
          return info || payload;
        } else {
          return false;
        }
      },
      part);
}

bool heal_openai_item_reference_history(std::vector<model::ModelMessage>& messages) {
  IdMap ids;
  bool changed = false;
  for (auto& message : messages) {
    if (auto* response = std::get_if<model::ModelResponse>(&message)) {
      changed |= heal_response(*response, ids);
    } else {
      changed |= heal_request(std::get<model::ModelRequest>(message), ids);
    }
  }
  return changed;
}

}  // namespace quorvantis::runtime::openai
