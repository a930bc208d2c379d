#pragma once
// The definitions of the record and tagged-variant codecs declared in record.hpp. Include this only
// in the file that compiles a record's codec (with QUORVANTIS_DEFINE_RECORD) or in a hand-written
// codec's .cpp that builds on the generic reader and writer below; every other file reaches the
// one compiled copy through QUORVANTIS_DECLARE_RECORD.

#include <algorithm>
#include <array>
#include <span>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::base {

namespace detail {

template <class T>
std::string_view record_name() {
  if constexpr (requires { T::kName; }) {
    return T::kName;
  } else {
    return type_name<T>();
  }
}

// "struct Name", "struct Name with N elements".
std::string expecting_struct(std::string_view name);
std::string expecting_struct_elements(std::string_view name, std::size_t count);

template <class M>
bool is_empty_value(const M& m) {
  if constexpr (IsOptional<M>::value) {
    return !m.has_value() || is_empty_value(*m);
  } else if constexpr (std::same_as<M, Json>) {
    return m.is_null() || ((m.is_object() || m.is_array()) && m.empty());
  } else if constexpr (requires { m.empty(); }) {
    return m.empty();
  } else {
    static_assert(dependent_false<M>, "skip_if_empty needs a type with empty()");
  }
}

template <class T>
const T& default_record() {
  static const T value{};
  return value;
}

}  // namespace detail

// ---- Records: the generic writer and reader (usable from hand-written codecs) ----

// Writes the record's fields as key/value pairs into an object that the caller opened.
template <class T>
void write_record_members(Writer& w, const T& v);

template <class T>
void write_record(Writer& w, const T& v) {
  w.begin_object();
  write_record_members(w, v);
  w.end_object();
}

// Reads the fields of `json` (an object or an array of the fields) into `out`, which holds the
// defaults; returns the first error.
template <class T>
std::optional<DecodeError> read_record_into(const Json& json, T& out);

// A record may declare `static void after_read(T&, const Json&)`: it runs once the fields are
// read, for rules that span fields or depend on what the JSON left out.
template <class T>
Decoded<T> read_record(const Json& json) {
  T out{};
  if (auto error = read_record_into(json, out)) return std::unexpected(std::move(*error));
  if constexpr (requires { T::after_read(out, json); }) T::after_read(out, json);
  return out;
}

// Whether `json` (a record's object or array form) gives a value for the field `key`, null included.
template <class T>
bool holds_field(const Json& json, std::string_view key) {
  if (json.is_object()) return json.contains(key);
  if (!json.is_array()) return false;
  std::size_t index = 0;
  std::size_t position = json.size();
  std::apply([&](const auto&... f) { ((f.key == key ? void(position = index) : void(), ++index), ...); },
             T::fields());
  return position < json.size();
}

namespace detail {

template <class T, class R, class M, unsigned F>
void write_field(Writer& w, const T& v, const Field<R, M, F>& f) {
  static_assert((F & kFieldNullIsUnset) == 0 || IsOptional<M>::value, "null_is_unset needs an optional");
  if constexpr ((F & kFieldReadOnly) != 0) return;
  const M& m = v.*(f.member);
  if constexpr (IsOptional<M>::value) {
    if (!m.has_value()) {
      if constexpr ((F & kFieldNullIsUnset) != 0) {
        w.key(f.key);
        w.null();
      }
      return;
    }
  }
  if constexpr ((F & kFieldSkipIfEmpty) != 0) {
    if (is_empty_value(m)) return;
  }
  if constexpr ((F & kFieldSkipIfDefault) != 0) {
    if (m == default_record<T>().*(f.member)) return;
  }
  if (f.skip != nullptr && f.skip(m)) return;
  w.key(f.key);
  if constexpr (IsOptional<M>::value) {
    if constexpr (std::same_as<typename M::value_type, Json>) {
      if (m->is_null()) w.mark_inexact();
    }
    Codec<typename M::value_type>::write(w, *m);
  } else {
    Codec<M>::write(w, m);
  }
}

// `value` is null when the key is absent.
template <class T, class R, class M, unsigned F>
bool read_field(const Json* value, T& out, const Field<R, M, F>& f, std::optional<DecodeError>& error) {
  M& m = out.*(f.member);
  if constexpr ((F & kFieldDefaultIfMissing) != 0) {
    if (value == nullptr) return true;
  }
  if (value == nullptr || value->is_null()) {
    if constexpr (IsOptional<M>::value) {
      if constexpr ((F & kFieldNullIsUnset) != 0) {
        if (value != nullptr) m.reset();
      } else if constexpr ((F & kFieldDefaulted) == 0) {
        m.reset();
      }
      return true;
    } else if constexpr ((F & kFieldDefaulted) != 0) {
      return true;
    } else {
      if (value == nullptr) {
        error = decode_error::missing_field(f.key);
        return false;
      }
      // A null given for a required field goes to its type (a free-form JSON member takes it).
    }
  }
  if constexpr (IsOptional<M>::value) {
    auto read = Codec<typename M::value_type>::read(*value);
    if (!read) {
      error = std::move(read.error());
      return false;
    }
    m = std::move(*read);
  } else {
    auto read = Codec<M>::read(*value);
    if (!read) {
      error = std::move(read.error());
      return false;
    }
    m = std::move(*read);
  }
  return true;
}

}  // namespace detail

template <class T>
void write_record_members(Writer& w, const T& v) {
  static constexpr auto fields = T::fields();
  std::apply([&](const auto&... f) { (detail::write_field(w, v, f), ...); }, fields);
}

// As `write_record`, for a caller that holds the text of some members already: `written(w, key)`
// writes the member `key` itself (its key included) and returns true, or returns false to have it
// written from `v`.
template <class T, class Written>
void write_record_with(Writer& w, const T& v, Written&& written) {
  static constexpr auto fields = T::fields();
  w.begin_object();
  std::apply([&](const auto&... f) { ((written(w, f.key) ? void() : detail::write_field(w, v, f)), ...); }, fields);
  w.end_object();
}

namespace detail {

// The first key of `json` that names no field of T, against the keys T accepts in field order, each
// field's second spelling before its own key.
template <class T>
std::optional<DecodeError> unknown_record_key(const Json& json) {
  static constexpr auto fields = T::fields();
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  std::array<std::string_view, 2 * count> accepted{};
  std::size_t size = 0;
  std::apply(
      [&](const auto&... f) {
        ((f.alias.empty() ? void() : void(accepted[size++] = f.alias), accepted[size++] = f.key), ...);
      },
      fields);
  const std::span<const std::string_view> keys(accepted.data(), size);
  for (const auto& [key, value] : json.items()) {
    if (std::ranges::find(keys, key) == keys.end()) return decode_error::unknown_field(key, keys);
  }
  return std::nullopt;
}

}  // namespace detail

namespace detail {

// The member of `object` that gives the field `key` (or its second spelling `alias`), null when
// neither is there; false, with `error` set, when both are.
bool find_field(const Json& object, std::string_view key, std::string_view alias, const Json*& value,
                std::optional<DecodeError>& error);

}  // namespace detail

template <class T>
std::optional<DecodeError> read_record_into(const Json& json, T& out) {
  static constexpr auto fields = T::fields();
  constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  const bool object = json.is_object();
  const Json::array_t* elements = nullptr;
  if (object) {
    if constexpr (DeniesUnknownFields<T>) {
      if (auto unknown = detail::unknown_record_key<T>(json)) return unknown;
    }
  } else if (json.is_array()) {
    elements = &json.get_ref<const Json::array_t&>();
    if (elements->size() > count) {
      return decode_error::invalid_length(elements->size(), "fewer elements in array");
    }
  } else {
    return decode_error::invalid_type(json, detail::expecting_struct(detail::record_name<T>()));
  }
  // One pass serves both forms, so each field's reader is compiled once per record, not once per form.
  std::optional<DecodeError> error;
  std::size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        (([&] {
           using F = std::remove_cvref_t<decltype(f)>;
           const std::size_t at = index++;
           const Json* value = nullptr;
           if (object) {
             if (!detail::find_field(json, f.key, f.alias, value, error)) return false;
           } else if (at < elements->size()) {
             value = &(*elements)[at];
           } else if constexpr ((F::flags & (kFieldDefaulted | kFieldNullIsUnset | kFieldDefaultIfMissing)) == 0 &&
                                !detail::IsOptional<typename F::member_type>::value) {
             error = decode_error::invalid_length(
                 elements->size(), detail::expecting_struct_elements(detail::record_name<T>(), count));
             return false;
           }
           return detail::read_field(value, out, f, error);
         }()) &&
         ...);
      },
      fields);
  return error;
}

// ---- The record codec ----

template <class T>
void RecordCodec<T>::write(Writer& w, const T& v) {
  write_record(w, v);
}

template <class T>
void RecordCodec<T>::write_members(Writer& w, const T& v) {
  write_record_members(w, v);
}

template <class T>
Decoded<T> RecordCodec<T>::read(const Json& json) {
  return read_record<T>(json);
}

// ---- Tagged variants ----

namespace detail {

// Writes the members of a variant alternative that has its own codec (not a listed record).
void write_object_members(Writer& w, const Json& object, std::string_view skip_key);

template <class V, class Alt>
Decoded<V> read_alternative(const Json& json) {
  if constexpr (std::is_empty_v<Alt> && !Record<Alt>) {
    return V(std::in_place_type<Alt>);
  } else {
    auto v = Codec<Alt>::read(json);
    if (!v) return base::forward_error(std::move(v));
    return V(std::in_place_type<Alt>, std::move(*v));
  }
}

}  // namespace detail

template <class... A>
void RecordCodec<std::variant<A...>>::write(Writer& w, const V& v) {
  std::visit(
      [&](const auto& alternative) {
        using Alt = std::remove_cvref_t<decltype(alternative)>;
        w.begin_object();
        w.key(VariantTag<V>::key);
        w.value(std::string_view(Alt::kKind));
        if constexpr (Record<Alt>) {
          Codec<Alt>::write_members(w, alternative);
        } else if constexpr (!std::is_empty_v<Alt>) {
          Json members;
          Writer tree(members);
          Codec<Alt>::write(tree, alternative);
          detail::write_object_members(w, members, VariantTag<V>::key);
        }
        w.end_object();
      },
      v);
}

template <class... A>
auto RecordCodec<std::variant<A...>>::read(const Json& json) -> Decoded<V> {
  if (!json.is_object()) {
    if constexpr (requires { VariantTag<V>::name; }) {
      return std::unexpected(
          decode_error::invalid_type(json, std::string("internally tagged enum ").append(VariantTag<V>::name)));
    } else {
      return std::unexpected(decode_error::invalid_type(json, "internally tagged enum"));
    }
  }
  const auto tag = json.find(VariantTag<V>::key);
  if (tag == json.end()) return std::unexpected(decode_error::missing_field(VariantTag<V>::key));
  if (!tag->is_string()) return std::unexpected(decode_error::invalid_type(*tag, "variant identifier"));
  const auto& name = tag->template get_ref<const std::string&>();
  std::optional<Decoded<V>> result;
  (void)((name == A::kKind ? (result.emplace(detail::read_alternative<V, A>(json)), true) : false) || ...);
  if (!result) return std::unexpected(decode_error::unknown_variant(name, kNames));
  return std::move(*result);
}

}  // namespace quorvantis::base

// In the one .cpp that compiles the codec of the record or tagged variant `T` (its full name), at
// global scope; its header holds QUORVANTIS_DECLARE_RECORD(T).
#define QUORVANTIS_DEFINE_RECORD(...) template struct ::quorvantis::base::RecordCodec<__VA_ARGS__>
