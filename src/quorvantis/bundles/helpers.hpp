#pragma once
// What every first-party tool is made of besides its handler: the builders that wrap a handler
// into a shared tool with its metadata, the metadata maps, the error helpers that give each failure
// its fixed kind and wording, the validators of the model's signed limits, and the reader of the
// tool configuration.
//
// Include this header in the file that builds a tool: the builders instantiate the argument
// record's codec and schema there.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"
#include "quorvantis/tools/tool_dependency.hpp"
#include "quorvantis/tools/typed_tool.hpp"

namespace quorvantis::bundles {

inline constexpr std::string_view kBundleKey = "bundle";
using tools::kAutoInheritKey;
inline constexpr std::string_view kApprovalRequiredKey = "approval_required";
// The bundle of the filesystem tools.
inline constexpr std::string_view kFirstPartyBundle = "first_party";

inline constexpr std::string_view kMissingRuntimeSnapshotMessage =
    "ToolRuntimeSnapshot dependency is missing from ToolContext";

// ---- Metadata ----

// No capabilities, the filtered profile, no shell environment.
tools::ToolDependencyRequirements default_tool_requirements();
// The named host capabilities under the strict profile.
tools::ToolDependencyRequirements strict_tool_requirements(std::span<const std::string_view> host_capabilities);

// {"auto_inherit", "bundle", "quorvantis_tool_dependencies": the default requirements} and
// "approval_required": true only when asked for.
base::JsonObject tool_metadata(std::string_view bundle, bool auto_inherit, bool approval_required);
// The same with the given requirements.
base::JsonObject tool_metadata_with_dependencies(std::string_view bundle, bool auto_inherit, bool approval_required,
                                                 const tools::ToolDependencyRequirements& requirements);

// ---- Builders ----

// Gives a new typed tool its metadata map and, when asked, the sequential flag; the strict-schema
// flag stays unset.
void finish_bundle_tool(tools::TypedToolBase& tool, base::JsonObject metadata, bool sequential);

template <class Args>
using BundleHandler = typename tools::TypedFunctionTool<Args>::Handler;

template <class Args>
tools::ToolPtr static_tool_with_metadata(std::string name, std::string description, base::JsonObject metadata,
                                         BundleHandler<Args> handler) {
  auto tool = tools::typed_tool<Args>(std::move(name), std::move(description), std::move(handler));
  finish_bundle_tool(*tool, std::move(metadata), false);
  return tool;
}

template <class Args>
tools::ToolPtr static_sequential_tool_with_metadata(std::string name, std::string description,
                                                    base::JsonObject metadata, BundleHandler<Args> handler) {
  auto tool = tools::typed_tool<Args>(std::move(name), std::move(description), std::move(handler));
  finish_bundle_tool(*tool, std::move(metadata), true);
  return tool;
}

// A first-party tool of the strict profile over the named host capabilities.
template <class Args>
tools::ToolPtr static_strict_tool(std::string name, std::string description,
                                  std::span<const std::string_view> host_capabilities, BundleHandler<Args> handler) {
  return static_tool_with_metadata<Args>(
      std::move(name), std::move(description),
      tool_metadata_with_dependencies(kFirstPartyBundle, false, false, strict_tool_requirements(host_capabilities)),
      std::move(handler));
}

template <class Args>
tools::ToolPtr static_strict_sequential_tool(std::string name, std::string description,
                                             std::span<const std::string_view> host_capabilities,
                                             BundleHandler<Args> handler) {
  return static_sequential_tool_with_metadata<Args>(
      std::move(name), std::move(description),
      tool_metadata_with_dependencies(kFirstPartyBundle, false, false, strict_tool_requirements(host_capabilities)),
      std::move(handler));
}

// ---- Errors ----

tools::ToolError tool_feedback(std::string_view tool_name, std::string message);
tools::ToolError tool_user_error(std::string_view tool_name, std::string message);

// An `execution` error whose message is the error's display text (JSON, environment, HTTP,
// semaphore and task-join errors alike), or the text itself.
template <class Error>
  requires requires(const Error& error) { std::string(error.display()); }
tools::ToolError tool_execution_error(std::string_view tool_name, const Error& error) {
  return tools::ToolError::execution(std::string(tool_name), std::string(error.display()));
}
tools::ToolError tool_execution_error(std::string_view tool_name, std::string message);

// Feedback that names the next step for the four kinds the model can correct; a provider failure
// is an execution error with the provider's message alone.
tools::ToolError tool_environment_error(std::string_view tool_name, const environment::EnvironmentError& error);

// ---- Limits ----

// -1 (unlimited) gives 0, which every consumer reads as "no limit"; below -1 is feedback.
std::expected<std::uint64_t, tools::ToolError> limit_or_unlimited(std::string_view tool_name,
                                                                  std::string_view field_name, std::int64_t value);
std::expected<std::uint64_t, tools::ToolError> non_negative_limit(std::string_view tool_name,
                                                                  std::string_view field_name, std::int64_t value);

// ---- Configuration ----

// A copy of the call's runtime snapshot's tool configuration; a user error without the snapshot.
std::expected<context::ToolConfig, tools::ToolError> tool_config_from_context(const tools::ToolContext& tool_context,
                                                                             std::string_view tool_name);

// {"operation": name, "payload": payload} as the result's value, nothing else set: the answer of
// the tools that only record what the model did.
tools::ToolResult operation(std::string_view name, base::Json payload);

}  // namespace quorvantis::bundles
