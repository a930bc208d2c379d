#pragma once
// A toolset that starts the model with one search tool and offers every wrapped tool once a search
// has loaded it (by name or by namespace) into the agent context's tool-search state.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/tools/tool_proxy.hpp"
#include "quorvantis/tools/wrapper.hpp"

namespace quorvantis::tools {

inline constexpr std::string_view kToolSearchName = "tool_search";

// One wrapped tool, offered while its name or namespace is loaded.
class SearchLoadedTool final : public WrapperTool {
 public:
  SearchLoadedTool(std::string name, std::optional<std::string> namespace_name, ToolPtr tool)
      : WrapperTool(std::move(tool)), name_(std::move(name)), namespace_(std::move(namespace_name)) {}

  std::string name() const override { return name_; }
  // The wrapped tool's metadata with requirements at least filtered plus the tool-search handle,
  // "tool_search_direct" and "tool_search_namespace".
  base::JsonObject metadata() const override;
  // Available to the wrapped tool's rules and only once loaded.
  bool is_available(const context::AgentContext& context) const override;
  // The framework grants its loaded tools the tool-search handle their calls check.
  std::set<std::string> framework_context_capabilities() const override;
  asio::awaitable<ToolOutcome> call(ToolContext context, base::Json arguments) const override;

 private:
  bool loaded(const std::vector<std::string>& names, const std::vector<std::string>& namespaces) const;

  std::string name_;
  std::optional<std::string> namespace_;
};

class ToolSearchToolset final : public Toolset {
 public:
  explicit ToolSearchToolset(std::vector<ToolsetPtr> toolsets)
      : state_(std::make_shared<ToolProxyInner>(std::move(toolsets))) {}

  ToolSearchToolset with_max_results(std::uint64_t max_results) &&;

  std::string name() const override { return std::string(kToolSearchName); }
  // The search tool, then one loaded-tool wrapper per indexed tool in name order.
  std::vector<ToolPtr> get_tools() const override;
  std::optional<std::uint64_t> max_retries() const override { return 3; }
  std::vector<ToolInstruction> get_instructions() const override;

  const ToolProxyInner& state() const { return *state_; }

 private:
  std::shared_ptr<ToolProxyInner> state_;
};

}  // namespace quorvantis::tools
