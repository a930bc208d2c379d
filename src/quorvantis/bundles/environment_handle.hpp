#pragma once
// How tools find the agent's environment: the provider is attached to the agent context as a
// dependency (with the filesystem tools granted the capability that carries it), and each call
// looks it up again in its own dependency store.

#include <array>
#include <expected>
#include <memory>
#include <string_view>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

// The host capability under which the environment is granted to tools.
inline constexpr std::string_view kEnvironmentCapability = "quorvantis.environment";
inline constexpr std::array<std::string_view, 1> kEnvironmentCapabilities{kEnvironmentCapability};

// The tools granted the environment by `attach_environment`, in the order they are granted.
inline constexpr std::array<std::string_view, 12> kEnvironmentToolNames{
    "view", "ls", "write", "edit", "multi_edit", "glob", "grep", "mkdir", "delete", "move", "copy", "resource_ref"};

inline constexpr std::string_view kMissingEnvironmentMessage =
    "EnvironmentHandle host capability is missing from ToolContext";

struct EnvironmentHandle {
  static constexpr std::string_view kDependencyKey = "quorvantis_agent::bundles::environment::handle::EnvironmentHandle";
  std::shared_ptr<environment::EnvironmentProvider> provider;
};

// The attached provider's background-process interface. Empty when a provider without one
// replaced a provider that had one: the stale interface must not outlive its attachment.
struct ProcessShellHandle {
  static constexpr std::string_view kDependencyKey = "quorvantis_agent::bundles::environment::shell::ProcessShellHandle";
  std::shared_ptr<environment::ProcessShellProvider> provider;
};

// Stores the provider under both of its names, grants the filesystem tools its capability, and
// stores its process shell when it has one.
void attach_environment(context::AgentContext& context, std::shared_ptr<environment::EnvironmentProvider> provider);

// The attached provider: from the call's host-capabilities view first, then from its own store.
std::shared_ptr<environment::EnvironmentProvider> maybe_environment_provider(const tools::ToolContext& tool_context);
inline std::shared_ptr<environment::EnvironmentProvider> environment_provider_from_context(
    const tools::ToolContext& tool_context) {
  return maybe_environment_provider(tool_context);
}
// The same, or the user error every environment-backed tool fails with first.
std::expected<std::shared_ptr<environment::EnvironmentProvider>, tools::ToolError> required_environment_provider(
    const tools::ToolContext& tool_context, std::string_view tool_name);

// The attached process shell, looked up in the same order; an empty handle counts as none.
std::shared_ptr<environment::ProcessShellProvider> maybe_process_provider(const tools::ToolContext& tool_context);

}  // namespace quorvantis::bundles
