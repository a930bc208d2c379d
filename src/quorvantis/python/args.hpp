#pragma once
// The argument matching and conversions under every callable's signature (signature.hpp):
// arguments in signature order, converted before the body runs, with CPython-style errors.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

enum class ParamKind : std::uint8_t { positional_only, positional_or_keyword, keyword_only };

struct ParamInfo {
  std::string_view name;
  bool required = true;
  ParamKind kind = ParamKind::positional_or_keyword;
};

// How a conversion failure names its parameter.
enum class ArgumentErrors {
  prefix,  // "argument 'x': <conversion message>"
  note,    // the conversion's own message, with the note "while processing 'x'"
};

class Arguments {
 public:
  // Matches the vectorcall arguments to `params`. On failure returns nothing with a TypeError set:
  // too many positional arguments, an unexpected or repeated keyword, a positional-only parameter
  // named, a missing required argument.
  static std::optional<Arguments> parse(std::string_view function, std::span<const ParamInfo> params,
                                        PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                                        ArgumentErrors errors = ArgumentErrors::prefix);

  // The same for tp_new/tp_init style calls (a tuple and a dict of keywords).
  static std::optional<Arguments> parse_tuple(std::string_view function, std::span<const ParamInfo> params,
                                              PyObject* args, PyObject* kwargs,
                                              ArgumentErrors errors = ArgumentErrors::prefix);

  // The argument at signature position `index`, or null when it was left out.
  PyObject* get(std::size_t index) const { return values_[index]; }
  bool given(std::size_t index) const { return values_[index] != nullptr; }

  // Converts the argument at `index` into `out`. A left-out argument leaves `out` (its default)
  // untouched. Returns false with the exception set, naming the parameter.
  template <typename T>
  bool convert(std::size_t index, T& out) const;

 private:
  Arguments(std::span<const ParamInfo> params, ArgumentErrors errors)
      : params_(params), values_(params.size(), nullptr), errors_(errors) {}
  bool name_failure(std::size_t index) const;

  std::span<const ParamInfo> params_;
  std::vector<PyObject*> values_;
  ArgumentErrors errors_;
};

// Host calls stop at a NUL, so a path or program holding one would name something else to the
// operating system than to the checks made on the text: ValueError "embedded null byte", noting
// `name`. For every argument that becomes a host path or a program.
bool refuse_nul(std::string_view value, std::string_view name);
bool refuse_nul(const std::optional<std::vector<std::string>>& values, std::string_view name);

// Conversions from Python objects. Each returns false with a Python exception set.
bool from_py(PyObject* object, bool& out);
bool from_py(PyObject* object, std::string& out);
bool from_py(PyObject* object, double& out);
bool from_py(PyObject* object, std::int64_t& out);
bool from_py(PyObject* object, std::uint64_t& out);
bool from_py(PyObject* object, Ref& out);  // any object, kept as is

template <typename T>
bool from_py(PyObject* object, std::optional<T>& out);
template <typename T>
bool from_py(PyObject* object, std::vector<T>& out);
template <typename T>
bool from_py(PyObject* object, std::map<std::string, T>& out);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>)
bool from_py(PyObject* object, T& out) {
  using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  Wide wide{};
  if (!from_py(object, wide)) return false;
  if (wide < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      wide > static_cast<Wide>(std::numeric_limits<T>::max())) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<T>(wide);
  return true;
}

// None means unset only where the signature's default is None.
template <typename T>
bool from_py(PyObject* object, std::optional<T>& out) {
  if (object == Py_None) {
    out.reset();
    return true;
  }
  T value{};
  if (!from_py(object, value)) return false;
  out = std::move(value);
  return true;
}

bool check_sequence(PyObject* object);  // refuses str and non-sequences

template <typename T>
bool from_py(PyObject* object, std::vector<T>& out) {
  if (!check_sequence(object)) return false;
  Ref fast = Ref::check(PySequence_Fast(object, ""));
  if (!fast) return false;
  Py_ssize_t size = PySequence_Fast_GET_SIZE(fast.get());
  PyObject** items = PySequence_Fast_ITEMS(fast.get());
  std::vector<T> values;
  values.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    T value{};
    if (!from_py(items[i], value)) return false;
    values.push_back(std::move(value));
  }
  out = std::move(values);
  return true;
}

bool check_dict(PyObject* object);  // a dict or one of its subclasses

// A dict with str keys; the values converted as `T`, which must run no Python code: the dict is
// walked in place.
template <typename T>
bool from_py(PyObject* object, std::map<std::string, T>& out) {
  if (!check_dict(object)) return false;
  std::map<std::string, T> entries;
  PyObject *key, *value;
  Py_ssize_t position = 0;
  while (PyDict_Next(object, &position, &key, &value)) {
    std::string name;
    T converted{};
    if (!from_py(key, name) || !from_py(value, converted)) return false;
    entries.insert_or_assign(std::move(name), std::move(converted));
  }
  out = std::move(entries);
  return true;
}

// An instance of one of the module's classes: "'{}' object is not an instance of '{}'" otherwise.
bool check_instance(PyObject* object, PyTypeObject* type);

// A native object given as an argument: an instance of `type` itself, or what the object's
// `to_native()` returns, which must be one (its exception passes unchanged; another result fails
// the class check). An object without `to_native` raises ValueError `refusal`. A new reference, or
// null with an exception set.
Ref native_instance(PyObject* object, PyTypeObject* type, std::string_view refusal);
// Rewords the exception being raised, keeping its class, to name the argument it concerns:
// "argument '{name}': {message}". Returns null, for `return name_argument_error(...)` in bodies
// that convert an argument themselves.
std::nullptr_t name_argument_error(std::string_view name);

template <typename T>
bool Arguments::convert(std::size_t index, T& out) const {
  PyObject* object = values_[index];
  if (!object) return true;
  if (from_py(object, out)) return true;
  return name_failure(index);
}

}  // namespace quorvantis::python
