#pragma once
// The codec of the context's plain enumerations: written as their name; read from the name or from
// the one-key object form {"name": null} that persisted state may hold. A type opts in with
//   template <> struct base::Codec<E> : context::UnitEnumCodec<E> {};

#include <string>

#include "quorvantis/base/record.hpp"

namespace quorvantis::context {

template <base::DescribedEnum E>
struct UnitEnumCodec {
  using Table = base::detail::EnumTable<E>;

  static void write(base::Writer& w, E value) {
    for (std::size_t i = 0; i < Table::values.size(); ++i) {
      if (Table::values[i] == value) return w.value(Table::names[i]);
    }
    w.null();
  }

  static base::Decoded<E> read(const base::Json& json) {
    if (json.is_string()) return from_name(json.get_ref<const std::string&>());
    if (json.is_object() && json.size() == 1) {
      const auto entry = json.begin();
      if (!entry.value().is_null()) {
        return std::unexpected(base::decode_error::invalid_type(entry.value(), "unit variant"));
      }
      return from_name(entry.key());
    }
    return std::unexpected(base::decode_error::invalid_type(
        json, base::detail::expecting_enum(base::detail::type_name<E>())));
  }

 private:
  static base::Decoded<E> from_name(const std::string& name) {
    for (std::size_t i = 0; i < Table::names.size(); ++i) {
      if (Table::names[i] == name) return Table::values[i];
    }
    return std::unexpected(base::decode_error::unknown_variant(name, Table::names));
  }
};

}  // namespace quorvantis::context
