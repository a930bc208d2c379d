#pragma once
// The two capabilities every built agent carries besides its own: one tells the media tools what
// the agent's model reads natively and hides the media tools that do not fit it; the other hands
// the agent's whole tool registry to every tool call, so delegation can give a child its parent's
// tools. Both hold only immutable state and serve parallel tool calls.

#include <memory>
#include <string_view>
#include <vector>

#include "quorvantis/bundles/media.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::agent {

inline constexpr std::string_view kHostMediaCapabilityHookId = "quorvantis_agent::HostMediaCapabilityHook";
inline constexpr std::string_view kParentToolsCapabilityHookId =
    "quorvantis_agent::ParentToolsCapabilityHook";

class HostMediaCapabilityHook final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  explicit HostMediaCapabilityHook(bundles::HostMediaCapabilities capabilities)
      : capabilities_(std::move(capabilities)) {}
  // From the model's name and the native-input flags of its profile; only the Gemini family takes
  // video-site URLs.
  static HostMediaCapabilityHook for_model(const model::ModelAdapter& model);

  const bundles::HostMediaCapabilities& capabilities() const { return capabilities_; }
  // The definitions in order, without the media tools this model has no use for.
  // A list with none of them comes back as it was given, still shared.
  runtime::ToolDefinitionList filter_tools(runtime::ToolDefinitionList tools) const;

  runtime::CapabilitySpec spec() const override;
  runtime::CapabilityTask<runtime::ToolDefinitionList> prepare_tools(runtime::AgentRunState& state,
                                                                     runtime::ToolDefinitionList tools) const override;
  runtime::CapabilityTask<runtime::ToolDefinitionList> prepare_tools_with_context(
      runtime::AgentRunState& state, runtime::AgentContext& context, runtime::ToolDefinitionList tools) const override;
  // The call's store gets the capabilities, and the host's media-understanding client when the
  // run context's store holds one: a tool with a strict dependency set never sees the context's.
  runtime::CapabilityTask<void> before_tool_execution_with_context(runtime::AgentRunState& state,
                                                                   runtime::AgentContext& context,
                                                                   tools::ToolContext& tool_context,
                                                                   const model::ToolCallPart& call) const override;

 private:
  bundles::HostMediaCapabilities capabilities_;
};

class ParentToolsCapabilityHook final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  explicit ParentToolsCapabilityHook(std::shared_ptr<const tools::ToolRegistry> tools)
      : tools_(std::move(tools)) {}

  const std::shared_ptr<const tools::ToolRegistry>& tools() const { return tools_; }

  runtime::CapabilitySpec spec() const override;
  // Every call shares the one registry; nothing is copied per call.
  runtime::CapabilityTask<void> before_tool_execution_with_context(runtime::AgentRunState& state,
                                                                   runtime::AgentContext& context,
                                                                   tools::ToolContext& tool_context,
                                                                   const model::ToolCallPart& call) const override;

 private:
  std::shared_ptr<const tools::ToolRegistry> tools_;
};

}  // namespace quorvantis::agent
