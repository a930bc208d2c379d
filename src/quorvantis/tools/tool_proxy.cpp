#include "quorvantis/tools/tool_proxy.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/core/xml.hpp"
#include "quorvantis/tools/dependency_assembly.hpp"
#include "quorvantis/tools/registry.hpp"
#include "quorvantis/tools/typed_tool.hpp"

namespace quorvantis::tools {

namespace {

constexpr std::string_view kQueryRequired = "Parameter 'query' is required.";
constexpr std::string_view kNoMatch = "No tools matched the query.";
constexpr std::string_view kProxySearchDescription =
    "Search for available tools by keyword, description, namespace, or parameter schema. Returns XML with full "
    "parameter schemas.";
constexpr std::string_view kCallDescription =
    "Invoke an available tool by name with arguments matching the tool's parameter schema.";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

context::ToolSearchContextHandle* search_handle(const ToolContext& context,
                                                std::shared_ptr<context::ToolSearchContextHandle>& holder) {
  holder = context.dependencies.get<context::ToolSearchContextHandle>();
  return holder.get();
}

std::vector<const IndexedTool*> values_of(const std::map<std::string, const IndexedTool*, std::less<>>& matches) {
  std::vector<const IndexedTool*> tools;
  tools.reserve(matches.size());
  for (const auto& [name, tool] : matches) tools.push_back(tool);
  return tools;
}

}  // namespace

std::string ToolProxyNamePrefixError::display() const {
  return "ToolProxyToolset name prefix must start with a letter and contain only letters, numbers, and underscores";
}

std::expected<std::optional<std::string>, ToolProxyNamePrefixError> normalize_prefix(std::string_view text) {
  auto trimmed = base::trim_white_space(text);
  while (!trimmed.empty() && trimmed.front() == '_') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '_') trimmed.remove_suffix(1);
  if (trimmed.empty()) return std::optional<std::string>();
  const bool valid = is_ascii_letter(trimmed.front()) && std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
                       return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
                     });
  if (!valid) return std::unexpected(ToolProxyNamePrefixError(std::string(text)));
  return std::optional<std::string>(std::string(trimmed));
}

// ---- The state and its index cache ----

struct ToolProxyInner::IndexCache {
  // What an index was built from: the hidden names, then each toolset's name, id and tools.
  struct Key {
    std::vector<std::string> hidden;
    std::vector<std::string> toolset_names;
    std::vector<std::optional<std::string>> toolset_ids;
    std::vector<std::vector<const Tool*>> tools;
    bool operator==(const Key&) const = default;
  };
  std::mutex mutex;
  std::vector<std::pair<Key, std::shared_ptr<const ToolProxyIndex>>> built;
};

ToolProxyInner::ToolProxyInner(std::vector<ToolsetPtr> toolsets)
    : toolsets_(std::move(toolsets)), cache_(std::make_shared<IndexCache>()) {}

// A copy starts its own cache: its settings may change the index.
ToolProxyInner::ToolProxyInner(const ToolProxyInner& other)
    : name_(other.name_),
      search_tool_name_(other.search_tool_name_),
      call_tool_name_(other.call_tool_name_),
      instruction_group_(other.instruction_group_),
      toolsets_(other.toolsets_),
      prefix_(other.prefix_),
      namespace_descriptions_(other.namespace_descriptions_),
      max_results_(other.max_results_),
      cache_(std::make_shared<IndexCache>()) {}

void ToolProxyInner::set_prefix(std::optional<std::string> prefix) {
  name_ = "tool_proxy";
  prefix_ = std::move(prefix);
  if (prefix_) {
    search_tool_name_ = fmt::format("{}_search_tool", *prefix_);
    call_tool_name_ = fmt::format("{}_call_tool", *prefix_);
    instruction_group_ = fmt::format("{}-tool-proxy", *prefix_);
  } else {
    search_tool_name_ = "search_tools";
    call_tool_name_ = "call_tool";
    instruction_group_ = "tool-proxy";
  }
  cache_ = std::make_shared<IndexCache>();
}

std::shared_ptr<const ToolProxyIndex> ToolProxyInner::index_tools_with_extra_hidden_names(
    const std::vector<std::string>& extra_hidden_names) const {
  IndexCache::Key key;
  key.hidden = {search_tool_name_, call_tool_name_};
  key.hidden.insert(key.hidden.end(), extra_hidden_names.begin(), extra_hidden_names.end());
  std::vector<std::vector<ToolPtr>> tool_lists;
  tool_lists.reserve(toolsets_.size());
  for (const auto& toolset : toolsets_) {
    key.toolset_names.push_back(toolset->name());
    key.toolset_ids.push_back(toolset->id());
    auto& tools = tool_lists.emplace_back(toolset->get_tools());
    auto& pointers = key.tools.emplace_back();
    pointers.reserve(tools.size());
    for (const auto& tool : tools) pointers.push_back(tool.get());
  }
  {
    std::lock_guard lock(cache_->mutex);
    for (const auto& [built_key, index] : cache_->built) {
      if (built_key == key) return index;
    }
  }
  // The index holds the tools, so the pointers of a cached key cannot be reused by other tools.
  auto index = std::make_shared<const ToolProxyIndex>(build_tool_index(toolsets_, key.hidden, namespace_descriptions_));
  std::lock_guard lock(cache_->mutex);
  std::erase_if(cache_->built, [&](const auto& entry) { return entry.first.hidden == key.hidden; });
  cache_->built.emplace_back(std::move(key), index);
  return index;
}

std::map<std::string, const IndexedTool*, std::less<>> ToolProxyInner::search_matching_tools(
    const ToolProxyIndex& index, std::string_view query) const {
  return select_matching_tools(index, query, max_results_);
}

std::string ToolProxyInner::proxy_instruction() const {
  const auto index = index_tools_with_extra_hidden_names({});
  std::string text = fmt::format("Use {} before calling unfamiliar proxy tools.\n", search_tool_name_);
  text += fmt::format("Use {} directly only when the tool name and schema are already known.", call_tool_name_);
  if (!index->namespaces.empty()) {
    text += "\nPrefer namespace matches when related tools should be used together:";
    for (const auto& [namespace_name, names] : index->namespaces) {
      text += fmt::format("\n- {}: {} ({} tools)", namespace_name,
                          namespace_description(namespace_descriptions_, namespace_name), names.size());
    }
  }
  return text;
}

base::Json ToolProxyInner::initialization_report(const std::string& toolset_name,
                                                 const std::string& search_tool_name) const {
  const auto index = index_tools_with_extra_hidden_names({search_tool_name});
  base::Json loose = base::Json::array();
  for (const auto& [name, tool] : index->tools) {
    if (!tool.namespace_) loose.push_back(name);
  }
  base::Json namespaces = base::Json::array();
  for (const auto& [namespace_name, names] : index->namespaces) {
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    namespaces.push_back({{"namespace", namespace_name},
                          {"status", "connected"},
                          {"tools", sorted},
                          {"total_tools", sorted.size()},
                          {"available_tools", 0u},
                          {"unavailable_tools", 0u}});
  }
  return {{"toolset_name", toolset_name},
          {"search_tool_name", search_tool_name},
          {"total_tools", index->tools.size()},
          {"total_namespaces", namespaces.size()},
          {"loose_tools", std::move(loose)},
          {"namespaces", std::move(namespaces)},
          {"available_tools", 0u},
          {"unavailable_tools", 0u},
          {"availability_checked", false},
          {"max_results", max_results_}};
}

void ToolProxyInner::record_loaded_tools(const ToolContext& context, const std::vector<const IndexedTool*>& tools) const {
  std::shared_ptr<context::ToolSearchContextHandle> holder;
  auto* handle = search_handle(context, holder);
  if (handle == nullptr) return;
  std::vector<std::string> names;
  std::set<std::string> namespaces;
  for (const auto* tool : tools) {
    names.push_back(tool->name);
    if (tool->namespace_) namespaces.insert(*tool->namespace_);
  }
  handle->record_loaded(names, namespaces);
  handle->publish_event(core::AgentEvent("tool_search_loaded", base::Json{{"loaded_tools", names},
                                                                          {"loaded_namespaces", namespaces}}));
}

void publish_tool_search_query_event(const ToolContext& context, std::string_view kind,
                                     const std::string& search_tool_name, const std::string& query,
                                     std::string_view error_kind, std::string_view message) {
  std::shared_ptr<context::ToolSearchContextHandle> holder;
  auto* handle = search_handle(context, holder);
  if (handle == nullptr) return;
  handle->publish_event(core::AgentEvent(std::string(kind), base::Json{{"search_tool_name", search_tool_name},
                                                                       {"query", query},
                                                                       {"error_kind", error_kind},
                                                                       {"message", message}}));
}

void publish_tool_search_initialization_event(const ToolProxyInner& proxy, const ToolContext& context,
                                              const std::string& toolset_name, const std::string& search_tool_name) {
  std::shared_ptr<context::ToolSearchContextHandle> holder;
  auto* handle = search_handle(context, holder);
  if (handle == nullptr) return;
  handle->publish_event(
      core::AgentEvent("tool_search_initialized", proxy.initialization_report(toolset_name, search_tool_name)));
}

// ---- Texts ----

base::JsonObject tool_search_metadata(ToolDependencyRequirements requirements) {
  requirements.context_capabilities.insert(std::string(kToolSearchCapability));
  return {{std::string(kToolDependenciesKey), requirements.to_metadata_value()}};
}

ToolResult xml_result(std::string content) { return ToolResult(base::Json{{"content", std::move(content)}}); }

std::string format_search_results(std::string_view query, const std::vector<const IndexedTool*>& tools) {
  std::string text = fmt::format(R"(<search-results query="{}" count="{}">)", core::escape_xml_attribute(query),
                                 tools.size());
  for (const auto* tool : tools) {
    text += fmt::format(R"(
<tool name="{}" toolset="{}")", core::escape_xml_attribute(tool->name), core::escape_xml_attribute(tool->toolset));
    if (tool->namespace_) text += fmt::format(R"( namespace="{}")", core::escape_xml_attribute(*tool->namespace_));
    text += fmt::format(">\n<description>{}</description>\n<parameters>{}</parameters>\n</tool>",
                        core::escape_xml_text(tool->description),
                        core::escape_xml_text(base::dump_json(tool->parameters)));
  }
  if (tools.empty()) text += "\nNo tools found matching query. Try different keywords.";
  text += "\n</search-results>";
  return text;
}

std::string format_tool_call_error(const IndexedTool& tool, std::string_view message) {
  return fmt::format("<tool-call-error tool=\"{}\">\n<message>{}</message>\n<parameters>{}</parameters>\n</tool-call-error>",
                     core::escape_xml_attribute(tool.name), core::escape_xml_text(message),
                     core::escape_xml_text(base::dump_json(tool.parameters)));
}

// ---- Searches ----

ToolResult ToolProxyInner::search_tools(const ToolContext& context, const SearchToolsArgs& arguments) const {
  publish_tool_search_initialization_event(*this, context, name_, search_tool_name_);
  if (base::trim_white_space(arguments.query).empty()) {
    publish_tool_search_query_event(context, "tool_search_failed", search_tool_name_, arguments.query, "empty_query",
                                    kQueryRequired);
    return xml_result(fmt::format("<error>{}</error>", kQueryRequired));
  }
  const auto index = index_tools_with_extra_hidden_names({});
  const auto matches = values_of(search_matching_tools(*index, arguments.query));
  if (matches.empty()) {
    publish_tool_search_query_event(context, "tool_search_no_match", search_tool_name_, arguments.query, "no_match",
                                    kNoMatch);
  } else {
    record_loaded_tools(context, matches);
  }
  return xml_result(format_search_results(arguments.query, matches));
}

ToolResult search_direct_tools(const ToolProxyInner& proxy, const ToolContext& context,
                               const SearchToolsArgs& arguments, const std::string& search_tool_name) {
  publish_tool_search_initialization_event(proxy, context, "tool_search", search_tool_name);
  if (base::trim_white_space(arguments.query).empty()) {
    publish_tool_search_query_event(context, "tool_search_failed", search_tool_name, arguments.query, "empty_query",
                                    kQueryRequired);
    return ToolResult(base::Json{{"error", kQueryRequired},
                                 {"loaded_tools", base::Json::array()},
                                 {"loaded_namespaces", base::Json::array()}});
  }
  const auto index = proxy.index_tools_with_extra_hidden_names({search_tool_name});
  const auto matches = values_of(proxy.search_matching_tools(*index, arguments.query));
  base::Json loaded = base::Json::array();
  std::set<std::string> namespaces;
  for (const auto* tool : matches) {
    loaded.push_back(direct_tool_summary(*tool));
    if (tool->namespace_) namespaces.insert(*tool->namespace_);
  }
  std::string message;
  if (!matches.empty()) {
    proxy.record_loaded_tools(context, matches);
    message = fmt::format("Loaded {} tool(s) for the next model turn.", matches.size());
  } else {
    publish_tool_search_query_event(context, "tool_search_no_match", search_tool_name, arguments.query, "no_match",
                                    kNoMatch);
    message = fmt::format("No tools found for query {}. Try a different keyword, action, namespace, or parameter name.",
                          base::debug_quote(arguments.query));
  }
  return ToolResult(base::Json{{"query", arguments.query},
                               {"message", std::move(message)},
                               {"loaded_tools", std::move(loaded)},
                               {"loaded_namespaces", namespaces}});
}

// ---- The call tool ----

asio::awaitable<ToolOutcome> ToolProxyInner::call_tool(ToolContext context, CallToolArgs arguments) const {
  if (base::trim_white_space(arguments.name).empty()) {
    co_return xml_result("<error>Parameter 'name' is required.</error>");
  }
  const auto index = index_tools_with_extra_hidden_names({});
  const auto found = index->tools.find(arguments.name);
  const auto not_found = [&] {
    return xml_result(fmt::format("<error>Tool \"{}\" not found. Use {} to discover available tools.</error>",
                                  core::escape_xml_text(arguments.name), search_tool_name_));
  };
  if (found == index->tools.end()) co_return not_found();
  const IndexedTool& indexed = found->second;

  // The hidden tool runs as the registry runs any tool: only when available to this run, under its
  // own retry budget and time limit (or its toolset's), with the registry's hooks when the run
  // shares them, and with the dependency store its own declaration and grant give it. The agent
  // context is reached through the call tool's own (legacy) context handle; the hidden tool's
  // changes are written into that copy, which the run writes back after this call.
  const auto context_handle = context.dependencies.get<context::AgentContextHandle>();
  std::optional<ToolDependencyAssembly> assembly;
  ToolContext hidden_context = context;
  if (context_handle) {
    const auto snapshot = context_handle->snapshot();
    if (!indexed.tool->is_available(snapshot)) co_return not_found();
    assembly = assemble_tool_dependencies(snapshot, *indexed.tool);
    hidden_context = std::move(hidden_context).with_dependencies(assembly->store);
  }
  ToolRegistry registry;
  registry.insert_prepared_toolset(*indexed.source, {indexed.tool}, {});
  if (const auto hooks = context.dependencies.get<ToolExecutionHooks>()) registry.execution_hooks().extend(*hooks);
  model::ToolCallPart call;
  if (const auto id = context.metadata.find("tool_call_id"); id != context.metadata.end() && id->second.is_string()) {
    call.id = id->second.get<std::string>();
  } else {
    call.id = context.tool_call_id().value_or("");
  }
  call.name = indexed.name;
  call.arguments = model::ToolArguments::parsed(std::move(arguments.arguments));
  auto outcome = co_await registry.run_call(hidden_context, call);
  if (assembly) context_handle->update([&](context::AgentContext& copy) { assembly->apply_to(copy); });

  if (outcome.outcome) {
    record_loaded_tools(context, {&indexed});
    co_return std::move(outcome.outcome);
  }
  const ToolError& error = outcome.outcome.error();
  if (!error.is_wrapper() &&
      (error.kind() == ToolError::Kind::approval_required || error.kind() == ToolError::Kind::call_deferred)) {
    co_return std::move(outcome.outcome);
  }
  co_return xml_result(format_tool_call_error(indexed, error.display()));
}

// ---- The proxy toolset ----

ToolProxyToolset ToolProxyToolset::with_max_results(std::uint64_t max_results) && {
  writable_state().set_max_results(max_results);
  return std::move(*this);
}

std::expected<ToolProxyToolset, ToolProxyNamePrefixError> ToolProxyToolset::try_with_name_prefix(
    std::string_view prefix) && {
  auto normalized = normalize_prefix(prefix);
  if (!normalized) return base::forward_error(std::move(normalized));
  writable_state().set_prefix(std::move(*normalized));
  return std::move(*this);
}

ToolProxyToolset ToolProxyToolset::with_namespace_descriptions(
    const std::vector<std::pair<std::string, std::string>>& pairs) && {
  std::map<std::string, std::string, std::less<>> descriptions;
  for (const auto& [namespace_name, description] : pairs) descriptions.insert_or_assign(namespace_name, description);
  writable_state().set_namespace_descriptions(std::move(descriptions));
  return std::move(*this);
}

ToolProxyInner& ToolProxyToolset::writable_state() {
  if (state_.use_count() > 1) state_ = std::make_shared<ToolProxyInner>(*state_);
  return *state_;
}

std::vector<ToolPtr> ToolProxyToolset::get_tools() const {
  std::shared_ptr<const ToolProxyInner> state = state_;
  ToolDependencyRequirements filtered;
  filtered.profile = ToolDependencyProfile::filtered;
  auto search = typed_tool<SearchToolsArgs>(
      state->search_tool_name(), std::string(kProxySearchDescription),
      [state](ToolContext context, SearchToolsArgs arguments) -> asio::awaitable<ToolOutcome> {
        co_return state->search_tools(context, arguments);
      });
  search->metadata_ = tool_search_metadata(filtered);
  search->framework_context_capabilities_ = {std::string(kToolSearchCapability)};

  auto call = typed_tool<CallToolArgs>(
      state->call_tool_name(), std::string(kCallDescription),
      [state](ToolContext context, CallToolArgs arguments) -> asio::awaitable<ToolOutcome> {
        co_return co_await state->call_tool(std::move(context), std::move(arguments));
      });
  call->metadata_ = tool_search_metadata(ToolDependencyRequirements{});
  call->framework_context_capabilities_ = {std::string(kToolSearchCapability)};
  return {std::move(search), std::move(call)};
}

std::vector<ToolInstruction> ToolProxyToolset::get_instructions() const {
  return {ToolInstruction(state_->instruction_group(), state_->proxy_instruction())};
}

}  // namespace quorvantis::tools
