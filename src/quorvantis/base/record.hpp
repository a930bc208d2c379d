#pragma once
// The typed-record codec. A record lists its fields once:
//
//   struct Usage {
//     std::uint64_t input_tokens = 0;
//     std::optional<std::string> model;
//     template <class = void>
//     static constexpr auto fields() {
//       using base::field;
//       return std::make_tuple(field("input_tokens", &Usage::input_tokens).defaulted(),
//                              field("model", &Usage::model));
//     }
//   };
//
// The list is a template only so that it is instantiated where a record is read, written or
// compared by its fields, not in every file that includes the record's header: a header gathering
// many records then costs about a third less to parse.
//
// One generic codec writes it (keys in declaration order, absent optionals left out) and reads
// it (unknown keys ignored unless the record refuses them, null read as absent, defaults filled,
// the array-of-fields form accepted, errors in the system's wording). Plain enumerations are
// described with BOOST_DESCRIBE_ENUM and written as their enumerator names (or the names
// `EnumJson<E>` gives); they are read from the name or the one-key object form. `std::variant`s
// of records with a `kKind` are objects tagged by "kind" (or `VariantTag<V>::key`). Types whose
// rules differ specialize `Codec<T>` with `write(Writer&, const T&)` and
// `read(const Json&) -> Decoded<T>`.
//
// Each record's and each tagged variant's codec is compiled once, in one file:
//
//   // usage.hpp, after the record, at global scope:
//   QUORVANTIS_DECLARE_RECORD(quorvantis::usage::Usage);
//
//   // usage.cpp, the one file that instantiates it:
//   #include "quorvantis/base/record_codec.hpp"
//   QUORVANTIS_DEFINE_RECORD(quorvantis::usage::Usage);
//
// This header only declares the record and variant codecs; their definitions live in
// record_codec.hpp, which only defining files (and hand-written codecs built on the generic reader
// and writer) include. Using a record whose codec no file defines is a link error. Containers,
// optionals, shared values, scalars and enumerations need no declaration.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/describe/enumerators.hpp>

#include "quorvantis/base/box.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/shared_json.hpp"
#include "quorvantis/base/shared_json_object.hpp"
#include "quorvantis/base/shared_list.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::base {

// ---- Describing records ----

enum FieldFlag : unsigned {
  kFieldDefaulted = 1,
  kFieldSkipIfEmpty = 2,
  kFieldSkipIfDefault = 4,
  kFieldReadOnly = 8,
  kFieldNullIsUnset = 16,
  kFieldDefaultIfMissing = 32,
  kFieldSchemaDefault = 64,
  kFieldSchemaNullable = 128,
};

template <class R, class M, unsigned Flags = 0>
struct Field {
  using record_type = R;
  using member_type = M;
  static constexpr unsigned flags = Flags;

  std::string_view key;
  M R::*member;
  // A value for which this answers true is not written.
  bool (*skip)(const M&) = nullptr;
  // What the field's JSON Schema tells a reader (a model, for tool arguments); empty: nothing.
  std::string_view description{};
  // A second key the reader accepts when `key` is missing; never written.
  std::string_view alias{};
  // The schema's "format" for the field (e.g. "uint"); empty: none.
  std::string_view format{};

  // Missing or null keeps the value of a default-constructed record.
  constexpr Field<R, M, Flags | kFieldDefaulted> defaulted() const { return with_flags<kFieldDefaulted>(); }
  // Like `defaulted`, and the schema shows the default value.
  constexpr Field<R, M, Flags | kFieldDefaulted | kFieldSchemaDefault> defaulted_in_schema() const {
    return with_flags<kFieldDefaulted | kFieldSchemaDefault>();
  }
  // The schema shows the default value; reading is not changed (for a field whose default comes from
  // another rule, such as `default_if_missing`, or an optional whose default is unset).
  constexpr Field<R, M, Flags | kFieldSchemaDefault> shows_default() const {
    return with_flags<kFieldSchemaDefault>();
  }
  // The schema's "type" also admits null (an optional the reader takes null for).
  constexpr Field<R, M, Flags | kFieldSchemaNullable> nullable_in_schema() const {
    return with_flags<kFieldSchemaNullable>();
  }
  // Missing keeps the value of a default-constructed record; null goes to the member's reader like
  // any other value (a type error unless the member takes null).
  constexpr Field<R, M, Flags | kFieldDefaultIfMissing> default_if_missing() const {
    return with_flags<kFieldDefaultIfMissing>();
  }
  // Empty collections, objects and strings (and null JSON) are not written.
  constexpr Field<R, M, Flags | kFieldSkipIfEmpty> skip_if_empty() const { return with_flags<kFieldSkipIfEmpty>(); }
  // A value equal to that of a default-constructed record is not written.
  constexpr Field<R, M, Flags | kFieldSkipIfDefault> skip_if_default() const {
    return with_flags<kFieldSkipIfDefault>();
  }
  // A value for which `predicate` answers true is not written.
  constexpr Field skip_when(bool (*predicate)(const M&)) const {
    Field out = *this;
    out.skip = predicate;
    return out;
  }
  // Read but never written (secrets that persisted state must not hold).
  constexpr Field<R, M, Flags | kFieldReadOnly> read_only() const { return with_flags<kFieldReadOnly>(); }
  // For an optional whose default is set: missing keeps the default, null clears it, and an unset
  // value is written as null so that it reads back unset.
  constexpr Field<R, M, Flags | kFieldNullIsUnset> null_is_unset() const { return with_flags<kFieldNullIsUnset>(); }
  constexpr Field described(std::string_view text) const {
    Field out = *this;
    out.description = text;
    return out;
  }
  constexpr Field also_read_as(std::string_view second_key) const {
    Field out = *this;
    out.alias = second_key;
    return out;
  }
  constexpr Field with_format(std::string_view schema_format) const {
    Field out = *this;
    out.format = schema_format;
    return out;
  }

 private:
  template <unsigned Added>
  constexpr Field<R, M, Flags | Added> with_flags() const {
    return {key, member, skip, description, alias, format};
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

template <class T>
concept Record = requires { T::fields(); };

// A record that declares `static constexpr bool kDenyUnknownFields = true;` refuses an object with
// a key that names none of its fields: "unknown field `x`, expected one of `a`, `b`" (second
// spellings listed too), and its schema allows no additional properties. Other records ignore such
// keys.
template <class T>
concept DeniesUnknownFields = requires { requires T::kDenyUnknownFields; };

template <class E>
concept DescribedEnum = std::is_enum_v<E> && boost::describe::has_describe_enumerators<E>::value;

// How a described enumeration is spelled in JSON. By default: its enumerator names, read from the
// name or from the one-key object form ({"name": null} or {"name": {}}). Specialize to give JSON
// names that are not C++ names (in the order the enumerators are described), or to read the plain
// string only:
//   template <> struct base::EnumJson<ServiceTier> {
//     static constexpr std::array<std::string_view, 2> names{"auto", "default"};
//     static constexpr bool strings_only = true;
//   };
template <class E>
struct EnumJson {};

// The tag key of a variant of records; specialize for another key. A specialization may also give
// the enumeration's `name`, which type errors then mention ("internally tagged enum Name").
template <class V>
struct VariantTag {
  static constexpr std::string_view key = "kind";
};

namespace detail {

template <class T>
inline constexpr bool dependent_false = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<OptionalBox<T>> : std::true_type {};

template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};

// The unqualified name of T without template arguments ("AgentEvent"), for error messages.
template <class T>
constexpr std::string_view type_name() {
  std::string_view name = __PRETTY_FUNCTION__;
  const auto start = name.find("T = ");
  if (start == std::string_view::npos) return "record";
  name.remove_prefix(start + 4);
  name = name.substr(0, name.find_first_of(";]"));
  name = name.substr(0, name.find('<'));
  if (const auto colon = name.rfind("::"); colon != std::string_view::npos) name.remove_prefix(colon + 2);
  return name;
}

}  // namespace detail

template <class T>
struct Codec {
  static_assert(detail::dependent_false<T>, "no codec for this type: give it fields() or a Codec<T>");
};

// The codecs compiled once, in one file: a record's, by its field list (this template), and a
// tagged variant's (its specialization below). Declared here, defined in record_codec.hpp. Naming
// `RecordCodec<T>` checks nothing of `T`, so a header that declares the codec of its records
// instantiates none of their field lists; `Codec<T>` of such a type derives from it.
// `write_members` writes the fields into an object the caller opened (tagged variants put their tag
// first).
template <class T>
struct RecordCodec {
  static void write(Writer& w, const T& v);
  static void write_members(Writer& w, const T& v);
  static Decoded<T> read(const Json& json);
};

template <class T>
  requires Record<T>
struct Codec<T> : RecordCodec<T> {};

// ---- Enumerations ----

namespace detail {

template <class E>
struct EnumTable {
  template <template <class...> class L, class... D>
  static constexpr auto names_of(L<D...>*) {
    return std::array<std::string_view, sizeof...(D)>{std::string_view(D::name)...};
  }
  template <template <class...> class L, class... D>
  static constexpr auto values_of(L<D...>*) {
    return std::array<E, sizeof...(D)>{D::value...};
  }
  using List = boost::describe::describe_enumerators<E>;
  static constexpr auto values = values_of(static_cast<List*>(nullptr));
  static constexpr auto names = [] {
    if constexpr (requires { EnumJson<E>::names; }) {
      static_assert(EnumJson<E>::names.size() == values.size(), "EnumJson names one enumerator each");
      return EnumJson<E>::names;
    } else {
      return names_of(static_cast<List*>(nullptr));
    }
  }();
  static constexpr bool strings_only = [] {
    if constexpr (requires { EnumJson<E>::strings_only; }) {
      return static_cast<bool>(EnumJson<E>::strings_only);
    } else {
      return false;
    }
  }();
};

std::string expecting_enum(std::string_view name);

// The index of the name `json` gives: a string, or (unless `strings_only`) a one-key object whose
// member is null or an empty object.
Decoded<std::size_t> read_enum_index(const Json& json, std::span<const std::string_view> names,
                                     std::string_view type_name, bool strings_only);

}  // namespace detail

// The JSON name of a described enumerator; empty for a value that names none.
template <DescribedEnum E>
constexpr std::string_view enum_name(E value) {
  using Table = detail::EnumTable<E>;
  for (std::size_t i = 0; i < Table::values.size(); ++i) {
    if (Table::values[i] == value) return Table::names[i];
  }
  return {};
}

// ---- Scalars, containers and enumerations (small, defined here) ----

// Described enumerations.
template <class T>
  requires DescribedEnum<T>
struct Codec<T> {
  static void write(Writer& w, const T& v) {
    if (const auto name = enum_name(v); !name.empty()) return w.value(name);
    w.null();
  }

  static Decoded<T> read(const Json& json) {
    using Table = detail::EnumTable<T>;
    auto index = detail::read_enum_index(json, Table::names, detail::type_name<T>(), Table::strings_only);
    if (!index) return base::forward_error(std::move(index));
    return Table::values[*index];
  }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.value(v); }
  static Decoded<bool> read(const Json& json) {
    if (json.is_boolean()) return json.get<bool>();
    return std::unexpected(decode_error::invalid_type(json, "a boolean"));
  }
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  constexpr std::size_t bits = sizeof(I) * 8;
  if constexpr (std::is_unsigned_v<I>) {
    return bits == 8 ? "u8" : bits == 16 ? "u16" : bits == 32 ? "u32" : "u64";
  } else {
    return bits == 8 ? "i8" : bits == 16 ? "i16" : bits == 32 ? "i32" : "i64";
  }
}
}  // namespace detail

template <class I>
  requires(std::integral<I> && !std::same_as<I, bool>)
struct Codec<I> {
  static void write(Writer& w, I v) { w.value(v); }
  static Decoded<I> read(const Json& json) {
    if constexpr (std::is_unsigned_v<I>) {
      auto v = read_unsigned(json, std::numeric_limits<I>::max(), detail::integer_name<I>());
      if (!v) return base::forward_error(std::move(v));
      return static_cast<I>(*v);
    } else {
      auto v = read_signed(json, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                           detail::integer_name<I>());
      if (!v) return base::forward_error(std::move(v));
      return static_cast<I>(*v);
    }
  }
};

template <>
struct Codec<double> {
  static void write(Writer& w, double v) { w.value(v); }
  static Decoded<double> read(const Json& json);
};

template <>
struct Codec<float> {
  static void write(Writer& w, float v) { w.value(static_cast<double>(v)); }
  static Decoded<float> read(const Json& json);
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.value(std::string_view(v)); }
  static Decoded<std::string> read(const Json& json) {
    if (json.is_string()) return json.get_ref<const std::string&>();
    return std::unexpected(decode_error::invalid_type(json, "a string"));
  }
};

template <>
struct Codec<Json> {
  static void write(Writer& w, const Json& v) { w.value(v); }
  static Decoded<Json> read(const Json& json) { return json; }
};

// RFC 3339 text in UTC.
template <>
struct Codec<Timestamp> {
  static void write(Writer& w, const Timestamp& v);
  static Decoded<Timestamp> read(const Json& json);
};

// Optionals, inline or boxed: the value, or null when unset.
template <class O>
struct OptionalCodec {
  using T = typename O::value_type;
  static void write(Writer& w, const O& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Decoded<O> read(const Json& json) {
    if (json.is_null()) return O();
    auto v = Codec<T>::read(json);
    if (!v) return base::forward_error(std::move(v));
    return O(std::move(*v));
  }
};

template <class T>
struct Codec<std::optional<T>> : OptionalCodec<std::optional<T>> {};
template <class T>
struct Codec<OptionalBox<T>> : OptionalCodec<OptionalBox<T>> {};

// Boxed values are written and read as the value itself.
template <class T>
struct Codec<Box<T>> {
  static void write(Writer& w, const Box<T>& v) { Codec<T>::write(w, *v); }
  static Decoded<Box<T>> read(const Json& json) {
    auto v = Codec<T>::read(json);
    if (!v) return base::forward_error(std::move(v));
    return Box<T>(std::move(*v));
  }
};

// A sequence of `T`s as a JSON array.
template <class T, class Range>
void write_array(Writer& w, const Range& elements) {
  w.begin_array();
  for (const auto& element : elements) Codec<T>::write(w, element);
  w.end_array();
}

template <class T>
struct Codec<std::vector<T>> {
  static void write(Writer& w, const std::vector<T>& v) { write_array<T>(w, v); }
  static Decoded<std::vector<T>> read(const Json& json) {
    if (!json.is_array()) return std::unexpected(decode_error::invalid_type(json, "a sequence"));
    std::vector<T> out;
    out.reserve(json.size());
    for (const auto& element : json.get_ref<const Json::array_t&>()) {
      auto v = Codec<T>::read(element);
      if (!v) return base::forward_error(std::move(v));
      out.push_back(std::move(*v));
    }
    return out;
  }
};

// What writes the shared lists of T on this thread instead of the plain array writer, while set:
// one that writes the same long lists again and again keeps their elements' texts.
template <class T>
class SharedListWriter {
 public:
  virtual void write(Writer& w, const SharedList<T>& list) = 0;
  static inline thread_local SharedListWriter* active = nullptr;

 protected:
  ~SharedListWriter() = default;
};

// Written and read as the list itself.
template <class T>
struct Codec<SharedList<T>> {
  static void write(Writer& w, const SharedList<T>& v) {
    if (auto* writer = SharedListWriter<T>::active) {
      writer->write(w, v);
      return;
    }
    write_array<T>(w, v.get());
  }
  static Decoded<SharedList<T>> read(const Json& json) {
    auto v = Codec<std::vector<T>>::read(json);
    if (!v) return base::forward_error(std::move(v));
    return SharedList<T>(std::move(*v));
  }
};

template <class T>
struct Codec<std::set<T>> {
  static void write(Writer& w, const std::set<T>& v) {
    w.begin_array();
    for (const auto& element : v) Codec<T>::write(w, element);
    w.end_array();
  }
  static Decoded<std::set<T>> read(const Json& json) {
    if (!json.is_array()) return std::unexpected(decode_error::invalid_type(json, "a sequence"));
    std::set<T> out;
    for (const auto& element : json.get_ref<const Json::array_t&>()) {
      auto v = Codec<T>::read(element);
      if (!v) return base::forward_error(std::move(v));
      out.insert(std::move(*v));
    }
    return out;
  }
};

// Objects keyed by text; std::map keeps the keys sorted by byte value.
template <class T, class Compare>
struct Codec<std::map<std::string, T, Compare>> {
  using Map = std::map<std::string, T, Compare>;
  static void write(Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, element] : v) {
      w.key(k);
      Codec<T>::write(w, element);
    }
    w.end_object();
  }
  static Decoded<Map> read(const Json& json) {
    if (!json.is_object()) return std::unexpected(decode_error::invalid_type(json, "a map"));
    Map out;
    for (const auto& [k, element] : json.get_ref<const Json::object_t&>()) {
      auto v = Codec<T>::read(element);
      if (!v) return base::forward_error(std::move(v));
      out.emplace_hint(out.end(), k, std::move(*v));
    }
    return out;
  }
};

// Written and read as the object itself.
template <>
struct Codec<SharedJsonObject> {
  static void write(Writer& w, const SharedJsonObject& v) { Codec<JsonObject>::write(w, v.get()); }
  static Decoded<SharedJsonObject> read(const Json& json) {
    auto v = Codec<JsonObject>::read(json);
    if (!v) return base::forward_error(std::move(v));
    return SharedJsonObject(std::move(*v));
  }
};

// What writes the large shared values on this thread when a writer builds a tree, instead of
// copying them into it, while set: a host that converts the tree keeps the values beside it and
// converts each once.
class SharedJsonTreeWriter {
 public:
  virtual void write(Writer& w, const SharedJson& value) = 0;
  static inline thread_local SharedJsonTreeWriter* active = nullptr;

 protected:
  ~SharedJsonTreeWriter() = default;
};

// Written as the value: a text writer takes a large value's own text, written once for all
// writers; a short text or a number is written as it stands.
template <>
struct Codec<SharedJson> {
  static constexpr std::size_t kKeptTextBytes = 1024;
  // Whether a value is written apart: a container, or a text of at least `kKeptTextBytes`.
  static bool large(const Json& json) {
    return json.is_structured() ||
           (json.is_string() && json.get_ref<const std::string&>().size() >= kKeptTextBytes);
  }
  // The same, read without building a borrowed text.
  static bool large(const SharedJson& value) {
    if (auto text = value.string_value()) return text->size() >= kKeptTextBytes;
    return large(value.get());
  }
  static void write(Writer& w, const SharedJson& v) {
    if (!large(v)) {
      w.value(v.get());
    } else if (w.writes_text()) {
      w.written_value(v.text());
    } else if (auto* writer = SharedJsonTreeWriter::active) {
      writer->write(w, v);
    } else {
      w.value(v.get());
    }
  }
  static Decoded<SharedJson> read(const Json& json) { return SharedJson(json); }
};

// Shared values are written as the value (null when empty) and read into a new shared value.
template <class T>
struct Codec<std::shared_ptr<T>> {
  using U = std::remove_const_t<T>;
  static void write(Writer& w, const std::shared_ptr<T>& v) {
    if (v) {
      Codec<U>::write(w, *v);
    } else {
      w.null();
    }
  }
  static Decoded<std::shared_ptr<T>> read(const Json& json) {
    auto v = Codec<U>::read(json);
    if (!v) return base::forward_error(std::move(v));
    return std::shared_ptr<T>(std::make_shared<U>(std::move(*v)));
  }
};

// Variants of records tagged by "kind": {"kind":"text","content":"hi"}. Declared here, defined in
// record_codec.hpp; each alternative goes through its own codec.
template <class... A>
struct RecordCodec<std::variant<A...>> {
  using V = std::variant<A...>;
  static constexpr std::array<std::string_view, sizeof...(A)> kNames{std::string_view(A::kKind)...};

  static void write(Writer& w, const V& v);
  static Decoded<V> read(const Json& json);
};

template <class... A>
struct Codec<std::variant<A...>> : RecordCodec<std::variant<A...>> {};

// ---- Entry points ----

// Compact text, keys in declaration order.
template <class T>
std::string to_json_text(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  return w.take();
}

// As a JSON value (objects sorted).
template <class T>
Json to_json(const T& value) {
  Json out;
  Writer w(out);
  Codec<T>::write(w, value);
  return out;
}

// For records holding values that may have no JSON form (the writer's `fail`): the text, or the
// first reason writing failed.
template <class T>
std::expected<std::string, std::string> try_to_json_text(const T& value) {
  Writer w;
  Codec<T>::write(w, value);
  if (w.failure()) return std::unexpected(*w.failure());
  return w.take();
}

// As a JSON value, or the first reason writing failed.
template <class T>
std::expected<Json, std::string> try_to_json(const T& value) {
  Json out;
  Writer w(out);
  Codec<T>::write(w, value);
  if (w.failure()) return std::unexpected(*w.failure());
  return out;
}

template <class T>
Decoded<T> from_json(const Json& json) {
  return Codec<T>::read(json);
}

// Strict about repeated keys at every depth.
template <class T>
Decoded<T> from_json_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return base::forward_error(std::move(parsed));
  if constexpr (std::same_as<T, Json>) {
    return parsed;
  } else {
    return Codec<T>::read(*parsed);
  }
}

}  // namespace quorvantis::base

// In a header, at global scope: the codec of the record or tagged variant `T` (its full name) is
// compiled elsewhere, in the one file that defines it with QUORVANTIS_DEFINE_RECORD(T).
#define QUORVANTIS_DECLARE_RECORD(...) extern template struct ::quorvantis::base::RecordCodec<__VA_ARGS__>
