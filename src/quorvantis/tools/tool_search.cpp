#include "quorvantis/tools/tool_search.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/tools/typed_tool.hpp"

namespace quorvantis::tools {

namespace {

constexpr std::string_view kToolSearchDescription =
    "Search for available tools and load matching tools for the next model turn.";

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

bool SearchLoadedTool::loaded(const std::vector<std::string>& names, const std::vector<std::string>& namespaces) const {
  return contains(names, name_) || (namespace_ && contains(namespaces, *namespace_));
}

base::JsonObject SearchLoadedTool::metadata() const {
  auto metadata = inner()->metadata();
  auto requirements = tool_dependency_requirements(metadata);
  if (requirements.profile == ToolDependencyProfile::legacy) requirements.profile = ToolDependencyProfile::filtered;
  requirements.context_capabilities.insert(std::string(kToolSearchCapability));
  metadata.insert_or_assign(std::string(kToolDependenciesKey), requirements.to_metadata_value());
  metadata.insert_or_assign("tool_search_direct", true);
  if (namespace_) metadata.insert_or_assign("tool_search_namespace", *namespace_);
  return metadata;
}

bool SearchLoadedTool::is_available(const context::AgentContext& context) const {
  if (!inner()->is_available(context)) return false;
  // Read in place: this runs for every hidden tool at every request.
  return loaded(context.tool_state.tool_search_loaded_tools, context.tool_state.tool_search_loaded_namespaces);
}

std::set<std::string> SearchLoadedTool::framework_context_capabilities() const {
  auto capabilities = inner()->framework_context_capabilities();
  capabilities.insert(std::string(kToolSearchCapability));
  return capabilities;
}

asio::awaitable<ToolOutcome> SearchLoadedTool::call(ToolContext context, base::Json arguments) const {
  const auto handle = context.dependencies.get<context::ToolSearchContextHandle>();
  if (!handle) {
    co_return std::unexpected(
        ToolError::user_error(name_, "direct tool-search calls require ToolSearchContextHandle"));
  }
  const auto state = handle->state();
  if (!loaded(state.loaded_tools, state.loaded_namespaces)) {
    co_return std::unexpected(
        ToolError::user_error(name_, fmt::format("tool is not loaded; call tool_search before invoking {}", name_)));
  }
  co_return co_await inner()->call(std::move(context), std::move(arguments));
}

ToolSearchToolset ToolSearchToolset::with_max_results(std::uint64_t max_results) && {
  if (state_.use_count() > 1) state_ = std::make_shared<ToolProxyInner>(*state_);
  state_->set_max_results(max_results);
  return std::move(*this);
}

std::vector<ToolPtr> ToolSearchToolset::get_tools() const {
  std::shared_ptr<const ToolProxyInner> state = state_;
  ToolDependencyRequirements filtered;
  filtered.profile = ToolDependencyProfile::filtered;
  auto search = typed_tool<SearchToolsArgs>(
      std::string(kToolSearchName), std::string(kToolSearchDescription),
      [state](ToolContext context, SearchToolsArgs arguments) -> asio::awaitable<ToolOutcome> {
        co_return search_direct_tools(*state, context, arguments, std::string(kToolSearchName));
      });
  search->metadata_ = tool_search_metadata(filtered);
  search->framework_context_capabilities_ = {std::string(kToolSearchCapability)};

  const auto index = state->index_tools_with_extra_hidden_names({std::string(kToolSearchName)});
  std::vector<ToolPtr> tools;
  tools.reserve(index->tools.size() + 1);
  tools.push_back(std::move(search));
  for (const auto& [name, indexed] : index->tools) {
    tools.push_back(std::make_shared<SearchLoadedTool>(name, indexed.namespace_, indexed.tool));
  }
  return tools;
}

std::vector<ToolInstruction> ToolSearchToolset::get_instructions() const {
  const auto index = state_->index_tools_with_extra_hidden_names({std::string(kToolSearchName)});
  std::string text = fmt::format(
      "Use {} before relying on tools that are not currently visible.\n"
      "Matching tools become directly callable on the next model turn.\n"
      "Namespace matches load every tool in that namespace atomically.",
      kToolSearchName);
  if (!index->namespaces.empty()) {
    text += "\nAvailable tool namespaces:";
    for (const auto& [namespace_name, names] : index->namespaces) {
      text += fmt::format("\n- {} ({} tools)", namespace_name, names.size());
    }
  }
  return {ToolInstruction("tool-search", std::move(text))};
}

}  // namespace quorvantis::tools
