#pragma once
// The task one delegation hands a child, and what the execution hooks learn about that child run.

#include <optional>
#include <string>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"

namespace quorvantis::agent::subagent {

struct SubagentTask {
  // "task_" and a version-4 UUID.
  std::string id;
  std::string prompt;
  // Whatever the delegating tool passes; the blocking tool always passes an object.
  base::Json metadata;
};

struct SubagentExecutionMetadata {
  std::string subagent_name;
  std::string task_id;
  base::Json task_metadata;
  std::string parent_agent_id;
  std::optional<std::string> parent_run_id;
  std::string child_agent_id;

  SubagentExecutionMetadata(std::string subagent_name, const SubagentTask& task, const context::AgentContext& parent,
                            const context::AgentContext& child);
};

}  // namespace quorvantis::agent::subagent
