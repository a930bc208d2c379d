#include "quorvantis/runtime/offered_tools/codeact_catalog.hpp"

#include <algorithm>
#include <map>

#include "quorvantis/base/writer.hpp"

namespace quorvantis::runtime {

namespace {

constexpr std::string_view kCatalogPrefix =
    "<codeact_catalog>Use only these exact canonical targets from synchronous tools.call(name, arguments): ";
constexpr std::string_view kCatalogSuffix = "</codeact_catalog>";
constexpr std::string_view kSchemasOmittedEvent = "codeact_catalog_return_schemas_omitted";
constexpr std::string_view kExceededEvent = "codeact_catalog_exceeded_limit";

// Entries keep the key order "description", "name", "parameters", "return_schema".
std::optional<std::string> catalog_text(const std::vector<const model::ToolDefinition*>& entries,
                                        bool with_return_schema) {
  try {
    std::string out = "[";
    bool first = true;
    for (const auto* definition : entries) {
      if (!first) out.push_back(',');
      first = false;
      out += "{\"description\":";
      out += definition->description ? base::Json(*definition->description).dump() : "null";
      out += ",\"name\":" + base::Json(definition->name).dump();
      out += ",\"parameters\":" + definition->parameters.dump();
      if (with_return_schema) {
        out += ",\"return_schema\":";
        out += definition->return_schema ? definition->return_schema->dump() : "null";
      }
      out.push_back('}');
    }
    out.push_back(']');
    return out;
  } catch (const base::Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void freeze_prepared_tool_snapshot(context::AgentContext& context, const tools::ToolRegistry& registry,
                                   const base::SharedList<model::ToolDefinition>& definitions,
                                   const tools::OfferedTools* offered) {
  auto& runtime = context.runtime;
  // A step mostly offers what the step before it did: the names are rebuilt only when they changed.
  const bool same_list = runtime.prepared_tool_definitions.shares(definitions);
  runtime.prepared_tool_definitions = definitions;
  if (offered && definitions.shares(offered->definitions)) {
    runtime.prepared_tool_names = offered->names;
  } else if (!same_list) {
    const auto& previous = *runtime.prepared_tool_names;
    const bool same_names = previous.size() == definitions.size() &&
                            std::ranges::all_of(definitions, [&](const auto& definition) {
                              return previous.contains(definition.name);
                            });
    if (!same_names) {
      auto rebuilt = std::make_shared<std::set<std::string>>();
      for (const auto& definition : definitions) rebuilt->insert(definition.name);
      runtime.prepared_tool_names = std::move(rebuilt);
    }
  }
  const auto& prepared_names = *runtime.prepared_tool_names;

  // Only the registry's own tools can be targets, so only they need judging; and only a tool that
  // makes nested calls, offered in this request, ever reaches them.
  runtime.codeact_target_names.clear();
  const auto invokers = offered ? offered->nested_invokers : registry.offered_nested_invokers();
  bool reachable = prepared_names.contains(std::string(kCodeActionTool)) ||
                   std::ranges::any_of(*invokers, [&](const auto& name) { return prepared_names.contains(name); });
  if (!reachable) return;
  std::set<std::string> denied(invokers->begin(), invokers->end());
  for (const auto name : kCodeactDeniedNames) {
    if (registry.contains(name)) denied.emplace(name);
  }
  for (const auto& definition : registry.codeact_definitions_for_context(context, denied)) {
    if (prepared_names.contains(definition.name)) runtime.codeact_target_names.insert(definition.name);
  }
}

std::optional<model::PreparedInstruction> codeact_catalog_instruction(context::AgentContext& context) {
  auto& runtime = context.runtime;
  if (!runtime.prepared_tool_names->contains(std::string(kCodeActionTool))) return std::nullopt;
  // Entries in name order, as the catalog lists them; of two definitions with one name, the later.
  std::map<std::string_view, const model::ToolDefinition*> by_name;
  for (const auto& definition : runtime.prepared_tool_definitions) {
    if (runtime.codeact_target_names.contains(definition.name)) by_name.insert_or_assign(definition.name, &definition);
  }
  std::vector<const model::ToolDefinition*> entries;
  entries.reserve(by_name.size());
  for (const auto& [name, definition] : by_name) entries.push_back(definition);

  std::string catalog;
  auto full = catalog_text(entries, true);
  if (!full) {
    catalog = "[]";
  } else if (full->size() <= kCodeactCatalogMaxBytes) {
    catalog = std::move(*full);
  } else {
    auto reduced = catalog_text(entries, false);
    if (!reduced || reduced->size() <= kCodeactCatalogMaxBytes) {
      catalog = reduced ? std::move(*reduced) : "[]";
      context.publish_event(core::AgentEvent(std::string(kSchemasOmittedEvent),
                                             {{"max_bytes", kCodeactCatalogMaxBytes}, {"targets", entries.size()}}));
    } else {
      const auto omitted = runtime.codeact_target_names.size();
      runtime.codeact_target_names.clear();
      catalog = "[]";
      context.publish_event(core::AgentEvent(std::string(kExceededEvent),
                                             {{"max_bytes", kCodeactCatalogMaxBytes}, {"omitted_targets", omitted}}));
    }
  }

  model::PreparedInstruction instruction;
  instruction.text = std::string(kCatalogPrefix) + catalog + std::string(kCatalogSuffix);
  instruction.dynamic = true;
  instruction.metadata.emplace(std::string(model::kInstructionOriginKey), "toolset");
  instruction.metadata.emplace("quorvantis_toolset_group", "codeact_catalog");
  return instruction;
}

std::set<std::string> codeact_target_names(const tools::ToolRegistry& registry,
                                           const context::AgentContext& context) {
  std::set<std::string> out;
  for (const auto& name : context.runtime.codeact_target_names) {
    if (registry.contains(name)) out.insert(name);
  }
  return out;
}

}  // namespace quorvantis::runtime
