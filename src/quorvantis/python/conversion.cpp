#include "quorvantis/python/conversion.hpp"

#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/python/gil_safe_ref.hpp"

namespace quorvantis::python::conversion {

using base::Json;

namespace {

// Deeper values take the general path, which reports cycles and runaway nesting as `json` does.
constexpr int kFastPathDepth = 200;

// Plain built-in values converted directly; gives up (no exception set) at anything `json.dumps`
// would treat specially, so the result never differs from the general path.
bool fast_to_json(PyObject* object, Json& out, int depth) {
  if (depth > kFastPathDepth) return false;
  if (object == Py_None) {
    out = nullptr;
    return true;
  }
  if (object == Py_True || object == Py_False) {
    out = object == Py_True;
    return true;
  }
  if (PyLong_CheckExact(object)) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(object, &overflow);
    if (overflow == 0) {
      out = static_cast<std::int64_t>(value);
      return true;
    }
    if (overflow > 0) {
      unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(object);
      if (unsigned_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      out = static_cast<std::uint64_t>(unsigned_value);
      return true;
    }
    return false;
  }
  if (PyFloat_CheckExact(object)) {
    double value = PyFloat_AS_DOUBLE(object);
    if (!std::isfinite(value)) return false;
    out = value;
    return true;
  }
  if (PyUnicode_CheckExact(object)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(object, &size);
    if (!data) {
      PyErr_Clear();  // lone surrogates: leave them to json.dumps' escapes
      return false;
    }
    out = std::string(data, static_cast<std::size_t>(size));
    return true;
  }
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    Py_ssize_t size = PySequence_Fast_GET_SIZE(object);
    PyObject** items = PySequence_Fast_ITEMS(object);
    Json array = Json::array();
    array.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      Json item;
      if (!fast_to_json(items[i], item, depth + 1)) return false;
      array.push_back(std::move(item));
    }
    out = std::move(array);
    return true;
  }
  if (PyDict_CheckExact(object)) {
    Json result = Json::object();
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(object, &position, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(key, &size);
      if (!data) {
        PyErr_Clear();
        return false;
      }
      Json item;
      if (!fast_to_json(value, item, depth + 1)) return false;
      // A dict this module built lists its keys in the object's order: each goes at the end.
      auto& fields = result.get_ref<Json::object_t&>();
      fields.emplace_hint(fields.end(), std::string(data, static_cast<std::size_t>(size)), std::move(item));
    }
    out = std::move(result);
    return true;
  }
  return false;
}

std::optional<Json> parse_text(PyObject* text) {
  std::string_view view;
  if (!utf8_view(text, view)) return std::nullopt;
  try {
    return Json::parse(view);
  } catch (const Json::exception& error) {
    raise(PyExc_ValueError, "{}{}", kNotSerializable, error.what());
    return std::nullopt;
  }
}

// The attribute, or null with nothing raised when it cannot be read.
Ref optional_attribute(PyObject* object, PyObject* name) {
  Ref attribute = Ref::check(PyObject_GetAttr(object, name));
  if (!attribute) PyErr_Clear();
  return attribute;
}

// The key objects of one conversion, reused as `json.loads` reuses them: a history repeats a few
// keys in every message, and a reused key is neither decoded nor hashed again. Small and searched
// in order; keys past its capacity are decoded each time.
// The shared values of the tree being converted on this thread, if it was written keeping them.
thread_local const SharedValues* shared_values = nullptr;

// Markers are empty byte strings whose subtype is this base plus the value's index: no value a
// record writes is one.
constexpr std::uint64_t kSharedValueMarker = 0x7176'5f73'6861'0000;

class KeyMemo {
 public:
  Ref key(const std::string& text) {
    for (const Entry& entry : entries_) {
      if (entry.text == text) return entry.object;
    }
    Ref object = Ref::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (object && entries_.size() < kCapacity) entries_.push_back(Entry{text, object});
    return object;
  }

 private:
  static constexpr std::size_t kCapacity = 48;
  struct Entry {
    std::string_view text;  // the key inside the value being converted
    Ref object;
  };
  std::vector<Entry> entries_;
};

Ref build(const Json& value, KeyMemo& keys);

Ref build_container(const Json& value, KeyMemo& keys) {
  if (Py_EnterRecursiveCall(" while converting a JSON value")) return nullptr;
  Ref result;
  if (value.is_array()) {
    result = Ref::check(PyList_New(static_cast<Py_ssize_t>(value.size())));
    Py_ssize_t index = 0;
    for (const Json& item : value) {
      if (!result) break;
      Ref converted = build(item, keys);
      if (!converted) {
        result.reset();
        break;
      }
      PyList_SET_ITEM(result.get(), index++, converted.release());
    }
  } else {
    result = Ref::check(PyDict_New());
    for (auto it = value.begin(); result && it != value.end(); ++it) {
      Ref key = keys.key(it.key());
      Ref converted = key ? build(it.value(), keys) : Ref();
      if (!converted || PyDict_SetItem(result.get(), key.get(), converted.get()) < 0) result.reset();
    }
  }
  Py_LeaveRecursiveCall();
  return result;
}

Ref build(const Json& value, KeyMemo& keys) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return Ref::borrow(Py_None);
    case Json::value_t::boolean:
      return Ref::borrow(value.get<bool>() ? Py_True : Py_False);
    case Json::value_t::number_integer:
      return Ref::check(PyLong_FromLongLong(value.get<std::int64_t>()));
    case Json::value_t::number_unsigned:
      return Ref::check(PyLong_FromUnsignedLongLong(value.get<std::uint64_t>()));
    case Json::value_t::number_float: {
      // The JSON text of a non-finite float is null.
      double number = value.get<double>();
      return std::isfinite(number) ? Ref::check(PyFloat_FromDouble(number)) : Ref::borrow(Py_None);
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return Ref::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    }
    case Json::value_t::array:
    case Json::value_t::object:
      return build_container(value, keys);
    case Json::value_t::binary: {
      if (shared_values) {
        if (Ref kept = shared_values->python_at(value)) return kept;
        if (PyErr_Occurred()) return nullptr;
      }
      // No JSON text of its own: the writer's form, an object of the bytes and their subtype.
      const auto& binary = value.get_binary();
      Json written = {{"bytes", std::vector<std::uint8_t>(binary.begin(), binary.end())},
                      {"subtype", binary.has_subtype() ? Json(binary.subtype()) : Json(nullptr)}};
      KeyMemo own_keys;  // `written` dies before `keys` would be searched again
      return build(written, own_keys);
    }
  }
  return Ref::borrow(Py_None);
}

}  // namespace

std::optional<Json> py_to_json(ModuleState& state, PyObject* object) {
  Json fast;
  if (fast_to_json(object, fast, 0)) return fast;

  if (Ref method = optional_attribute(object, state.names.model_dump_json)) {
    Ref text = Ref::check(PyObject_CallNoArgs(method.get()));
    if (!text) return std::nullopt;
    return parse_text(text.get());
  }
  if (Ref method = optional_attribute(object, state.names.model_dump)) {
    Ref dumped = Ref::check(PyObject_CallNoArgs(method.get()));
    if (!dumped) return std::nullopt;
    return py_to_json(state, dumped.get());
  }
  PyObject* dumps = state.get(Imported::json_dumps);
  if (!dumps) return std::nullopt;
  Ref text = Ref::check(PyObject_CallOneArg(dumps, object));
  if (!text) return std::nullopt;
  return parse_text(text.get());
}

std::optional<Json> plain_to_json(PyObject* object) {
  Json plain;
  if (!fast_to_json(object, plain, 0)) return std::nullopt;
  return plain;
}

Ref json_to_py(const Json& value) {
  KeyMemo keys;
  return build(value, keys);
}

void SharedValues::write(base::Writer& w, const base::SharedJson& value) {
  w.value(Json::binary({}, kSharedValueMarker + values_.size()));
  values_.push_back(value);
}

Ref SharedValues::python_at(const Json& marker) const {
  const auto& binary = marker.get_binary();
  if (!binary.empty() || !binary.has_subtype() || binary.subtype() < kSharedValueMarker ||
      binary.subtype() - kSharedValueMarker >= values_.size()) {
    return nullptr;
  }
  return shared_json_to_py(values_[binary.subtype() - kSharedValueMarker]);
}

Ref shared_json_to_py(const base::SharedJson& value) {
  std::shared_ptr<void>* slot = value.host_slot();
  if (slot && *slot) return copy_json_py(static_cast<const GilSafeRef*>(slot->get())->get());
  const SharedValues* outer = std::exchange(shared_values, nullptr);
  Ref built = json_to_py(value.get());
  shared_values = outer;
  if (!built || !slot || !base::Codec<base::SharedJson>::large(value)) return built;
  // Kept as built; this caller, like every later one, gets a copy it may change.
  *slot = std::make_shared<GilSafeRef>(GilSafeRef::borrow(built.get()));
  return copy_json_py(built.get());
}

std::optional<base::SharedJson> py_to_shared_json(ModuleState& state, PyObject* object) {
  if (PyUnicode_CheckExact(object)) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(object, &size)) {
      const std::string_view text(data, static_cast<std::size_t>(size));
      if (text.size() < base::Codec<base::SharedJson>::kKeptTextBytes) return base::SharedJson(std::string(text));
      // A string's UTF-8, once made, stays as it is while the string lives, so the value borrows
      // it instead of copying it; and decoding it would build an equal `str`, so the string itself
      // stands for the value's Python form.
      auto owner = std::make_shared<GilSafeRef>(GilSafeRef::borrow(object));
      base::SharedJson value = base::SharedJson::borrowed_text(text, owner);
      *value.host_slot() = std::move(owner);
      return value;
    }
    PyErr_Clear();  // lone surrogates: the general path escapes them
  }
  auto json = py_to_json(state, object);
  if (!json) return std::nullopt;
  return base::SharedJson(std::move(*json));
}

Ref json_to_py(const Json& value, const SharedValues& values) {
  if (values.empty()) return json_to_py(value);
  const SharedValues* outer = std::exchange(shared_values, &values);
  Ref converted = json_to_py(value);
  shared_values = outer;
  return converted;
}

namespace {

Ref copy_json_py_at(PyObject* value, int depth) {
  const bool dict = PyDict_CheckExact(value);
  if (!dict && !PyList_CheckExact(value)) return Ref::borrow(value);
  // The interpreter's check costs a thread-local lookup a level: only deep values pay it.
  const bool guarded = depth >= kFastPathDepth;
  if (guarded && Py_EnterRecursiveCall(" while copying a JSON value")) return nullptr;
  Ref copy;
  if (dict) {
    copy = Ref::check(PyDict_Copy(value));
    // The collector tracks every dict that holds a dict or a list: an untracked one is copied whole.
    const bool nested = PyObject_GC_IsTracked(value);
    Py_ssize_t position = 0;
    PyObject *key, *item;
    // Replacing the value of a key keeps the set of keys, which the iteration allows.
    while (nested && copy && PyDict_Next(copy.get(), &position, &key, &item)) {
      if (!PyDict_CheckExact(item) && !PyList_CheckExact(item)) continue;
      Ref fresh = copy_json_py_at(item, depth + 1);
      if (!fresh || PyDict_SetItem(copy.get(), key, fresh.get()) < 0) copy.reset();
    }
  } else {
    const Py_ssize_t size = PyList_GET_SIZE(value);
    copy = Ref::check(PyList_New(size));
    for (Py_ssize_t i = 0; copy && i < size; ++i) {
      Ref fresh = copy_json_py_at(PyList_GET_ITEM(value, i), depth + 1);
      if (!fresh) {
        copy.reset();
        break;
      }
      PyList_SET_ITEM(copy.get(), i, fresh.release());
    }
  }
  if (guarded) Py_LeaveRecursiveCall();
  return copy;
}

}  // namespace

Ref copy_json_py(PyObject* value) { return copy_json_py_at(value, 0); }

namespace {

// A container of the copy passes when its one holder is the container above it.
bool untouched_copy_at(PyObject* copy, PyObject* value, int depth) {
  const bool dict = PyDict_CheckExact(value);
  if (!dict && !PyList_CheckExact(value)) return copy == value;
  if (copy == value || Py_TYPE(copy) != Py_TYPE(value) || Py_REFCNT(copy) != 1) return false;
  const bool guarded = depth >= kFastPathDepth;
  if (guarded && Py_EnterRecursiveCall(" while comparing a JSON value")) {
    PyErr_Clear();
    return false;
  }
  bool same = true;
  if (dict) {
    same = PyDict_GET_SIZE(copy) == PyDict_GET_SIZE(value);
    Py_ssize_t at_copy = 0, at_value = 0;
    PyObject *copy_key, *copy_item, *key, *item;
    while (same && PyDict_Next(value, &at_value, &key, &item)) {
      same = PyDict_Next(copy, &at_copy, &copy_key, &copy_item) && copy_key == key &&
             untouched_copy_at(copy_item, item, depth + 1);
    }
  } else {
    const Py_ssize_t size = PyList_GET_SIZE(value);
    same = PyList_GET_SIZE(copy) == size;
    for (Py_ssize_t i = 0; same && i < size; ++i) {
      same = untouched_copy_at(PyList_GET_ITEM(copy, i), PyList_GET_ITEM(value, i), depth + 1);
    }
  }
  if (guarded) Py_LeaveRecursiveCall();
  return same;
}

}  // namespace

bool untouched_copy(PyObject* copy, PyObject* value) { return untouched_copy_at(copy, value, 0); }

std::optional<Json> optional_py_to_metadata(ModuleState& state, PyObject* object) {
  if (!object) return Json::object();
  auto value = py_to_json(state, object);
  if (!value) return std::nullopt;
  if (value->is_null()) return Json::object();
  if (!value->is_object()) {
    raise(PyExc_ValueError, "{}", kMetadataNotObject);
    return std::nullopt;
  }
  return value;
}

namespace detail {

Ref serialize_failed(const char* what) {
  raise(PyExc_RuntimeError, "{}{}", kSerializeFailed, what);
  return nullptr;
}

}  // namespace detail
}  // namespace quorvantis::python::conversion
