#include "quorvantis/context/small_stores.hpp"
#include "quorvantis/context/history_id_wrapping.hpp"

#include <algorithm>
#include <variant>

#include "quorvantis/base/uuid.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::context {

namespace {

// The id members of provider payloads, in the order they are rewritten.
constexpr std::string_view kPayloadIdKeys[] = {"tool_call_id", "toolUseId", "tool_use_id",
                                               "call_id", "id"};

// Rewrites an id that is not wrapped yet; most ids pass here more than once, and are left alone then.
void wrap_in_place(ToolIdWrapper& wrapper, std::string& id) {
  if (!id.starts_with(wrapper.prefix)) id = wrapper.upsert_tool_call_id(id);
}

bool unwrapped(const ToolIdWrapper& wrapper, std::string_view id) { return !id.starts_with(wrapper.prefix); }

bool payload_unwrapped(const ToolIdWrapper& wrapper, const base::Json& payload) {
  if (!payload.is_object()) return false;
  for (std::string_view key : kPayloadIdKeys) {
    auto found = payload.find(key);
    if (found != payload.end() && found->is_string() && unwrapped(wrapper, found->get_ref<const std::string&>())) {
      return true;
    }
  }
  return false;
}

// Whether `wrap_response_part` would change the part.
bool response_part_unwrapped(const ToolIdWrapper& wrapper, const model::ModelResponsePart& part) {
  if (const auto* call = std::get_if<model::ToolCallPart>(&part)) return unwrapped(wrapper, call->id);
  if (const auto* provider_call = std::get_if<model::ProviderToolCallPart>(&part)) {
    return unwrapped(wrapper, provider_call->call.id);
  }
  if (const auto* native_call = std::get_if<model::NativeToolCallPart>(&part)) {
    return payload_unwrapped(wrapper, native_call->payload);
  }
  if (const auto* native_return = std::get_if<model::NativeToolReturnPart>(&part)) {
    return payload_unwrapped(wrapper, native_return->payload);
  }
  if (const auto* opaque = std::get_if<model::ProviderOpaquePart>(&part)) return payload_unwrapped(wrapper, opaque->payload);
  return false;
}

}  // namespace

std::string ToolIdWrapper::upsert_tool_call_id(std::string_view id) {
  if (id.starts_with(prefix)) return std::string(id);
  if (auto found = id_map.find(id); found != id_map.end()) return found->second;
  std::string wrapped = prefix + base::uuid_v4_simple();
  id_map.emplace(std::string(id), wrapped);
  return wrapped;
}

void ToolIdWrapper::wrap_message(model::ModelMessage& message) {
  if (auto* request = std::get_if<model::ModelRequest>(&message)) {
    for (model::ModelRequestPart& part : request->parts.mutate()) {
      if (auto* tool_return = std::get_if<model::ToolReturnPart>(&part)) {
        wrap_in_place(*this, tool_return->tool_call_id);
      } else if (auto* retry = std::get_if<model::RetryPromptPart>(&part)) {
        if (retry->tool_call_id) wrap_in_place(*this, *retry->tool_call_id);
      }
    }
    return;
  }
  wrap_response_parts(std::get<model::ModelResponse>(message).parts);
}

void ToolIdWrapper::wrap_messages(std::vector<model::ModelMessage>& messages) {
  for (model::ModelMessage& message : messages) wrap_message(message);
}

void wrap_tool_ids(ToolIdWrapper& wrapper, model::MessageHistory& messages) {
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (tool_ids_need_wrapping(wrapper, messages[i])) wrapper.wrap_message(messages.mutate()[i]);
  }
}

bool tool_ids_need_wrapping(const ToolIdWrapper& wrapper, const model::ModelMessage& message) {
  if (const auto* request = std::get_if<model::ModelRequest>(&message)) {
    for (const auto& part : request->parts) {
      if (const auto* tool_return = std::get_if<model::ToolReturnPart>(&part)) {
        if (unwrapped(wrapper, tool_return->tool_call_id)) return true;
      } else if (const auto* retry = std::get_if<model::RetryPromptPart>(&part)) {
        if (retry->tool_call_id && unwrapped(wrapper, *retry->tool_call_id)) return true;
      }
    }
    return false;
  }
  return std::ranges::any_of(std::get<model::ModelResponse>(message).parts,
                             [&wrapper](const auto& part) { return response_part_unwrapped(wrapper, part); });
}

void ToolIdWrapper::wrap_response_part(model::ModelResponsePart& part) {
  if (auto* call = std::get_if<model::ToolCallPart>(&part)) {
    wrap_in_place(*this, call->id);
  } else if (auto* provider_call = std::get_if<model::ProviderToolCallPart>(&part)) {
    wrap_in_place(*this, provider_call->call.id);
  } else if (auto* native_call = std::get_if<model::NativeToolCallPart>(&part)) {
    wrap_provider_payload(native_call->payload);
  } else if (auto* native_return = std::get_if<model::NativeToolReturnPart>(&part)) {
    wrap_provider_payload(native_return->payload);
  } else if (auto* opaque = std::get_if<model::ProviderOpaquePart>(&part)) {
    wrap_provider_payload(opaque->payload);
  }
}

void ToolIdWrapper::wrap_response_parts(base::SharedList<model::ModelResponsePart>& parts) {
  const auto first =
      std::ranges::find_if(parts, [this](const auto& part) { return response_part_unwrapped(*this, part); });
  if (first == parts.end()) return;
  const auto from = static_cast<std::size_t>(first - parts.begin());
  auto& changed = parts.mutate();
  for (std::size_t i = from; i < changed.size(); ++i) wrap_response_part(changed[i]);
}

void ToolIdWrapper::wrap_provider_payload(base::Json& payload) {
  if (!payload.is_object()) return;
  for (std::string_view key : kPayloadIdKeys) {
    auto found = payload.find(key);
    if (found == payload.end() || !found->is_string()) continue;
    wrap_in_place(*this, found->get_ref<std::string&>());
  }
}

}  // namespace quorvantis::context

QUORVANTIS_DEFINE_RECORD(quorvantis::context::AgentInfo);
QUORVANTIS_DEFINE_RECORD(quorvantis::context::StateStore);
