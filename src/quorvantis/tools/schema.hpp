#pragma once
// JSON Schema (2020-12) of a typed record, generated from the same field description the record
// codec reads and writes: a field is required unless it is optional or has a default; its
// description, format, shown default and nullability come from the field; a record that refuses
// unknown keys allows no additional properties; nested records go under "$defs" and are referenced
// from there. A type whose schema differs supplies `static base::Json json_schema()`.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::tools {

namespace schema_detail {

using base::detail::IsOptional;

template <class T>
std::string definition_name() {
  if constexpr (requires { T::kName; }) {
    return std::string(T::kName);
  } else {
    return std::string(base::detail::type_name<T>());
  }
}

template <class T>
base::Json schema_of(base::Json& defs);

template <class T>
base::Json object_schema(base::Json& defs) {
  base::Json properties = base::Json::object();
  base::Json required = base::Json::array();
  static constexpr auto fields = T::fields();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::remove_cvref_t<decltype(f)>;
              using M = typename F::member_type;
              if constexpr ((F::flags & base::kFieldReadOnly) == 0) {
                base::Json property = schema_of<M>(defs);
                if (!f.description.empty()) property["description"] = std::string(f.description);
                if (!f.format.empty()) property["format"] = std::string(f.format);
                if constexpr ((F::flags & base::kFieldSchemaNullable) != 0) {
                  if (const auto type = property.find("type"); type != property.end() && type->is_string()) {
                    *type = base::Json::array({std::move(*type), "null"});
                  }
                }
                if constexpr ((F::flags & base::kFieldSchemaDefault) != 0) {
                  property["default"] = base::to_json(T{}.*(f.member));
                }
                properties[std::string(f.key)] = std::move(property);
                constexpr unsigned kMayBeMissing =
                    base::kFieldDefaulted | base::kFieldNullIsUnset | base::kFieldDefaultIfMissing;
                constexpr bool has_default = (F::flags & kMayBeMissing) != 0;
                if (!IsOptional<M>::value && !has_default) required.push_back(std::string(f.key));
              }
            }(),
            ...);
      },
      fields);
  base::Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  if constexpr (base::DeniesUnknownFields<T>) schema["additionalProperties"] = false;
  return schema;
}

template <class T>
base::Json schema_of(base::Json& defs) {
  if constexpr (requires { T::json_schema(); }) {
    return T::json_schema();
  } else if constexpr (IsOptional<T>::value) {
    return schema_of<typename T::value_type>(defs);
  } else if constexpr (std::is_same_v<T, bool>) {
    return {{"type", "boolean"}};
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_unsigned_v<T>) {
      return {{"type", "integer"}, {"minimum", 0}};
    } else {
      return {{"type", "integer"}};
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    return {{"type", "number"}};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return {{"type", "string"}};
  } else if constexpr (std::is_same_v<T, base::Json>) {
    return base::Json::object();
  } else if constexpr (base::DescribedEnum<T>) {
    base::Json names = base::Json::array();
    for (const auto& name : base::detail::EnumTable<T>::names) names.push_back(std::string(name));
    return {{"type", "string"}, {"enum", std::move(names)}};
  } else if constexpr (requires { typename T::value_type; typename T::key_type; typename T::mapped_type; }) {
    return {{"type", "object"}, {"additionalProperties", schema_of<typename T::mapped_type>(defs)}};
  } else if constexpr (requires { typename T::key_type; }) {
    return {{"type", "array"}, {"items", schema_of<typename T::key_type>(defs)}, {"uniqueItems", true}};
  } else if constexpr (requires { typename T::value_type; }) {
    return {{"type", "array"}, {"items", schema_of<typename T::value_type>(defs)}};
  } else if constexpr (base::Record<T>) {
    const std::string name = definition_name<T>();
    if (!defs.contains(name)) {
      defs[name] = base::Json::object();  // placeholder: a record that holds itself stops here
      defs[name] = object_schema<T>(defs);
    }
    return {{"$ref", "#/$defs/" + name}};
  } else {
    static_assert(base::detail::dependent_false<T>, "no JSON Schema for this type");
  }
}

}  // namespace schema_detail

// The root schema of a record: its own object schema, titled by its name, with "$defs" for the
// records it holds.
template <class T>
base::Json json_schema_of() {
  if constexpr (requires { T::json_schema(); }) {
    return T::json_schema();
  } else {
    base::Json defs = base::Json::object();
    base::Json schema = schema_detail::object_schema<T>(defs);
    schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
    schema["title"] = schema_detail::definition_name<T>();
    if (!defs.empty()) schema["$defs"] = std::move(defs);
    return schema;
  }
}

// Makes a schema usable as tool parameters: an object schema without "$schema", with "type" and
// "properties" present.
void normalize_tool_parameters_schema(base::Json& schema);

}  // namespace quorvantis::tools
