#include "quorvantis/agent/capability_hooks.hpp"

#include <algorithm>

#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::agent {

HostMediaCapabilityHook HostMediaCapabilityHook::for_model(const model::ModelAdapter& model) {
  const auto profile = model.profile();
  bundles::HostMediaCapabilities capabilities;
  capabilities.model_id = model.model_name();
  capabilities.image = profile.supports_image_input;
  capabilities.video = profile.supports_video_input;
  capabilities.audio = profile.supports_audio_input;
  capabilities.document = profile.supports_document_input;
  capabilities.youtube_url = profile.supports_video_input &&
                             profile.protocol_family == model::ProtocolFamily::gemini_generate_content;
  return HostMediaCapabilityHook(std::move(capabilities));
}

runtime::ToolDefinitionList HostMediaCapabilityHook::filter_tools(runtime::ToolDefinitionList tools) const {
  const auto& c = capabilities_;
  const bool any_native = c.image || c.video || c.audio || c.document;
  erase_if(tools, [&](const model::ToolDefinition& tool) {
    if (tool.name == "load_media_url") return !any_native;
    if (tool.name == "read_image") return c.image;
    if (tool.name == "read_video") return c.video;
    if (tool.name == "read_audio") return c.audio;
    return false;
  });
  return tools;
}

runtime::CapabilitySpec HostMediaCapabilityHook::spec() const {
  return runtime::CapabilitySpec{std::string(kHostMediaCapabilityHookId)};
}

runtime::CapabilityTask<runtime::ToolDefinitionList> HostMediaCapabilityHook::prepare_tools(
    runtime::AgentRunState&, runtime::ToolDefinitionList tools) const {
  co_return filter_tools(std::move(tools));
}

runtime::CapabilityTask<runtime::ToolDefinitionList> HostMediaCapabilityHook::prepare_tools_with_context(
    runtime::AgentRunState&, runtime::AgentContext&, runtime::ToolDefinitionList tools) const {
  co_return filter_tools(std::move(tools));
}

runtime::CapabilityTask<void> HostMediaCapabilityHook::before_tool_execution_with_context(
    runtime::AgentRunState&, runtime::AgentContext& context, tools::ToolContext& tool_context,
    const model::ToolCallPart&) const {
  tool_context.dependencies.insert(capabilities_);
  if (auto client = context.dependencies.get<bundles::HostMediaUnderstandingClientHandle>())
    tool_context.dependencies.insert_arc(std::move(client));
  co_return runtime::CapabilityResult<void>{};
}

runtime::CapabilitySpec ParentToolsCapabilityHook::spec() const {
  return runtime::CapabilitySpec{std::string(kParentToolsCapabilityHookId)};
}

runtime::CapabilityTask<void> ParentToolsCapabilityHook::before_tool_execution_with_context(
    runtime::AgentRunState&, runtime::AgentContext&, tools::ToolContext& tool_context,
    const model::ToolCallPart&) const {
  tool_context.dependencies.insert(subagent::SubagentParentTools{tools_});
  co_return runtime::CapabilityResult<void>{};
}

}  // namespace quorvantis::agent
