#pragma once
// The dependency store each tool call receives, built from the agent context in one of three
// ways (legacy, filtered, strict), with the read-only snapshots put into it and the per-tool
// capability grants that limit what a tool may see.

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quorvantis/context/config.hpp"
#include "quorvantis/context/dependency_store.hpp"
#include "quorvantis/context/small_stores.hpp"

namespace quorvantis::context {

class AgentContext;

// Environment variables for shell commands, by name.
using ShellEnvironment = std::map<std::string, std::string>;

// The host-provided values a tool may look up: a copy of (part of) the context's dependencies.
class HostCapabilities {
 public:
  static constexpr std::string_view kDependencyKey = "quorvantis_context::host_capabilities::HostCapabilities";

  HostCapabilities() = default;
  explicit HostCapabilities(DependencyStore dependencies) : dependencies_(std::move(dependencies)) {}

  template <class T>
  std::shared_ptr<T> get() const {
    return dependencies_.template get<T>();
  }
  bool contains(std::string_view name) const { return dependencies_.contains(name); }
  std::size_t size() const { return dependencies_.size(); }
  const DependencyStore& dependencies() const { return dependencies_; }

 private:
  DependencyStore dependencies_;
};

// Copies of the context's configurations and shell environment, read-only for the tool.
struct ToolRuntimeSnapshot {
  static constexpr std::string_view kDependencyKey = "quorvantis_context::tool_runtime::ToolRuntimeSnapshot";
  ModelConfig model_config;
  ToolConfig tool_config;
  ShellEnvironment shell_env;
};

// A copy of the context's shell environment, for tools granted it.
struct ShellEnvironmentSnapshot {
  static constexpr std::string_view kDependencyKey = "quorvantis_context::tool_runtime::ShellEnvironmentSnapshot";
  ShellEnvironment shell_env;
};

// Stores the grant under the tool's name, replacing an earlier one.
void grant_tool_capabilities(AgentContext& context, std::string tool_name, ToolCapabilityGrant grant);
// A copy of the tool's grant, or an empty grant.
ToolCapabilityGrant tool_capability_grant(const AgentContext& context, std::string_view tool_name);

// A copy of all of the context's dependencies.
HostCapabilities host_capabilities(const AgentContext& context);
ToolRuntimeSnapshot tool_runtime_snapshot(const AgentContext& context);
// The same without the shell environment.
ToolRuntimeSnapshot filtered_tool_runtime_snapshot(const AgentContext& context);

// Every dependency directly, all of them as host capabilities, and the full runtime snapshot.
DependencyStore tool_dependency_store(const AgentContext& context);
// Every dependency directly, only the named ones as host capabilities, the runtime snapshot
// without the shell environment, and the shell environment on its own when asked for.
DependencyStore filtered_tool_dependency_store(const AgentContext& context,
                                               const std::set<std::string>& host_capability_names,
                                               bool include_shell_environment);
// Like the filtered store, but without the raw dependencies: the tool sees only the named host
// capabilities.
DependencyStore strict_tool_dependency_store(const AgentContext& context,
                                             const std::set<std::string>& host_capability_names,
                                             bool include_shell_environment);

}  // namespace quorvantis::context
