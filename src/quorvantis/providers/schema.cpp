#include "quorvantis/providers/schema.hpp"

#include "quorvantis/model/instructions.hpp"

namespace quorvantis::providers {

void remove_json_schema_meta(base::Json& value) {
  if (value.is_object()) {
    value.erase("$schema");
    for (auto& [key, member] : value.items()) remove_json_schema_meta(member);
  } else if (value.is_array()) {
    for (auto& element : value) remove_json_schema_meta(element);
  }
}

base::Json provider_tool_schema_without_meta(const base::Json& schema) {
  base::Json copy = schema;
  remove_json_schema_meta(copy);
  return copy;
}

void insert_nonempty_description(base::Json& object, const std::optional<std::string>& description) {
  if (!description || model::instructions::is_blank(*description)) return;
  object["description"] = *description;
}

}  // namespace quorvantis::providers
