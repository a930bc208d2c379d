#pragma once
// Lenient reads of provider JSON: a missing member or one of another type reads as absent. Also
// the allocation-light way to build the objects of long request bodies.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvantis/base/json.hpp"

namespace quorvantis::providers {

// A JSON number, or null for a value that is not finite.
inline base::Json finite_or_null(double value) { return std::isfinite(value) ? base::Json(value) : base::Json(nullptr); }

// The member, or null when the value is no object or lacks it.
inline const base::Json* json_member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

inline const base::Json* json_member(const base::JsonObject& object, std::string_view key) {
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

// The member when it is a string.
inline const std::string* json_string(const base::Json& object, std::string_view key) {
  const auto* value = json_member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

inline std::optional<std::string> json_string_copy(const base::Json& object, std::string_view key) {
  const auto* text = json_string(object, key);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// Copies the member into `target[key]` when present, of whatever type.
inline void copy_member(base::JsonObject& target, const base::Json& source, std::string_view key,
                        std::string_view as = {}) {
  if (const auto* value = json_member(source, key)) target[std::string(as.empty() ? key : as)] = *value;
}

namespace detail {

inline void emplace_json_members(base::JsonObject&) {}

template <class Value, class... Rest>
void emplace_json_members(base::JsonObject& members, const char* key, Value&& value, Rest&&... rest) {
  members.emplace(key, std::forward<Value>(value));
  emplace_json_members(members, std::forward<Rest>(rest)...);
}

}  // namespace detail

// An object of the members given as flat key, value pairs, each built in place. A braced
// initializer list builds and discards a two-element array and a key string per member, which
// made bodies of long histories allocation-bound. Keys must be distinct.
template <class... KeysAndValues>
base::Json json_object_of(KeysAndValues&&... keys_and_values) {
  static_assert(sizeof...(KeysAndValues) % 2 == 0, "keys and values come in pairs");
  base::Json object = base::Json::object();
  detail::emplace_json_members(object.get_ref<base::JsonObject&>(), std::forward<KeysAndValues>(keys_and_values)...);
  return object;
}

// An array of the one element.
inline base::Json json_array_of(base::Json element) {
  base::Json array = base::Json::array();
  array.push_back(std::move(element));
  return array;
}

}  // namespace quorvantis::providers
