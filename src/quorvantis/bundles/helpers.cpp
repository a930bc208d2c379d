#include "quorvantis/bundles/helpers.hpp"

#include <fmt/format.h>

#include "quorvantis/context/tool_dependencies.hpp"

namespace quorvantis::bundles {

tools::ToolDependencyRequirements default_tool_requirements() {
  tools::ToolDependencyRequirements requirements;
  requirements.profile = tools::ToolDependencyProfile::filtered;
  return requirements;
}

tools::ToolDependencyRequirements strict_tool_requirements(std::span<const std::string_view> host_capabilities) {
  tools::ToolDependencyRequirements requirements;
  requirements.profile = tools::ToolDependencyProfile::strict;
  for (const auto name : host_capabilities) requirements.host_capabilities.emplace(name);
  return requirements;
}

base::JsonObject tool_metadata(std::string_view bundle, bool auto_inherit, bool approval_required) {
  return tool_metadata_with_dependencies(bundle, auto_inherit, approval_required, default_tool_requirements());
}

base::JsonObject tool_metadata_with_dependencies(std::string_view bundle, bool auto_inherit, bool approval_required,
                                                 const tools::ToolDependencyRequirements& requirements) {
  base::JsonObject metadata;
  metadata.emplace(tools::kToolDependenciesKey, requirements.to_metadata_value());
  metadata.emplace(kBundleKey, bundle);
  metadata.emplace(kAutoInheritKey, auto_inherit);
  if (approval_required) metadata.emplace(kApprovalRequiredKey, true);
  return metadata;
}

void finish_bundle_tool(tools::TypedToolBase& tool, base::JsonObject metadata, bool sequential) {
  tool.metadata_ = std::move(metadata);
  if (sequential) tool.sequential_ = true;
}

tools::ToolError tool_feedback(std::string_view tool_name, std::string message) {
  return tools::ToolError::feedback(std::string(tool_name), std::move(message));
}

tools::ToolError tool_user_error(std::string_view tool_name, std::string message) {
  return tools::ToolError::user_error(std::string(tool_name), std::move(message));
}

tools::ToolError tool_execution_error(std::string_view tool_name, std::string message) {
  return tools::ToolError::execution(std::string(tool_name), std::move(message));
}

tools::ToolError tool_environment_error(std::string_view tool_name, const environment::EnvironmentError& error) {
  using Kind = environment::EnvironmentError::Kind;
  const std::string& message = error.message();
  switch (error.kind()) {
    case Kind::access_denied:
      return tool_feedback(tool_name, fmt::format("environment access denied: {}. Choose an allowed path, working "
                                                  "directory, command, or resource according to the active "
                                                  "environment policy.",
                                                  message));
    case Kind::not_found:
      return tool_feedback(tool_name, fmt::format("environment resource not found: {}. Verify the path or resource "
                                                  "name, then retry with an existing target.",
                                                  message));
    case Kind::invalid_request:
      return tool_feedback(tool_name,
                           fmt::format("invalid environment request: {}. Adjust the tool arguments and retry.", message));
    case Kind::unsupported:
      return tool_feedback(tool_name, fmt::format("unsupported environment operation: {}. Use a provider that "
                                                  "advertises this capability or choose a fallback workflow.",
                                                  message));
    case Kind::provider_failed:
      break;
  }
  return tool_execution_error(tool_name, message);
}

std::expected<std::uint64_t, tools::ToolError> limit_or_unlimited(std::string_view tool_name,
                                                                  std::string_view field_name, std::int64_t value) {
  if (value == -1) return 0;
  if (value < -1) return std::unexpected(tool_feedback(tool_name, fmt::format("{} must be greater than or equal to -1", field_name)));
  return static_cast<std::uint64_t>(value);
}

std::expected<std::uint64_t, tools::ToolError> non_negative_limit(std::string_view tool_name,
                                                                  std::string_view field_name, std::int64_t value) {
  if (value < 0) return std::unexpected(tool_feedback(tool_name, fmt::format("{} must be greater than or equal to 0", field_name)));
  return static_cast<std::uint64_t>(value);
}

std::expected<context::ToolConfig, tools::ToolError> tool_config_from_context(const tools::ToolContext& tool_context,
                                                                             std::string_view tool_name) {
  const auto snapshot = tool_context.dependencies.get<context::ToolRuntimeSnapshot>();
  if (!snapshot) return std::unexpected(tool_user_error(tool_name, std::string(kMissingRuntimeSnapshotMessage)));
  return snapshot->tool_config;
}

tools::ToolResult operation(std::string_view name, base::Json payload) {
  return tools::ToolResult(base::Json{{"operation", name}, {"payload", std::move(payload)}});
}

}  // namespace quorvantis::bundles
