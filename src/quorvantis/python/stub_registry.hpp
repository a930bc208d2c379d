#pragma once
// What the module's stub (`_native.pyi`) says of each callable and property, recorded as its class
// or function is built from the declarations that also parse its arguments, so the stub cannot
// drift from the module. The stub writer (scripts/write-native-stub) reads them after importing the
// module.

#include <string>
#include <string_view>

namespace quorvantis::python {

enum class StubKind { constructor, method, static_method, property, function };

struct StubEntry {
  StubKind kind;
  // "self, prompt: str" (without parentheses); empty for a property.
  std::string parameters;
  // The result's type, or the property's.
  std::string returns;
};

// Keyed by the qualified name: "quorvantis._native.Agent.run", "quorvantis._native.version". A
// module built again records the same entries again.
void record_stub(std::string qualified_name, StubEntry entry);

// Every recorded entry as a JSON object: {"quorvantis._native.Agent.run": {"kind": "method",
// "parameters": "...", "returns": "..."}, ...}.
std::string recorded_stubs_json();

}  // namespace quorvantis::python
