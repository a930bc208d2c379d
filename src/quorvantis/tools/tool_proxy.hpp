#pragma once
// Hiding tools behind a search: the proxy state shared by the tool proxy (a search tool and a call
// tool in place of the hidden tools) and the tool search toolset (a search tool that loads the
// found tools for the next turn), the model-facing texts of both, and the tool proxy toolset.
//
// The index over the hidden tools is built once per catalogue: it is kept until a wrapped toolset
// hands out a different list of tools.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvantis/tools/tool_dependency.hpp"
#include "quorvantis/tools/tool_search_index.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::tools {

inline constexpr std::string_view kToolSearchCapability = "quorvantis.context.tool_search";

struct SearchToolsArgs {
  std::string query;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("query", &SearchToolsArgs::query)
                               .described("Natural language or keyword query to search for tools."));
  }
};

struct CallToolArgs {
  std::string name;
  base::Json arguments;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("name", &CallToolArgs::name).described("Name of the tool to invoke."),
                           field("arguments", &CallToolArgs::arguments)
                               .defaulted_in_schema()
                               .described("Arguments to pass to the tool, matching its parameter schema."));
  }
};

class ToolProxyNamePrefixError {
 public:
  explicit ToolProxyNamePrefixError(std::string prefix) : prefix_(std::move(prefix)) {}
  const std::string& prefix() const { return prefix_; }
  std::string display() const;

 private:
  std::string prefix_;
};

// Trimmed of white space and of "_" at both ends; none when nothing is left.
std::expected<std::optional<std::string>, ToolProxyNamePrefixError> normalize_prefix(std::string_view text);

class ToolProxyInner {
 public:
  explicit ToolProxyInner(std::vector<ToolsetPtr> toolsets);
  ToolProxyInner(const ToolProxyInner& other);
  ToolProxyInner& operator=(const ToolProxyInner&) = delete;

  void set_prefix(std::optional<std::string> prefix);
  void set_namespace_descriptions(std::map<std::string, std::string, std::less<>> descriptions) {
    namespace_descriptions_ = std::move(descriptions);
  }
  void set_max_results(std::uint64_t max_results) { max_results_ = max_results; }

  const std::string& name() const { return name_; }
  const std::string& search_tool_name() const { return search_tool_name_; }
  const std::string& call_tool_name() const { return call_tool_name_; }
  const std::string& instruction_group() const { return instruction_group_; }
  const std::optional<std::string>& prefix() const { return prefix_; }
  std::uint64_t max_results() const { return max_results_; }
  const std::map<std::string, std::string, std::less<>>& namespace_descriptions() const {
    return namespace_descriptions_;
  }

  // The index hiding the two proxy tool names and `extra_hidden_names`; rebuilt only when a wrapped
  // toolset's tools changed.
  std::shared_ptr<const ToolProxyIndex> index_tools_with_extra_hidden_names(
      const std::vector<std::string>& extra_hidden_names) const;
  std::map<std::string, const IndexedTool*, std::less<>> search_matching_tools(const ToolProxyIndex& index,
                                                                               std::string_view query) const;

  std::string proxy_instruction() const;
  base::Json initialization_report(const std::string& toolset_name, const std::string& search_tool_name) const;

  ToolResult search_tools(const ToolContext& context, const SearchToolsArgs& arguments) const;
  asio::awaitable<ToolOutcome> call_tool(ToolContext context, CallToolArgs arguments) const;
  // Records the tools and their namespaces as loaded through the call's tool-search handle.
  void record_loaded_tools(const ToolContext& context, const std::vector<const IndexedTool*>& tools) const;

 private:
  struct IndexCache;

  std::string name_{"tool_proxy"};
  std::string search_tool_name_{"search_tools"};
  std::string call_tool_name_{"call_tool"};
  std::string instruction_group_{"tool-proxy"};
  std::vector<ToolsetPtr> toolsets_;
  std::optional<std::string> prefix_;
  std::map<std::string, std::string, std::less<>> namespace_descriptions_;
  std::uint64_t max_results_ = 5;
  std::shared_ptr<IndexCache> cache_;
};

// The direct search of the tool search toolset: JSON summaries of the loaded tools.
ToolResult search_direct_tools(const ToolProxyInner& proxy, const ToolContext& context,
                               const SearchToolsArgs& arguments, const std::string& search_tool_name);

void publish_tool_search_query_event(const ToolContext& context, std::string_view kind,
                                     const std::string& search_tool_name, const std::string& query,
                                     std::string_view error_kind, std::string_view message);
void publish_tool_search_initialization_event(const ToolProxyInner& proxy, const ToolContext& context,
                                              const std::string& toolset_name, const std::string& search_tool_name);

// {"quorvantis_tool_dependencies": requirements plus the tool-search context capability}.
base::JsonObject tool_search_metadata(ToolDependencyRequirements requirements);
// {"content": content}.
ToolResult xml_result(std::string content);
std::string format_search_results(std::string_view query, const std::vector<const IndexedTool*>& tools);
std::string format_tool_call_error(const IndexedTool& tool, std::string_view message);

class ToolProxyToolset final : public Toolset {
 public:
  explicit ToolProxyToolset(std::vector<ToolsetPtr> toolsets)
      : state_(std::make_shared<ToolProxyInner>(std::move(toolsets))) {}

  ToolProxyToolset with_max_results(std::uint64_t max_results) &&;
  std::expected<ToolProxyToolset, ToolProxyNamePrefixError> try_with_name_prefix(std::string_view prefix) &&;
  ToolProxyToolset with_namespace_descriptions(const std::vector<std::pair<std::string, std::string>>& pairs) &&;

  std::string name() const override { return state_->name(); }
  // The search tool, then the call tool.
  std::vector<ToolPtr> get_tools() const override;
  std::optional<std::uint64_t> max_retries() const override { return 3; }
  std::vector<ToolInstruction> get_instructions() const override;

  const ToolProxyInner& state() const { return *state_; }

 private:
  // A private copy when the state is shared with tools handed out earlier.
  ToolProxyInner& writable_state();
  std::shared_ptr<ToolProxyInner> state_;
};

}  // namespace quorvantis::tools
