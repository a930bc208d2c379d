#pragma once
// The tools a request offers to a model. Kept apart from the adapter interface so that records which
// hold tool definitions (the agent context among them) need not include the asynchronous machinery.

#include <optional>
#include <string>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::model {

// A function tool offered to the model.
struct ToolDefinition {
  std::string name;
  std::optional<std::string> description;
  base::Json parameters;
  std::optional<base::Json> return_schema;
  std::optional<bool> strict;
  std::optional<bool> sequential;
  base::JsonObject metadata{};

  bool operator==(const ToolDefinition&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("name", &ToolDefinition::name), field("description", &ToolDefinition::description),
                           field("parameters", &ToolDefinition::parameters),
                           field("return_schema", &ToolDefinition::return_schema),
                           field("strict", &ToolDefinition::strict), field("sequential", &ToolDefinition::sequential),
                           field("metadata", &ToolDefinition::metadata).defaulted().skip_if_empty());
  }
};

// A provider's built-in tool.
struct NativeToolDefinition {
  std::string tool_type{};
  base::JsonObject config{};
  base::JsonObject metadata{};

  bool operator==(const NativeToolDefinition&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("tool_type", &NativeToolDefinition::tool_type),
                           field("config", &NativeToolDefinition::config).defaulted().skip_if_empty(),
                           field("metadata", &NativeToolDefinition::metadata).defaulted().skip_if_empty());
  }
};

}  // namespace quorvantis::model

QUORVANTIS_DECLARE_RECORD(quorvantis::model::ToolDefinition);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::NativeToolDefinition);
