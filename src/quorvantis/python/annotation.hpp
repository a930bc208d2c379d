#pragma once
// The Python type a parameter's C++ type accepts, as a stub file writes it: the module's stub
// (`_native.pyi`) is written from the same declarations that parse the arguments, so a type in it
// is the one the conversion takes. A type of its own says what it takes with a `kAnnotation`.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

template <typename T>
struct Annotation {
  // Converted from its JSON form or checked by the body: any object is passed on.
  static std::string text() { return "Any"; }
};

template <typename T>
  requires requires { T::kAnnotation; }
struct Annotation<T> {
  static std::string text() { return std::string(T::kAnnotation); }
};

template <>
struct Annotation<bool> {
  static std::string text() { return "bool"; }
};

template <>
struct Annotation<std::string> {
  static std::string text() { return "str"; }
};

template <>
struct Annotation<double> {
  static std::string text() { return "float"; }
};

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Annotation<T> {
  static std::string text() { return "int"; }
};

template <typename T>
struct Annotation<std::optional<T>> {
  static std::string text() {
    std::string value = Annotation<T>::text();
    return value == "Any" ? value : value + " | None";
  }
};

// A list or tuple; a str is refused although it is a sequence.
template <typename T>
struct Annotation<std::vector<T>> {
  static std::string text() { return "Sequence[" + Annotation<T>::text() + "]"; }
};

template <typename T>
struct Annotation<std::map<std::string, T>> {
  static std::string text() { return "dict[str, " + Annotation<T>::text() + "]"; }
};

}  // namespace quorvantis::python
