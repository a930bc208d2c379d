#pragma once
// Inlining of "$ref" references to a schema's own definitions, for providers that accept no
// definitions section in tool and output schemas.

#include <cstddef>

#include "quorvantis/base/json.hpp"

namespace quorvantis::model {

// Tool schemas come from outside code, so expansion is bounded: a reference met again while its
// definition is being expanded (a cycle), or one whose copy would pass this many JSON nodes in
// all, is left in place.
inline constexpr std::size_t kMaxInlinedSchemaNodes = 100'000;

// Replaces, in place, each "$ref" of the form "#/$defs/<name>" or "#/definitions/<name>" that
// names an entry of `definitions` (a JSON object) by that definition: a reference standing alone
// becomes a copy of it (and is followed again when the copy is itself a reference); members
// beside a reference win over the definition's. Definition sections ("$defs", "definitions") are
// removed at every level. Data (const, enum, default, examples) is left untouched, and members of
// name maps (properties, patternProperties, dependentSchemas) keep their names even when a
// property is called "definitions".
void inline_schema_refs(base::Json& value, const base::Json& definitions,
                        std::size_t max_nodes = kMaxInlinedSchemaNodes);

// A copy of `schema` with its root definitions ("$defs", else "definitions") inlined and the
// definition sections removed. References left in place keep the definitions they still need,
// transitively, under the root section they came from, so the result never dangles.
base::Json inline_definitions(const base::Json& schema,
                              std::size_t max_nodes = kMaxInlinedSchemaNodes);

}  // namespace quorvantis::model
