#pragma once
// Every value crosses the Python boundary as JSON. All functions here run with the interpreter lock
// held and report failure as a Python exception (an empty result).

#include <concepts>
#include <exception>
#include <optional>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

#if __has_include("quorvantis/base/record.hpp")
#include "quorvantis/base/record.hpp"
#define QUORVANTIS_HAS_RECORD_CODEC 1
#endif

namespace quorvantis::python::conversion {

inline constexpr const char* kNotSerializable = "value is not JSON serializable: ";
inline constexpr const char* kSerializeFailed = "failed to serialize value: ";
inline constexpr const char* kMetadataNotObject = "metadata must be a JSON object";

// None is null; objects with `model_dump_json` or `model_dump` go through them; anything else
// through `json.dumps`. Text that is not JSON (NaN, Infinity) is a ValueError.
std::optional<base::Json> py_to_json(ModuleState& state, PyObject* object);
// `py_to_json` of a value made only of exact dicts with `str` keys, lists, tuples, strings, integers,
// finite floats, booleans and None; nullopt, with nothing raised, for any other value.
std::optional<base::Json> plain_to_json(PyObject* object);

// The value as `json.loads` reads its compact text: dict keys in sorted order, integral floats stay
// floats.
Ref json_to_py(const base::Json& value);
// A copy of a value `json_to_py` built, for a holder who may change it: new dicts and lists over
// the same immutable leaves, which are neither decoded nor hashed again.
Ref copy_json_py(PyObject* value);
// Whether `copy`, a copy of `value` made by `copy_json_py`, is still one that nobody else holds:
// every container in it held only by the one above it (the top one by its caller alone), of exact
// type, with the same keys in the same order and the very same objects at every place that holds
// no container. Such a copy can be handed out again in place of a new one. The lock must be held.
bool untouched_copy(PyObject* copy, PyObject* value);

#ifdef QUORVANTIS_HAS_RECORD_CODEC
// The large shared values (tool results) a record's tree was written without, each left in its
// place as a marker. Converted with them, a value crosses into Python once: its Python form is kept
// with the value, and every later conversion hands out a copy of it (the same strings in fresh
// containers). Keeping may start without the interpreter lock; converting needs it.
class SharedValues final : base::SharedJsonTreeWriter {
 public:
  // While it lives, trees written on this thread leave the values out and keep them here.
  class Keeping {
   public:
    explicit Keeping(SharedValues& values) : previous_(active) { active = &values; }
    ~Keeping() { active = previous_; }
    Keeping(const Keeping&) = delete;
    Keeping& operator=(const Keeping&) = delete;

   private:
    base::SharedJsonTreeWriter* previous_;
  };

  bool empty() const { return values_.empty(); }
  // The Python form of the value behind a marker; null when `marker` is none of ours.
  Ref python_at(const base::Json& marker) const;

 private:
  void write(base::Writer& w, const base::SharedJson& value) override;
  std::vector<base::SharedJson> values_;
};

// `json_to_py` of a tree written while `values` kept its shared values.
Ref json_to_py(const base::Json& value, const SharedValues& values);

// `py_to_json` as a shared value. A large text converted from an exact `str` keeps that `str` as its
// Python form, so no later conversion decodes it: the text reads back as that very string.
std::optional<base::SharedJson> py_to_shared_json(ModuleState& state, PyObject* object);

// The value's Python form: the one kept with it, else converted (and kept when it is large).
Ref shared_json_to_py(const base::SharedJson& value);

#endif

// Absent or None is the empty object; any other JSON kind than an object is a ValueError.
std::optional<base::Json> optional_py_to_metadata(ModuleState& state, PyObject* object);

namespace detail {

// Raises RuntimeError "failed to serialize value: {what}"; returns null.
Ref serialize_failed(const char* what);

template <typename T>
base::Json to_json_value(const T& value) {
  if constexpr (std::same_as<T, base::Json>) {
    return value;
#ifdef QUORVANTIS_HAS_RECORD_CODEC
  } else if constexpr (requires { base::to_json(value); }) {
    return base::to_json(value);
#endif
  } else {
    return base::Json(value);
  }
}

}  // namespace detail

// A native value through its own JSON form; an absent optional is None.
template <typename T>
Ref serialize_to_py(const T& value) {
  base::Json json;
  try {
    json = detail::to_json_value(value);
  } catch (const std::exception& error) {
    return detail::serialize_failed(error.what());
  }
  return json_to_py(json);
}

template <typename T>
Ref serialize_to_py(const std::optional<T>& value) {
  if (!value) return Ref::borrow(Py_None);
  return serialize_to_py(*value);
}

// `serialize_to_py` as a value, for the wrap step of a future.
inline constexpr auto serialized = [](const auto& value) { return serialize_to_py(value); };

#ifdef QUORVANTIS_HAS_RECORD_CODEC
// The record through its JSON form, converted as `serialize_to_py` does, each large shared value
// in it crossing once.
template <typename T>
Ref record_to_py(const T& value) {
  SharedValues values;
  base::Json json;
  try {
    SharedValues::Keeping keeping(values);
    json = base::to_json(value);
  } catch (const std::exception& error) {
    return detail::serialize_failed(error.what());
  }
  return json_to_py(json, values);
}
// Reads `json` as the record `T`; a mismatch raises ValueError "invalid {label}: {reason}".
template <typename T>
std::optional<T> decode_record(const base::Json& json, std::string_view label) {
  auto decoded = base::from_json<T>(json);
  if (!decoded) {
    raise(PyExc_ValueError, "invalid {}: {}", label, decoded.error().display());
    return std::nullopt;
  }
  return std::move(*decoded);
}

// The object's JSON form read as the record `T`: the conversion's own error, or the ValueError above.
template <typename T>
std::optional<T> py_to_record(ModuleState& state, PyObject* object, std::string_view label) {
  auto json = py_to_json(state, object);
  if (!json) return std::nullopt;
  return decode_record<T>(*json, label);
}
#endif

}  // namespace quorvantis::python::conversion
