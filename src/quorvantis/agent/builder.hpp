#pragma once
// `AgentBuilder` collects what one agent is made of and turns it into one runtime `Agent` in a
// fixed assembly order, adding what every agent of this system carries besides the caller's parts:
// the delegation tools and instructions of its mode (with a background supervisor when the mode
// asks for one), the model's native media capabilities, the eighteen named context filters, the host-media and
// parent-tools hooks, and the environment- and runtime-context capabilities. `AgentApp` is a built
// agent together with its resolved subagents; it makes sessions over copies of the agent.
//
// Nothing here fails but an empty approval name, an unknown delegation mode name and both output
// forms at once; the callers check their other arguments before they reach a setter.

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/agent/subagent/delegation_mode.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/bundles/skills.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/context/executor.hpp"
#include "quorvantis/filters/media_upload.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"
#include "quorvantis/runtime/capabilities/capability_bundle.hpp"
#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/vocabulary/output.hpp"
#include "quorvantis/tools/registry.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::agent {

class AgentApp;

// The model capabilities the profile's native-input flags stand for.
std::set<context::ModelCapability> profile_model_capabilities(const model::ModelProfile& profile);
// The model configuration a built agent carries: `configured` unchanged when the profile adds
// nothing or it lists capabilities of its own; else with the profile's capabilities, over the
// default configuration when there was none.
std::optional<context::ModelConfig> merge_model_capabilities(std::optional<context::ModelConfig> configured,
                                                             const model::ModelProfile& profile);

// An argument the builder refuses.
class AgentBuilderError {
 public:
  enum class Kind { empty_approval_tool_name, unsupported_delegation_mode, both_output_forms };

  static AgentBuilderError empty_approval_tool_name() { return AgentBuilderError(Kind::empty_approval_tool_name); }
  static AgentBuilderError unsupported_delegation_mode(std::string name) {
    return AgentBuilderError(Kind::unsupported_delegation_mode, std::move(name));
  }
  static AgentBuilderError both_output_forms() { return AgentBuilderError(Kind::both_output_forms); }

  Kind kind() const { return kind_; }
  std::string display() const;
  bool operator==(const AgentBuilderError&) const = default;

 private:
  explicit AgentBuilderError(Kind kind, std::string name = {}) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

// An agent, and a run of one, take their structured output in one form: an output schema or a
// whole output policy. Refused when both are given; checked before any other argument.
std::expected<void, AgentBuilderError> one_output_form(bool schema_given, bool policy_given);

// What an agent may be given in one call, for a caller that has them all at once: each one set is
// taken as its own setter takes it, what is left empty changes nothing.
struct AgentBuilderOptions {
  std::optional<bundles::SkillRegistry> skills = {};
  std::optional<model::ModelSettings> model_settings = {};
  std::optional<context::ModelConfig> model_config = {};
  std::optional<context::ToolConfig> tool_config = {};
  std::optional<model::ModelRequestParameters> request_params = {};
  std::optional<runtime::OutputSchema> output_schema = {};
  std::optional<runtime::OutputPolicy> output_policy = {};
  filters::MediaUploaderPtr media_uploader = {};
};

class AgentBuilder {
 public:
  explicit AgentBuilder(std::shared_ptr<const model::ModelAdapter> model) : model_(std::move(model)) {}

  // Each setter takes the builder by value and hands it back, so calls chain.
  AgentBuilder tool(tools::ToolPtr tool) &&;
  AgentBuilder toolset(tools::ToolsetPtr toolset) &&;
  // The registry's toolset, and a discovery capability that owns the registry.
  AgentBuilder skills(bundles::SkillRegistry registry) &&;
  AgentBuilder capability(runtime::CapabilityPtr capability) &&;
  AgentBuilder capability_bundle(runtime::CapabilityBundlePtr bundle) &&;
  AgentBuilder subagent(subagent::SubagentConfig config) &&;
  AgentBuilder instruction(std::string instruction) &&;
  AgentBuilder name(std::string name) &&;
  // Refuses "": direct tools belong to no toolset, so an empty name would make every one of them
  // need approval.
  std::expected<AgentBuilder, AgentBuilderError> approval_required_tool(std::string name) &&;
  AgentBuilder subagent_delegation_mode(SubagentDelegationMode mode) &&;
  // The mode of its external name (subagent/delegation_mode.hpp), blocking when left out; any other
  // name is refused.
  std::expected<AgentBuilder, AgentBuilderError> subagent_delegation_mode_named(
      const std::optional<std::string>& name) &&;
  // The supervisor a background mode uses, such as one attached to a store; without one the build
  // makes one with the default limits.
  AgentBuilder background_supervisor(std::shared_ptr<subagent::supervisor::BackgroundSubagentSupervisor> supervisor) &&;
  AgentBuilder model_settings(model::ModelSettings settings) &&;
  AgentBuilder request_params(model::ModelRequestParameters params) &&;
  AgentBuilder model_config(context::ModelConfig config) &&;
  AgentBuilder tool_config(context::ToolConfig config) &&;
  AgentBuilder output_schema(runtime::OutputSchema schema) &&;
  AgentBuilder output_policy(runtime::OutputPolicy policy) &&;
  AgentBuilder media_uploader(filters::MediaUploaderPtr uploader) &&;
  AgentBuilder options(AgentBuilderOptions options) &&;
  // The durable runtime puts its session-store executor here before it builds.
  AgentBuilder executor(std::shared_ptr<context::AgentExecutor> executor) &&;

  runtime::Agent build() &&;
  AgentApp build_app() &&;

 private:
  // The subagents, each resolved against the builder's capabilities and bundles, in order.
  subagent::SubagentRegistry resolved_subagents() const;

  std::shared_ptr<const model::ModelAdapter> model_;
  model::ModelRequestParameters request_params_;
  tools::ToolRegistry tools_;
  std::optional<model::ModelSettings> model_settings_;
  std::optional<runtime::OutputPolicy> output_policy_;
  std::optional<context::ModelConfig> model_config_;
  std::vector<std::string> instructions_;
  std::vector<tools::ToolsetPtr> toolsets_;
  std::vector<runtime::CapabilityPtr> agent_capabilities_;
  std::vector<runtime::CapabilityBundlePtr> capability_bundles_;
  std::vector<subagent::SubagentConfig> subagents_;
  std::optional<std::string> name_;
  std::optional<runtime::OutputSchema> output_schema_;
  std::optional<context::ToolConfig> tool_config_;
  std::set<std::string> approval_required_tools_;
  SubagentDelegationMode subagent_delegation_mode_ = SubagentDelegationMode::blocking;
  std::shared_ptr<subagent::supervisor::BackgroundSubagentSupervisor> background_supervisor_;
  filters::MediaUploaderPtr media_uploader_;
  std::shared_ptr<context::AgentExecutor> executor_;
};

class AgentApp {
 public:
  AgentApp(runtime::Agent agent, subagent::SubagentRegistry subagents)
      : agent_(std::move(agent)), subagents_(std::move(subagents)) {}

  // Replaces the registry.
  AgentApp with_subagents(subagent::SubagentRegistry subagents) &&;
  // A session over a copy of the agent and the context as given: its session id stays.
  AgentSession session_with_context(context::AgentContext context) const;

  const runtime::Agent& agent() const { return agent_; }
  const subagent::SubagentRegistry& subagents() const { return subagents_; }

 private:
  runtime::Agent agent_;
  subagent::SubagentRegistry subagents_;
};

}  // namespace quorvantis::agent
