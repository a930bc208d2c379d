#include "quorvantis/context/small_stores.hpp"
#include "quorvantis/context/history_id_wrapping.hpp"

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
  for (model::ModelResponsePart& part : std::get<model::ModelResponse>(message).parts.mutate()) {
    wrap_response_part(part);
  }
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
  const auto unwrapped = [&wrapper](std::string_view id) { return !id.starts_with(wrapper.prefix); };
  const auto payload_unwrapped = [&](const base::Json& payload) {
    if (!payload.is_object()) return false;
    for (std::string_view key : kPayloadIdKeys) {
      auto found = payload.find(key);
      if (found != payload.end() && found->is_string() && unwrapped(found->get_ref<const std::string&>())) return true;
    }
    return false;
  };
  if (const auto* request = std::get_if<model::ModelRequest>(&message)) {
    for (const auto& part : request->parts) {
      if (const auto* tool_return = std::get_if<model::ToolReturnPart>(&part)) {
        if (unwrapped(tool_return->tool_call_id)) return true;
      } else if (const auto* retry = std::get_if<model::RetryPromptPart>(&part)) {
        if (retry->tool_call_id && unwrapped(*retry->tool_call_id)) return true;
      }
    }
    return false;
  }
  for (const auto& part : std::get<model::ModelResponse>(message).parts) {
    if (const auto* call = std::get_if<model::ToolCallPart>(&part)) {
      if (unwrapped(call->id)) return true;
    } else if (const auto* provider_call = std::get_if<model::ProviderToolCallPart>(&part)) {
      if (unwrapped(provider_call->call.id)) return true;
    } else if (const auto* native_call = std::get_if<model::NativeToolCallPart>(&part)) {
      if (payload_unwrapped(native_call->payload)) return true;
    } else if (const auto* native_return = std::get_if<model::NativeToolReturnPart>(&part)) {
      if (payload_unwrapped(native_return->payload)) return true;
    } else if (const auto* opaque = std::get_if<model::ProviderOpaquePart>(&part)) {
      if (payload_unwrapped(opaque->payload)) return true;
    }
  }
  return false;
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
