#pragma once
// Cleaning of tool parameter schemas and the optional tool description, shared by every
// provider's function-tool descriptor.

#include <optional>
#include <string>

#include "quorvantis/base/json.hpp"

namespace quorvantis::providers {

// Removes the "$schema" keyword from the schema and from every subschema in it, in place.
// Providers refuse the meta-schema keyword; a property named "$schema" and values that are data
// ("const", "enum", "default", "examples", ...) are kept.
void remove_json_schema_meta(base::Json& schema);

// A copy of the schema without its "$schema" keywords; the input is left as it is.
base::Json provider_tool_schema_without_meta(const base::Json& schema);

// Writes "description" as given (untrimmed) when it is present and not blank.
void insert_nonempty_description(base::Json& object, const std::optional<std::string>& description);

}  // namespace quorvantis::providers
