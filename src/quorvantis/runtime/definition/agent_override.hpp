#pragma once
// A changed copy of an agent for one run. The copy shares the agent's handles (model, tools,
// toolsets, capabilities, executor, recorder); only its own fields change, never the agent.

#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/vocabulary/output.hpp"

namespace quorvantis::runtime {

class AgentOverride {
 public:
  explicit AgentOverride(Agent agent) : agent_(std::move(agent)) {}

  // Exactly these tools: the registry replaces the copy's, and every toolset goes.
  AgentOverride with_tools(tools::ToolRegistry registry) &&;
  // Merged into the copy's registry; toolsets stay.
  AgentOverride append_tools(const tools::ToolRegistry& registry) &&;
  // After the copy's own toolsets.
  AgentOverride toolset(tools::ToolsetPtr toolset) &&;
  // Each of these replaces the value whole.
  AgentOverride model_settings(model::ModelSettings settings) &&;
  AgentOverride request_params(model::ModelRequestParameters params) &&;
  AgentOverride tool_config(context::ToolConfig config) &&;
  // As `Agent::with_output_policy` does to an agent.
  AgentOverride output_policy(OutputPolicy policy) &&;

  const Agent& agent() const { return agent_; }
  Agent into_agent() && { return std::move(agent_); }

 private:
  Agent agent_;
};

}  // namespace quorvantis::runtime
