#pragma once

#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

// A module-level function: `signature` is the full text signature, e.g. "sleep_echo(value, delay_ms=0)".
struct FunctionSpec {
  const char* name;
  FastFunction function;
  std::string_view signature;
  std::string_view doc;
};

// Creates the function object bound to `module`; null with an exception set on failure.
Ref make_function(const FunctionSpec& spec, PyObject* module);

}  // namespace quorvantis::python
