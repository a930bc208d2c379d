#include "quorvantis/base/record_codec.hpp"

#include <fmt/format.h>

#include "quorvantis/base/debug_quote.hpp"

namespace quorvantis::base {

namespace detail {

std::string expecting_struct(std::string_view name) { return fmt::format("struct {}", name); }

std::string expecting_struct_elements(std::string_view name, std::size_t count) {
  return fmt::format("struct {} with {} element{}", name, count, count == 1 ? "" : "s");
}

bool find_field(const Json& object, std::string_view key, std::string_view alias, const Json*& value,
                std::optional<DecodeError>& error) {
  const auto end = object.end();
  auto it = object.find(key);
  if (!alias.empty()) {
    // Both spellings at once would leave the value to the order of the keys.
    const auto second = object.find(alias);
    if (it != end && second != end) {
      error = decode_error::duplicate_field(key);
      return false;
    }
    if (it == end) it = second;
  }
  value = it == end ? nullptr : &*it;
  return true;
}

std::string expecting_enum(std::string_view name) { return fmt::format("enum {}", name); }

Decoded<std::size_t> read_enum_index(const Json& json, std::span<const std::string_view> names,
                                     std::string_view type_name, bool strings_only) {
  const auto index_of = [&](const std::string& name) -> Decoded<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(decode_error::unknown_variant(name, names));
  };
  if (json.is_string()) return index_of(json.get_ref<const std::string&>());
  if (json.is_object() && !strings_only) {
    if (json.size() != 1) return std::unexpected(decode_error::invalid_value(json, "map with a single key"));
    const auto member = json.begin();
    auto index = index_of(member.key());
    if (!index) return index;
    if (!member->is_null() && !(member->is_object() && member->empty())) {
      return std::unexpected(decode_error::invalid_type(*member, "unit variant"));
    }
    return index;
  }
  return std::unexpected(decode_error::invalid_type(json, expecting_enum(type_name)));
}

void write_object_members(Writer& w, const Json& object, std::string_view skip_key) {
  if (!object.is_object()) return;
  for (const auto& [k, v] : object.get_ref<const Json::object_t&>()) {
    if (k == skip_key) continue;
    w.key(k);
    w.value(v);
  }
}

}  // namespace detail

Decoded<double> Codec<double>::read(const Json& json) {
  if (json.is_number_float()) return json.get_ref<const Json::number_float_t&>();
  if (json.is_number_unsigned()) return static_cast<double>(json.get_ref<const Json::number_unsigned_t&>());
  if (json.is_number_integer()) return static_cast<double>(json.get_ref<const Json::number_integer_t&>());
  return std::unexpected(decode_error::invalid_type(json, "f64"));
}

Decoded<float> Codec<float>::read(const Json& json) {
  if (!json.is_number()) return std::unexpected(decode_error::invalid_type(json, "f32"));
  auto v = Codec<double>::read(json);
  return static_cast<float>(*v);
}

void Codec<Timestamp>::write(Writer& w, const Timestamp& v) {
  std::string text;
  text.reserve(32);
  append_rfc3339(text, v);
  w.value(std::string_view(text));
}

Decoded<Timestamp> Codec<Timestamp>::read(const Json& json) {
  if (!json.is_string()) return std::unexpected(decode_error::invalid_type(json, "an RFC 3339 timestamp"));
  if (auto time = parse_rfc3339(json.get_ref<const std::string&>())) return *time;
  return std::unexpected(decode_error::invalid_value(json, "an RFC 3339 timestamp"));
}

}  // namespace quorvantis::base
