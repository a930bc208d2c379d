#include "quorvantis/context/small_stores.hpp"

#include "quorvantis/base/uuid.hpp"

namespace quorvantis::context {

namespace {

// The id members of provider payloads, in the order they are rewritten.
constexpr std::string_view kPayloadIdKeys[] = {"tool_call_id", "toolUseId", "tool_use_id",
                                               "call_id", "id"};

}  // namespace

std::string ToolIdWrapper::upsert_tool_call_id(std::string_view id) {
  if (id.starts_with(prefix)) return std::string(id);
  if (auto found = id_map.find(id); found != id_map.end()) return found->second;
  std::string wrapped = prefix + base::uuid_v4_simple();
  id_map.emplace(std::string(id), wrapped);
  return wrapped;
}

void ToolIdWrapper::wrap_provider_payload(base::Json& payload) {
  if (!payload.is_object()) return;
  for (std::string_view key : kPayloadIdKeys) {
    auto found = payload.find(key);
    if (found == payload.end() || !found->is_string()) continue;
    *found = upsert_tool_call_id(found->get_ref<const std::string&>());
  }
}

}  // namespace quorvantis::context
