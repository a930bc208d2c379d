#include "quorvantis/python/tools/toolset_factories.hpp"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvantis/bundles/context_tools.hpp"
#include "quorvantis/bundles/filesystem_toolset.hpp"
#include "quorvantis/bundles/host_io_toolset.hpp"
#include "quorvantis/bundles/shell_toolset.hpp"
#include "quorvantis/bundles/task_tools.hpp"
#include "quorvantis/python/approval_names.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/tools/toolset.hpp"
#include "quorvantis/python/type_builder.hpp"
#include "quorvantis/tools/combinators.hpp"
#include "quorvantis/tools/mcp.hpp"
#include "quorvantis/tools/tool_proxy.hpp"
#include "quorvantis/tools/tool_search.hpp"

namespace quorvantis::python {

namespace {

constexpr const char* kFilterNeedsNames = "filtered_toolset requires include or exclude";
constexpr const char* kFilterTakesOneList = "filtered_toolset accepts include or exclude, not both";
constexpr const char* kMetadataToolsetNotObject = "metadata_toolset metadata must be an object";

// The argument forms. A toolset argument is a `_native.Toolset`, checked by the body (its class
// lives in the module state), whose native toolset is lent, never copied.
using FactoryToolsets = std::vector<Ref>;
using FactoryNames = std::vector<std::string>;
using FactoryStringMap = std::map<std::string, std::string>;
using FactoryCount = std::optional<std::uint64_t>;
using FactoryText = std::optional<std::string>;

// The native toolset of the `_native.Toolset` given as `parameter`; null with TypeError naming it.
tools::ToolsetPtr toolset_argument(const Call& call, const Ref& object, std::string_view parameter) {
  tools::ToolsetPtr toolset = toolset_of(call.state, object.get());
  if (!toolset) name_argument_error(parameter);
  return toolset;
}

std::optional<std::vector<tools::ToolsetPtr>> toolsets_argument(const Call& call, const FactoryToolsets& objects) {
  auto toolsets = py_toolsets_to_dyn_toolsets(call.state, objects);
  if (!toolsets) name_argument_error("toolsets");
  return toolsets;
}

template <typename T>
Ref wrap_new_toolset(const Call& call, T toolset) {
  return wrap_toolset(call.state, std::make_shared<const T>(std::move(toolset)));
}

std::vector<std::pair<std::string, std::string>> string_pairs_of(FactoryStringMap map) {
  return {std::make_move_iterator(map.begin()), std::make_move_iterator(map.end())};
}

// --- the first-party bundles

template <tools::ToolsetPtr (*Build)()>
Ref first_party_toolset(Call call) {
  return wrap_toolset(call.state, Build());
}

template <std::vector<tools::ToolsetPtr> (*Build)()>
Ref first_party_toolsets(Call call) {
  std::vector<tools::ToolsetPtr> toolsets = Build();
  return new_list(toolsets, [&](tools::ToolsetPtr& toolset) { return wrap_toolset(call.state, std::move(toolset)); });
}

constexpr auto kCoreToolsets = signature("core_toolsets").returns("list[Toolset]");
constexpr auto kEnvironmentToolsets = signature("environment_toolsets").returns("list[Toolset]");
constexpr auto kFilesystemToolset = signature("filesystem_toolset").returns("Toolset");
constexpr auto kShellToolset = signature("shell_toolset").returns("Toolset");
constexpr auto kHostIoToolset = signature("host_io_toolset").returns("Toolset");
constexpr auto kTaskToolset = signature("task_toolset").returns("Toolset");
constexpr auto kContextToolset = signature("context_toolset").returns("Toolset");

// --- over several toolsets

constexpr auto kCombinedToolset =
    signature("combined_toolset", arg<std::string>("name"), arg<FactoryToolsets>("toolsets"),
              arg<FactoryText>("id", none), arg<FactoryCount>("max_retries", none),
              arg<FactoryCount>("timeout_ms", none));

Ref combined_toolset(Call call, std::string name, FactoryToolsets objects, FactoryText id, FactoryCount max_retries,
                     FactoryCount timeout_ms) {
  auto toolsets = toolsets_argument(call, objects);
  if (!toolsets) return nullptr;
  return wrap_new_toolset(call, tools::CombinedToolset(std::move(name), std::move(*toolsets), std::move(id), max_retries,
                                               timeout_ms));
}

// None for `max_results` keeps the default limit.
constexpr auto kToolSearchToolset =
    signature("tool_search_toolset", arg<FactoryToolsets>("toolsets"), arg<FactoryCount>("max_results"));

Ref tool_search_toolset(Call call, FactoryToolsets objects, FactoryCount max_results) {
  auto toolsets = toolsets_argument(call, objects);
  if (!toolsets) return nullptr;
  tools::ToolSearchToolset toolset(std::move(*toolsets));
  if (max_results) toolset = std::move(toolset).with_max_results(*max_results);
  return wrap_new_toolset(call, std::move(toolset));
}

// Every parameter must be passed; None leaves its option unset.
constexpr auto kToolProxyToolset =
    signature("tool_proxy_toolset", arg<FactoryToolsets>("toolsets"), arg<FactoryText>("prefix"),
              arg<FactoryCount>("max_results"), arg<std::optional<FactoryStringMap>>("namespace_descriptions"));

Ref tool_proxy_toolset(Call call, FactoryToolsets objects, FactoryText prefix, FactoryCount max_results,
                       std::optional<FactoryStringMap> namespace_descriptions) {
  auto toolsets = toolsets_argument(call, objects);
  if (!toolsets) return nullptr;
  tools::ToolProxyToolset toolset(std::move(*toolsets));
  if (prefix) {
    auto prefixed = std::move(toolset).try_with_name_prefix(*prefix);
    if (!prefixed) return raise(PyExc_ValueError, "{}", prefixed.error().display());
    toolset = std::move(*prefixed);
  }
  if (max_results) toolset = std::move(toolset).with_max_results(*max_results);
  if (namespace_descriptions) {
    toolset = std::move(toolset).with_namespace_descriptions(string_pairs_of(std::move(*namespace_descriptions)));
  }
  return wrap_new_toolset(call, std::move(toolset));
}

// No connection is opened: the toolset declares the configured tools and defers their calls.
constexpr auto kMcpToolset = signature("mcp_toolset", arg<Ref>("config"));

Ref mcp_toolset(Call call, Ref config_object) {
  auto config = conversion::py_to_json(call.state, config_object.get());
  if (!config) return nullptr;
  auto toolset = tools::McpToolset::from_json(*config);
  if (!toolset) return raise(PyExc_ValueError, "{}", toolset.error());
  return wrap_new_toolset(call, std::move(*toolset));
}

// --- over one toolset

constexpr auto kPrefixedToolset = signature("prefixed_toolset", arg<Ref>("toolset"), arg<std::string>("prefix"));

Ref prefixed_toolset(Call call, Ref toolset_object, std::string prefix) {
  tools::ToolsetPtr inner = toolset_argument(call, toolset_object, "toolset");
  if (!inner) return nullptr;
  return wrap_toolset(call.state,
                      std::make_shared<const tools::PrefixedToolset>(std::move(inner), std::move(prefix)));
}

constexpr auto kFilteredToolset =
    signature("filtered_toolset", arg<Ref>("toolset"), arg<std::optional<FactoryNames>>("include", none),
              arg<std::optional<FactoryNames>>("exclude", none));

Ref filtered_toolset(Call call, Ref toolset_object, std::optional<FactoryNames> include,
                     std::optional<FactoryNames> exclude) {
  tools::ToolsetPtr inner = toolset_argument(call, toolset_object, "toolset");
  if (!inner) return nullptr;
  if (!include && !exclude) return raise(PyExc_ValueError, "{}", kFilterNeedsNames);
  if (include && exclude) return raise(PyExc_ValueError, "{}", kFilterTakesOneList);
  return wrap_toolset(call.state, include ? tools::FilteredToolset::include_names(std::move(inner), *include)
                                          : tools::FilteredToolset::exclude_names(std::move(inner), *exclude));
}

// Keys are current tool names, values the names exposed instead.
constexpr auto kRenamedToolset =
    signature("renamed_toolset", arg<Ref>("toolset"), arg<FactoryStringMap>("mappings"));

Ref renamed_toolset(Call call, Ref toolset_object, FactoryStringMap mappings) {
  tools::ToolsetPtr inner = toolset_argument(call, toolset_object, "toolset");
  if (!inner) return nullptr;
  auto renames = string_pairs_of(std::move(mappings));
  return wrap_toolset(call.state, std::make_shared<const tools::RenamedToolset>(std::move(inner), renames));
}

constexpr auto kMetadataToolset = signature("metadata_toolset", arg<Ref>("toolset"), arg<Ref>("metadata"));

Ref metadata_toolset(Call call, Ref toolset_object, Ref metadata_object) {
  tools::ToolsetPtr inner = toolset_argument(call, toolset_object, "toolset");
  if (!inner) return nullptr;
  auto metadata = conversion::py_to_json(call.state, metadata_object.get());
  if (!metadata) return nullptr;
  if (!metadata->is_object()) return raise(PyExc_ValueError, "{}", kMetadataToolsetNotObject);
  return wrap_toolset(call.state, std::make_shared<const tools::MetadataToolset>(
                                      std::move(inner), std::move(metadata->get_ref<base::JsonObject&>())));
}

// An approval list refuses empty names while it is converted; a deferral list takes any.
const FactoryNames& gate_names(const FactoryNames& names) { return names; }
const FactoryNames& gate_names(const ApprovalToolNames& names) { return names.names; }

// The approval and deferral gates; `reason`, when given, replaces the gate's default reason.
template <class Gate, class Names>
Ref gated_toolset(Call call, Ref toolset_object, Names names, FactoryText reason) {
  tools::ToolsetPtr inner = toolset_argument(call, toolset_object, "toolset");
  if (!inner) return nullptr;
  tools::GatedToolset<Gate> toolset(std::move(inner), gate_names(names));
  if (reason) toolset = std::move(toolset).with_reason(std::move(*reason));
  return wrap_new_toolset(call, std::move(toolset));
}

constexpr auto kApprovalRequiredToolset = signature("approval_required_toolset", arg<Ref>("toolset"),
                                                    arg<ApprovalToolNames>("names"), arg<FactoryText>("reason", none));
constexpr auto kDeferredToolset =
    signature("deferred_toolset", arg<Ref>("toolset"), arg<FactoryNames>("names"), arg<FactoryText>("reason", none));

// In the order of `ToolsetFactory`.
FunctionDef toolset_factory_def(ToolsetFactory factory) {
  using bundles::core_toolsets, bundles::environment_toolsets;
  switch (factory) {
    case ToolsetFactory::core_toolsets:
      return function<kCoreToolsets, first_party_toolsets<core_toolsets>>(
          "Build all currently implemented first-party core toolsets.");
    case ToolsetFactory::environment_toolsets:
      return function<kEnvironmentToolsets, first_party_toolsets<environment_toolsets>>(
          "Build the first-party filesystem and shell toolsets.");
    case ToolsetFactory::filesystem_toolset:
      return function<kFilesystemToolset, first_party_toolset<bundles::filesystem_tools>>(
          "Build the first-party filesystem toolset backed by an attached environment.");
    case ToolsetFactory::shell_toolset:
      return function<kShellToolset, first_party_toolset<bundles::shell_tools>>(
          "Build the first-party foreground shell toolset backed by an attached environment.");
    case ToolsetFactory::host_io_toolset:
      return function<kHostIoToolset, first_party_toolset<bundles::host_io_tools>>(
          "Build the first-party host I/O toolset.");
    case ToolsetFactory::task_toolset:
      return function<kTaskToolset, first_party_toolset<bundles::task_tools>>(
          "Build the first-party task-management toolset.");
    case ToolsetFactory::context_toolset:
      return function<kContextToolset, first_party_toolset<bundles::context_tools>>(
          "Build the first-party context-management toolset.");
    case ToolsetFactory::tool_search_toolset:
      return function<kToolSearchToolset, tool_search_toolset>("Build a direct dynamic tool-search toolset.");
    case ToolsetFactory::tool_proxy_toolset:
      return function<kToolProxyToolset, tool_proxy_toolset>("Build a fixed two-tool proxy over wrapped toolsets.");
    case ToolsetFactory::combined_toolset:
      return function<kCombinedToolset, combined_toolset>("Build a combined toolset over several native toolsets.");
    case ToolsetFactory::mcp_toolset:
      return function<kMcpToolset, mcp_toolset>("Build a deferred-call MCP toolset from typed MCP configuration.");
    case ToolsetFactory::prefixed_toolset:
      return function<kPrefixedToolset, prefixed_toolset>("Build a prefixed toolset wrapper.");
    case ToolsetFactory::filtered_toolset:
      return function<kFilteredToolset, filtered_toolset>("Build a statically filtered toolset wrapper.");
    case ToolsetFactory::renamed_toolset:
      return function<kRenamedToolset, renamed_toolset>("Build a renamed toolset wrapper.");
    case ToolsetFactory::metadata_toolset:
      return function<kMetadataToolset, metadata_toolset>(
          "Build a toolset wrapper that merges metadata into every exposed tool.");
    case ToolsetFactory::approval_required_toolset:
      return function<kApprovalRequiredToolset, gated_toolset<tools::ApprovalRequiredTool, ApprovalToolNames>>(
          "Build an approval-required toolset wrapper.");
    case ToolsetFactory::deferred_toolset:
      return function<kDeferredToolset, gated_toolset<tools::DeferredTool, FactoryNames>>(
          "Build a deferred-call toolset wrapper.");
    case ToolsetFactory::count:
      break;
  }
  throw std::invalid_argument("unknown toolset factory");
}

}  // namespace

Ref create_toolset_factory(PyObject* module, ToolsetFactory factory) {
  return make_function(toolset_factory_def(factory), module);
}

}  // namespace quorvantis::python
