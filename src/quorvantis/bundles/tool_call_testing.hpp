#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// For tests: calls a first-party tool the way the registry does for a strict tool granted the
// environment (none attached when the provider is null).

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles::testing {

inline tools::ToolContext granted_tool_context(std::shared_ptr<environment::EnvironmentProvider> provider,
                                               context::ToolConfig config = {}) {
  context::AgentContext context;
  context.tool_config = std::move(config);
  if (provider) attach_environment(context, std::move(provider));
  tools::ToolContext tool_context;
  tool_context.dependencies =
      context::strict_tool_dependency_store(context, {std::string(kEnvironmentCapability)}, false);
  return tool_context;
}

inline tools::ToolOutcome call_granted_tool(const tools::Tool& tool,
                                            std::shared_ptr<environment::EnvironmentProvider> provider,
                                            base::Json arguments, context::ToolConfig config = {}) {
  return async::block_on(tool.call(granted_tool_context(std::move(provider), std::move(config)), std::move(arguments)));
}

// A local provider over the directory that may read and write anywhere in it.
inline std::shared_ptr<environment::LocalEnvironmentProvider> writable_local_provider(
    const std::filesystem::path& root) {
  auto created = environment::LocalEnvironmentProvider::create(root);
  if (!created) throw std::runtime_error(created.error().display());
  environment::EnvironmentPolicy writable;
  writable.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true};
  return std::make_shared<environment::LocalEnvironmentProvider>(std::move(*created).with_policy(writable));
}

}  // namespace quorvantis::bundles::testing
