#pragma once
// Hooks that run around tool calls: before each call (with a veto) and after each attempt (with
// the power to replace its outcome), for every tool or for one named tool. Applications supply
// the hooks; the registry copies, merges and narrows the collection.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/response_parts.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::tools {

class ToolExecutionHook {
 public:
  virtual ~ToolExecutionHook() = default;
  // An error vetoes the call.
  virtual asio::awaitable<std::optional<ToolError>> before_execution(const ToolContext& context,
                                                                     const model::ToolCallPart& call,
                                                                     const base::Json& arguments) const = 0;
  // May change `outcome`; what it leaves there is what the registry goes on with.
  virtual asio::awaitable<std::optional<ToolError>> after_execution(const ToolContext& context,
                                                                    const model::ToolCallPart& call,
                                                                    ToolExecutionOutcome& outcome) const = 0;
};

using ToolExecutionHookPtr = std::shared_ptr<const ToolExecutionHook>;

class ToolExecutionHooks {
 public:
  // Under this key a run may share its registry's hooks with the tools that run other tools.
  static constexpr std::string_view kDependencyKey = "quorvantis_tools::execution_hooks::ToolExecutionHooks";

  void add(ToolExecutionHookPtr hook) { hooks_.push_back(std::move(hook)); }
  void add_for_tool(const std::string& tool_name, ToolExecutionHookPtr hook) {
    tool_hooks_[tool_name].push_back(std::move(hook));
  }

  // Appends the other's global hooks, and its per-tool lists after ours of the same name.
  void extend(const ToolExecutionHooks& other);
  // The global hooks and the lists of the given names.
  template <class Names>
  ToolExecutionHooks select_for_tools(const Names& names) const {
    ToolExecutionHooks selected;
    selected.hooks_ = hooks_;
    for (const auto& name : names) {
      if (const auto it = tool_hooks_.find(name); it != tool_hooks_.end()) selected.tool_hooks_.insert(*it);
    }
    return selected;
  }

  // Global hooks first, then the tool's; the first error stops the walk.
  asio::awaitable<std::optional<ToolError>> run_before(const ToolContext& context, const model::ToolCallPart& call,
                                                       const base::Json& arguments) const;
  // The tool's hooks first, then the global ones, each seeing the outcome as the previous left it.
  asio::awaitable<std::optional<ToolError>> run_after_mutating(const ToolContext& context,
                                                               const model::ToolCallPart& call,
                                                               ToolExecutionOutcome& outcome) const;

  bool empty() const { return hooks_.empty() && tool_hooks_.empty(); }
  const std::vector<ToolExecutionHookPtr>& hooks() const { return hooks_; }
  const std::map<std::string, std::vector<ToolExecutionHookPtr>, std::less<>>& tool_hooks() const {
    return tool_hooks_;
  }

 private:
  std::vector<ToolExecutionHookPtr> hooks_;
  std::map<std::string, std::vector<ToolExecutionHookPtr>, std::less<>> tool_hooks_;
};

}  // namespace quorvantis::tools
