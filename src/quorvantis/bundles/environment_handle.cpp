#include "quorvantis/bundles/environment_handle.hpp"

#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/context/tool_dependencies.hpp"

namespace quorvantis::bundles {

namespace {

// The provider of the first non-empty handle: in the host-capabilities view, then in the call's
// own store (strict tools see the environment only through the view).
template <class Handle>
auto provider_in_tool_context(const tools::ToolContext& tool_context) -> decltype(Handle::provider) {
  if (const auto view = tool_context.dependencies.get<context::HostCapabilities>()) {
    if (const auto handle = view->get<Handle>(); handle && handle->provider) return handle->provider;
  }
  if (const auto handle = tool_context.dependencies.get<Handle>()) return handle->provider;
  return nullptr;
}

}  // namespace

void attach_environment(context::AgentContext& context, std::shared_ptr<environment::EnvironmentProvider> provider) {
  auto shell = provider->process_shell_provider(provider);
  const EnvironmentHandle handle{std::move(provider)};
  context.dependencies.insert(handle);
  context.dependencies.insert_named(std::string(kEnvironmentCapability), handle);
  for (const auto name : kEnvironmentToolNames) {
    context::grant_tool_capabilities(context, std::string(name),
                                     context::ToolCapabilityGrant{}.with_host_capabilities({std::string(kEnvironmentCapability)}));
  }
  // An earlier attachment's process shell is overwritten by an empty handle rather than left to
  // reach the previous environment's processes; a context that never had one gets none.
  if (shell || context.dependencies.get<ProcessShellHandle>()) {
    context.dependencies.insert(ProcessShellHandle{std::move(shell)});
  }
}

std::shared_ptr<environment::EnvironmentProvider> maybe_environment_provider(const tools::ToolContext& tool_context) {
  return provider_in_tool_context<EnvironmentHandle>(tool_context);
}

std::expected<std::shared_ptr<environment::EnvironmentProvider>, tools::ToolError> required_environment_provider(
    const tools::ToolContext& tool_context, std::string_view tool_name) {
  if (auto provider = maybe_environment_provider(tool_context)) return provider;
  return std::unexpected(tool_user_error(tool_name, std::string(kMissingEnvironmentMessage)));
}

std::shared_ptr<environment::ProcessShellProvider> maybe_process_provider(const tools::ToolContext& tool_context) {
  return provider_in_tool_context<ProcessShellHandle>(tool_context);
}

}  // namespace quorvantis::bundles
