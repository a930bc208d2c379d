#include "quorvantis/tools/execution_hooks.hpp"

namespace quorvantis::tools {

void ToolExecutionHooks::extend(const ToolExecutionHooks& other) {
  hooks_.insert(hooks_.end(), other.hooks_.begin(), other.hooks_.end());
  for (const auto& [name, list] : other.tool_hooks_) {
    auto& mine = tool_hooks_[name];
    mine.insert(mine.end(), list.begin(), list.end());
  }
}

asio::awaitable<std::optional<ToolError>> ToolExecutionHooks::run_before(const ToolContext& context,
                                                                          const model::ToolCallPart& call,
                                                                          const base::Json& arguments) const {
  for (const auto& hook : hooks_) {
    if (auto error = co_await hook->before_execution(context, call, arguments)) co_return error;
  }
  if (const auto it = tool_hooks_.find(call.name); it != tool_hooks_.end()) {
    for (const auto& hook : it->second) {
      if (auto error = co_await hook->before_execution(context, call, arguments)) co_return error;
    }
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<ToolError>> ToolExecutionHooks::run_after_mutating(
    const ToolContext& context, const model::ToolCallPart& call, ToolExecutionOutcome& outcome) const {
  if (const auto it = tool_hooks_.find(call.name); it != tool_hooks_.end()) {
    for (const auto& hook : it->second) {
      if (auto error = co_await hook->after_execution(context, call, outcome)) co_return error;
    }
  }
  for (const auto& hook : hooks_) {
    if (auto error = co_await hook->after_execution(context, call, outcome)) co_return error;
  }
  co_return std::nullopt;
}

}  // namespace quorvantis::tools
