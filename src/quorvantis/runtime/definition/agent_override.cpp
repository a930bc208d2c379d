#include "quorvantis/runtime/definition/agent_override.hpp"

namespace quorvantis::runtime {

AgentOverride Agent::override_config() const { return AgentOverride(*this); }

AgentOverride AgentOverride::with_tools(tools::ToolRegistry registry) && {
  agent_.tools = std::move(registry);
  agent_.toolsets.clear();
  return std::move(*this);
}

AgentOverride AgentOverride::append_tools(const tools::ToolRegistry& registry) && {
  agent_.tools.insert_registry(registry);
  return std::move(*this);
}

AgentOverride AgentOverride::toolset(tools::ToolsetPtr toolset) && {
  agent_.toolsets.push_back(std::move(toolset));
  return std::move(*this);
}

AgentOverride AgentOverride::model_settings(model::ModelSettings settings) && {
  agent_.model_settings = std::move(settings);
  return std::move(*this);
}

AgentOverride AgentOverride::request_params(model::ModelRequestParameters params) && {
  agent_.request_params = std::move(params);
  return std::move(*this);
}

AgentOverride AgentOverride::tool_config(context::ToolConfig config) && {
  agent_.tool_config = std::move(config);
  return std::move(*this);
}

AgentOverride AgentOverride::output_policy(OutputPolicy policy) && {
  agent_ = std::move(agent_).with_output_policy(std::move(policy));
  return std::move(*this);
}

}  // namespace quorvantis::runtime
