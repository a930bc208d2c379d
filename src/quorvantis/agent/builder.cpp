#include "quorvantis/agent/builder.hpp"

#include <fmt/format.h>

#include "quorvantis/agent/capability_hooks.hpp"
#include "quorvantis/agent/subagent/background_delivery.hpp"
#include "quorvantis/bundles/context_capabilities.hpp"
#include "quorvantis/filters/named_filter.hpp"
#include "quorvantis/tools/combinators.hpp"

namespace quorvantis::agent {

std::set<context::ModelCapability> profile_model_capabilities(const model::ModelProfile& profile) {
  using context::ModelCapability;
  std::set<ModelCapability> capabilities;
  if (profile.supports_image_input) capabilities.insert(ModelCapability::vision);
  if (profile.supports_video_input) capabilities.insert(ModelCapability::video_understanding);
  if (profile.supports_audio_input) capabilities.insert(ModelCapability::audio_understanding);
  if (profile.supports_document_input) capabilities.insert(ModelCapability::document_understanding);
  if (profile.supports_prompt_cache_key) capabilities.insert(ModelCapability::openai_prompt_cache_key);
  return capabilities;
}

std::optional<context::ModelConfig> merge_model_capabilities(std::optional<context::ModelConfig> configured,
                                                             const model::ModelProfile& profile) {
  auto capabilities = profile_model_capabilities(profile);
  if (capabilities.empty()) return configured;
  if (!configured) configured.emplace();
  if (configured->capabilities.empty()) configured->capabilities = std::move(capabilities);
  return configured;
}

AgentBuilder AgentBuilder::tool(tools::ToolPtr tool) && {
  tools_.insert(std::move(tool));
  return std::move(*this);
}

AgentBuilder AgentBuilder::toolset(tools::ToolsetPtr toolset) && {
  toolsets_.push_back(std::move(toolset));
  return std::move(*this);
}

AgentBuilder AgentBuilder::skills(bundles::SkillRegistry registry) && {
  toolsets_.push_back(registry.toolset());
  agent_capabilities_.push_back(std::make_shared<bundles::SkillDiscoveryCapability>(std::move(registry)));
  return std::move(*this);
}

AgentBuilder AgentBuilder::capability(runtime::CapabilityPtr capability) && {
  agent_capabilities_.push_back(std::move(capability));
  return std::move(*this);
}

AgentBuilder AgentBuilder::capability_bundle(runtime::CapabilityBundlePtr bundle) && {
  capability_bundles_.push_back(std::move(bundle));
  return std::move(*this);
}

AgentBuilder AgentBuilder::subagent(subagent::SubagentConfig config) && {
  subagents_.push_back(std::move(config));
  return std::move(*this);
}

AgentBuilder AgentBuilder::instruction(std::string instruction) && {
  instructions_.push_back(std::move(instruction));
  return std::move(*this);
}

AgentBuilder AgentBuilder::name(std::string name) && {
  name_ = std::move(name);
  return std::move(*this);
}

std::string AgentBuilderError::display() const {
  switch (kind_) {
    case Kind::empty_approval_tool_name: return "approval-required tool names must not be empty";
    case Kind::unsupported_delegation_mode: return fmt::format("unsupported subagent delegation mode: {}", name_);
    case Kind::both_output_forms: return "pass output_schema or output_policy, not both";
  }
  return {};
}

std::expected<void, AgentBuilderError> one_output_form(bool schema_given, bool policy_given) {
  if (schema_given && policy_given) return std::unexpected(AgentBuilderError::both_output_forms());
  return {};
}

std::expected<AgentBuilder, AgentBuilderError> AgentBuilder::approval_required_tool(std::string name) && {
  if (name.empty()) return std::unexpected(AgentBuilderError::empty_approval_tool_name());
  approval_required_tools_.insert(std::move(name));
  return std::move(*this);
}

AgentBuilder AgentBuilder::subagent_delegation_mode(SubagentDelegationMode mode) && {
  subagent_delegation_mode_ = mode;
  return std::move(*this);
}

std::expected<AgentBuilder, AgentBuilderError> AgentBuilder::subagent_delegation_mode_named(
    const std::optional<std::string>& name) && {
  if (!name) return std::move(*this).subagent_delegation_mode(SubagentDelegationMode::blocking);
  auto mode = parse_subagent_delegation_mode(*name);
  if (!mode) return std::unexpected(AgentBuilderError::unsupported_delegation_mode(*name));
  return std::move(*this).subagent_delegation_mode(*mode);
}

AgentBuilder AgentBuilder::background_supervisor(
    std::shared_ptr<subagent::supervisor::BackgroundSubagentSupervisor> supervisor) && {
  background_supervisor_ = std::move(supervisor);
  return std::move(*this);
}

AgentBuilder AgentBuilder::model_settings(model::ModelSettings settings) && {
  model_settings_ = std::move(settings);
  return std::move(*this);
}

AgentBuilder AgentBuilder::request_params(model::ModelRequestParameters params) && {
  request_params_ = std::move(params);
  return std::move(*this);
}

AgentBuilder AgentBuilder::model_config(context::ModelConfig config) && {
  model_config_ = std::move(config);
  return std::move(*this);
}

AgentBuilder AgentBuilder::tool_config(context::ToolConfig config) && {
  tool_config_ = std::move(config);
  return std::move(*this);
}

AgentBuilder AgentBuilder::output_schema(runtime::OutputSchema schema) && {
  output_schema_ = std::move(schema);
  return std::move(*this);
}

AgentBuilder AgentBuilder::output_policy(runtime::OutputPolicy policy) && {
  output_policy_ = std::move(policy);
  return std::move(*this);
}

AgentBuilder AgentBuilder::media_uploader(filters::MediaUploaderPtr uploader) && {
  media_uploader_ = std::move(uploader);
  return std::move(*this);
}

AgentBuilder AgentBuilder::options(AgentBuilderOptions options) && {
  if (options.skills) *this = std::move(*this).skills(std::move(*options.skills));
  if (options.model_settings) model_settings_ = std::move(options.model_settings);
  if (options.model_config) model_config_ = std::move(options.model_config);
  if (options.tool_config) tool_config_ = std::move(options.tool_config);
  if (options.request_params) request_params_ = std::move(*options.request_params);
  if (options.output_schema) output_schema_ = std::move(options.output_schema);
  if (options.output_policy) output_policy_ = std::move(options.output_policy);
  if (options.media_uploader) media_uploader_ = std::move(options.media_uploader);
  return std::move(*this);
}

AgentBuilder AgentBuilder::executor(std::shared_ptr<context::AgentExecutor> executor) && {
  executor_ = std::move(executor);
  return std::move(*this);
}

subagent::SubagentRegistry AgentBuilder::resolved_subagents() const {
  return subagent::SubagentRegistry{subagents_}.with_resolved_capability_inheritance(agent_capabilities_,
                                                                                     capability_bundles_);
}

namespace {

// Direct tools ask for approval by the toolsets' rule (the tool's name, "*", or its "bundle"
// metadata), so a listed tool needs approval however it was registered; they belong to no toolset.
void wrap_direct_tools_for_approval(tools::ToolRegistry& registry,
                                    const std::shared_ptr<const std::set<std::string>>& names) {
  for (auto& tool : registry.tools()) {
    auto gated = std::make_shared<tools::ApprovalRequiredTool>(
        std::string(), std::string(tools::kDefaultApprovalReason), tool, names);
    if (gated->requires_approval()) registry.insert(std::move(gated));
  }
}

}  // namespace

runtime::Agent AgentBuilder::build() && {
  auto resolved = resolved_subagents();
  std::shared_ptr<const subagent::SubagentRegistry> subagents;
  if (!resolved.subagents.empty()) subagents = std::make_shared<const subagent::SubagentRegistry>(std::move(resolved));
  // Made even without subagents: a background mode always carries one.
  auto supervisor = delegation_supervisor(subagent_delegation_mode_, std::move(background_supervisor_));

  const auto profile = model_->profile();
  auto model_config = merge_model_capabilities(std::move(model_config_), profile);
  auto host_media = std::make_shared<HostMediaCapabilityHook>(HostMediaCapabilityHook::for_model(*model_));

  if (!approval_required_tools_.empty()) {
    const std::vector<std::string> names(approval_required_tools_.begin(), approval_required_tools_.end());
    for (auto& toolset : toolsets_) {
      toolset = std::make_shared<tools::ApprovalRequiredToolset>(toolset, names);
    }
    wrap_direct_tools_for_approval(
        tools_, std::make_shared<const std::set<std::string>>(std::move(approval_required_tools_)));
  }

  // After the approval wrapping of the caller's direct tools: the delegation tools are never
  // wrapped, and they replace a caller's tool of the same name.
  if (subagents) {
    for (auto& tool : delegation_tools(subagent_delegation_mode_, subagents, supervisor)) tools_.insert(std::move(tool));
  }

  auto parent_tools = std::make_shared<tools::ToolRegistry>(tools_);
  for (const auto& toolset : toolsets_) parent_tools->insert_toolset(*toolset);
  if (subagents) {
    for (auto& instruction : delegation_instructions(subagent_delegation_mode_, *subagents, *parent_tools)) {
      tools_.insert_instruction(std::move(instruction));
    }
  }

  filters::named::CompactionInputs compaction;
  compaction.model = model_;
  compaction.settings = model_settings_;
  compaction.request_parameters = request_params_;
  compaction.request_parameters.tools = parent_tools->definitions_for_context(context::AgentContext());

  auto agent =
      runtime::Agent(model_).with_request_params(std::move(request_params_)).with_tools(std::move(tools_));
  agent.toolsets.insert(agent.toolsets.end(), toolsets_.begin(), toolsets_.end());
  if (name_) agent.name = std::move(*name_);
  agent.instructions.insert(agent.instructions.end(), std::make_move_iterator(instructions_.begin()),
                            std::make_move_iterator(instructions_.end()));
  if (model_settings_) agent = std::move(agent).with_model_settings(std::move(*model_settings_));
  if (output_schema_) agent = std::move(agent).with_output_schema(std::move(*output_schema_));
  if (output_policy_) agent = std::move(agent).with_output_policy(std::move(*output_policy_));
  if (model_config) agent = std::move(agent).with_model_config(std::move(*model_config));
  if (tool_config_) agent = std::move(agent).with_tool_config(std::move(*tool_config_));

  if (supervisor) {
    agent = std::move(agent).with_capability(
        std::make_shared<subagent::BackgroundSubagentCapability>(std::move(supervisor)));
  }
  auto named_filters =
      filters::named::default_filter_capabilities_with_media_uploader(std::move(compaction), std::move(media_uploader_));
  for (auto& filter : named_filters) agent = std::move(agent).with_capability(std::move(filter));
  agent = std::move(agent)
              .with_capability(std::move(host_media))
              .with_capability(std::make_shared<ParentToolsCapabilityHook>(std::move(parent_tools)))
              .with_capability(std::make_shared<bundles::EnvironmentContextCapability>())
              .with_capability(std::make_shared<bundles::RuntimeContextCapability>());
  for (auto& capability : agent_capabilities_) {
    agent = std::move(agent).with_capability(std::move(capability));
  }
  for (const auto& bundle : capability_bundles_) agent = std::move(agent).with_capability_bundle(*bundle);
  if (executor_) agent = std::move(agent).with_executor(std::move(executor_));
  return agent;
}

AgentApp AgentBuilder::build_app() && {
  auto subagents = resolved_subagents();
  return AgentApp(std::move(*this).build(), {}).with_subagents(std::move(subagents));
}

AgentApp AgentApp::with_subagents(subagent::SubagentRegistry subagents) && {
  subagents_ = std::move(subagents);
  return std::move(*this);
}

AgentSession AgentApp::session_with_context(context::AgentContext context) const {
  return AgentSession::with_context(agent_, std::move(context));
}

}  // namespace quorvantis::agent
