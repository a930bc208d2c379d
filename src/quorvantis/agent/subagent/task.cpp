#include "quorvantis/agent/subagent/task.hpp"

namespace quorvantis::agent::subagent {

SubagentExecutionMetadata::SubagentExecutionMetadata(std::string subagent_name, const SubagentTask& task,
                                                     const context::AgentContext& parent,
                                                     const context::AgentContext& child)
    : subagent_name(std::move(subagent_name)),
      task_id(task.id),
      task_metadata(task.metadata),
      parent_agent_id(parent.agent_id.str()),
      child_agent_id(child.agent_id.str()) {
  if (parent.run_id) parent_run_id = parent.run_id->str();
}

}  // namespace quorvantis::agent::subagent
