#pragma once
// `SubagentExecutionHook`: host code around each delegated child run. The system itself carries
// no implementation; a subagent configuration holds whatever its host adds.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/subagent/task.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/runtime/definition/agent_error.hpp"
#include "quorvantis/usage/usage.hpp"

namespace quorvantis::agent::subagent {

// How a child run ended, as its after-run hooks are told.
struct SubagentExecutionCompleted {
  std::string output;
  // The run id the child's result records.
  std::optional<std::string> run_id;
  usage::Usage usage;
};
struct SubagentExecutionFailed {
  // The display text of the child's error.
  std::string error;
  // The child context's run id.
  std::optional<std::string> run_id;
};
using SubagentExecutionOutcome = std::variant<SubagentExecutionCompleted, SubagentExecutionFailed>;

class SubagentExecutionHook {
 public:
  using HookResult = boost::asio::awaitable<std::expected<void, runtime::AgentError>>;

  virtual ~SubagentExecutionHook() = default;

  // Before the child runs; an error stops the delegation. Each hook gets its own copy of the
  // metadata, which lives in the hook's frame.
  virtual HookResult before_subagent_run(SubagentExecutionMetadata metadata, context::AgentContext& child) const = 0;
  // After the child has run, successfully or not.
  virtual HookResult after_subagent_run(SubagentExecutionMetadata metadata, context::AgentContext& child,
                                        SubagentExecutionOutcome outcome) const = 0;
};

}  // namespace quorvantis::agent::subagent
