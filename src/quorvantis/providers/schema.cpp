#include "quorvantis/providers/schema.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string_view>

#include "quorvantis/model/instructions.hpp"

namespace quorvantis::providers {
namespace {

// Keywords whose value is a schema or a list of schemas ("items" is either, by draft).
constexpr std::array<std::string_view, 16> kMetaSubschemaKeywords = {
    "additionalItems", "additionalProperties", "allOf",         "anyOf",           "contains",
    "contentSchema",   "else",                 "if",            "items",           "not",
    "oneOf",           "prefixItems",          "propertyNames", "then",            "unevaluatedItems",
    "unevaluatedProperties"};

// Keywords whose value maps names (of properties, patterns or definitions) to schemas. The names
// are data: a property called "$schema" is kept.
constexpr std::array<std::string_view, 6> kMetaSchemaMapKeywords = {
    "$defs", "definitions", "dependencies", "dependentSchemas", "patternProperties", "properties"};

bool is_meta_keyword_of(std::span<const std::string_view> keywords, std::string_view key) {
  return std::ranges::find(keywords, key) != keywords.end();
}

void remove_meta_from_schema_or_list(base::Json& value) {
  if (value.is_array()) {
    for (auto& element : value) remove_json_schema_meta(element);
  } else {
    remove_json_schema_meta(value);
  }
}

}  // namespace

void remove_json_schema_meta(base::Json& schema) {
  if (!schema.is_object()) return;
  schema.erase("$schema");
  for (auto& [key, value] : schema.items()) {
    if (is_meta_keyword_of(kMetaSubschemaKeywords, key)) {
      remove_meta_from_schema_or_list(value);
    } else if (is_meta_keyword_of(kMetaSchemaMapKeywords, key) && value.is_object()) {
      for (auto& member : value) remove_meta_from_schema_or_list(member);
    }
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
