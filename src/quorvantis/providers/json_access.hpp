#pragma once
// Lenient reads of provider JSON: a missing member or one of another type reads as absent.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quorvantis::providers
