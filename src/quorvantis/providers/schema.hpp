#pragma once
// Cleaning of tool parameter schemas and the optional tool description, shared by every
// provider's function-tool descriptor.

#include <optional>
#include <string>

#include "quorvantis/base/json.hpp"

namespace quorvantis::providers {

// Removes "$schema" at every depth, in place. Providers refuse the meta-schema key.
void remove_json_schema_meta(base::Json& value);

// A copy of the schema without "$schema"; the input is left as it is.
base::Json provider_tool_schema_without_meta(const base::Json& schema);

// Writes "description" as given (untrimmed) when it is present and not blank.
void insert_nonempty_description(base::Json& object, const std::optional<std::string>& description);

}  // namespace quorvantis::providers
