#include "quorvantis/runtime/vocabulary/request_params.hpp"

#include <set>
#include <string_view>

namespace quorvantis::runtime {

namespace {

template <class T>
std::vector<T>& writable(std::vector<T>& list) {
  return list;
}
template <class T>
std::vector<T>& writable(base::SharedList<T>& list) {
  return list.mutate();
}

// A shared list is copied only when the overlay adds to it.
template <class List, class Key>
void append_new(List& to, const List& from, Key key) {
  using T = typename List::value_type;
  std::set<std::string_view> seen;
  for (const auto& item : to) seen.insert(key(item));
  std::vector<T> added;
  for (const auto& item : from) {
    if (seen.insert(key(item)).second) added.push_back(item);
  }
  if (added.empty()) return;
  auto& out = writable(to);
  out.insert(out.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
}

template <class Map>
void overlay_map(Map& to, const Map& from) {
  for (const auto& [key, value] : from) to.insert_or_assign(key, value);
}

void overlay_json_object(base::Json& to, const base::Json& from) {
  if (!from.is_object()) return;
  if (!to.is_object()) {
    to = from;
    return;
  }
  for (const auto& [key, value] : from.items()) to[key] = value;
}

template <class T>
void overlay_optional(std::optional<T>& to, const std::optional<T>& from) {
  if (from) to = from;
}

}  // namespace

model::ModelRequestParameters merge_request_params(const model::ModelRequestParameters& base,
                                                   const model::ModelRequestParameters& overlay) {
  auto merged = base;
  append_new(merged.tools, overlay.tools, [](const model::ToolDefinition& tool) -> std::string_view {
    return tool.name;
  });
  append_new(merged.native_tools, overlay.native_tools,
             [](const model::NativeToolDefinition& tool) -> std::string_view { return tool.tool_type; });
  overlay_optional(merged.output_schema, overlay.output_schema);
  overlay_optional(merged.output_mode, overlay.output_mode);
  merged.instructions.insert(merged.instructions.end(), overlay.instructions.begin(), overlay.instructions.end());
  overlay_optional(merged.thinking, overlay.thinking);
  overlay_optional(merged.allow_text_output, overlay.allow_text_output);
  overlay_optional(merged.allow_image_output, overlay.allow_image_output);
  overlay_optional(merged.http.timeout_ms, overlay.http.timeout_ms);
  overlay_optional(merged.http.endpoint_url, overlay.http.endpoint_url);
  overlay_map(merged.http.headers, overlay.http.headers);
  overlay_json_object(merged.http.extra_body, overlay.http.extra_body);
  overlay_json_object(merged.http.metadata, overlay.http.metadata);
  overlay_map(merged.extra_body, overlay.extra_body);
  overlay_map(merged.metadata, overlay.metadata);
  return merged;
}

}  // namespace quorvantis::runtime
