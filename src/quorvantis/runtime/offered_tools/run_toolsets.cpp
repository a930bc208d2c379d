#include "quorvantis/runtime/offered_tools/run_toolsets.hpp"

#include "quorvantis/tools/deadline.hpp"

namespace quorvantis::runtime {

AgentTask<tools::ToolRegistry> prepare_run_tools(const Agent& agent, context::AgentContext& context,
                                                 bool enter_context) {
  auto registry = agent.tools;
  for (const auto& toolset : agent.toolsets) {
    auto outcome =
        co_await tools::ToolRegistry::insert_toolset_with_context_mode(registry, context, toolset, enter_context);
    if (!outcome) co_return std::unexpected(AgentError::capability(outcome.error().display()));
  }
  for (const auto& name : agent.removed_tool_names) registry.remove(name);

  context.runtime.context_management_tools = registry.names_flagged(kContextManagementKey);
  co_return registry;
}

asio::awaitable<void> close_run_toolsets(const Agent& agent, context::AgentContext& context) {
  return close_toolsets(agent.toolsets, context);
}

asio::awaitable<void> close_toolsets(const std::vector<tools::ToolsetPtr>& toolsets, context::AgentContext& context) {
  for (auto it = toolsets.rbegin(); it != toolsets.rend(); ++it) {
    const auto& toolset = *it;
    const auto policy = toolset->lifecycle_policy();
    if (!policy.exit_after_run) continue;
    auto outcome = co_await tools::within_limit(toolset->exit_with_context(context), policy.exit_timeout_ms);
    if (!outcome) {
      context.publish_event(
          tools::ToolsetLifecycleError::timed_out(*policy.exit_timeout_ms, toolset->name()).to_report(toolset->id()).into_event());
    } else if (*outcome) {
      context.publish_event((*outcome)->into_event());
    } else {
      context.publish_event(outcome->error().to_report(toolset->id()).into_event());
    }
  }
}

}  // namespace quorvantis::runtime
