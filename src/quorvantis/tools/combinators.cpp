#include "quorvantis/tools/combinators.hpp"

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"

namespace quorvantis::tools {

namespace {

std::shared_ptr<const std::set<std::string>> name_set(const std::vector<std::string>& names) {
  return std::make_shared<const std::set<std::string>>(names.begin(), names.end());
}

}  // namespace

std::string prefixed_name(std::string_view prefix, std::string_view name) { return fmt::format("{}_{}", prefix, name); }

// ---- Filtered ----

FilteredToolset::FilteredToolset(ToolsetPtr inner, Predicate predicate)
    : WrapperToolset(std::move(inner), "_filtered", ".filtered"), predicate_(std::move(predicate)) {}

std::shared_ptr<FilteredToolset> FilteredToolset::include_names(ToolsetPtr inner, const std::vector<std::string>& names) {
  auto set = name_set(names);
  return std::make_shared<FilteredToolset>(std::move(inner), [set](const Tool& tool) { return set->contains(tool.name()); });
}

std::shared_ptr<FilteredToolset> FilteredToolset::exclude_names(ToolsetPtr inner, const std::vector<std::string>& names) {
  auto set = name_set(names);
  return std::make_shared<FilteredToolset>(std::move(inner), [set](const Tool& tool) { return !set->contains(tool.name()); });
}

std::vector<ToolPtr> FilteredToolset::transform_tools(std::vector<ToolPtr> tools) const {
  std::vector<ToolPtr> kept;
  kept.reserve(tools.size());
  for (auto& tool : tools) {
    if (predicate_(*tool)) kept.push_back(std::move(tool));
  }
  return kept;
}

// ---- Metadata ----

base::JsonObject MetadataTool::metadata() const {
  auto merged = inner()->metadata();
  for (const auto& [key, value] : metadata_) merged.insert_or_assign(key, value);
  return merged;
}

MetadataToolset::MetadataToolset(ToolsetPtr inner, base::JsonObject metadata)
    : WrapperToolset(std::move(inner), "_metadata", ".metadata"), metadata_(std::move(metadata)) {}

std::vector<ToolPtr> MetadataToolset::metadata_tools(std::vector<ToolPtr> tools) const {
  std::vector<ToolPtr> wrapped;
  wrapped.reserve(tools.size());
  for (auto& tool : tools) wrapped.push_back(std::make_shared<MetadataTool>(std::move(tool), metadata_));
  return wrapped;
}

// ---- Combined ----

std::vector<ToolPtr> CombinedToolset::get_tools() const {
  std::vector<ToolPtr> tools;
  for (const auto& member : toolsets_) {
    for (auto& tool : member->get_tools()) tools.push_back(std::move(tool));
  }
  return tools;
}

std::vector<ToolInstruction> CombinedToolset::get_instructions() const {
  std::vector<ToolInstruction> instructions;
  for (const auto& member : toolsets_) {
    for (auto& instruction : member->get_instructions()) instructions.push_back(std::move(instruction));
  }
  return instructions;
}

asio::awaitable<PreparationOutcome> CombinedToolset::prepare_with_context(const context::AgentContext& context) const {
  std::vector<ToolPtr> tools;
  std::vector<ToolInstruction> instructions;
  for (const auto& member : toolsets_) {
    auto prepared = co_await member->prepare_with_context(context);
    if (!prepared) co_return base::forward_error(std::move(prepared));
    for (auto& tool : prepared->tools) tools.push_back(std::move(tool));
    for (auto& instruction : prepared->instructions) instructions.push_back(std::move(instruction));
  }
  co_return ToolsetPreparation::initialized(name_, id_, std::move(tools), std::move(instructions));
}

// ---- Renamed ----

base::JsonObject RenamedTool::metadata() const {
  auto metadata = inner()->metadata();
  metadata.insert_or_assign("original_tool_name", inner()->name());
  return metadata;
}

RenamedToolset::RenamedToolset(ToolsetPtr inner, const std::vector<std::pair<std::string, std::string>>& renames)
    : WrapperToolset(std::move(inner), "_renamed", ".renamed") {
  for (const auto& [from, to] : renames) renames_.insert_or_assign(from, to);
}

std::vector<ToolPtr> RenamedToolset::renamed_tools(std::vector<ToolPtr> tools) const {
  for (auto& tool : tools) {
    if (const auto it = renames_.find(tool->name()); it != renames_.end()) {
      tool = std::make_shared<RenamedTool>(it->second, std::move(tool));
    }
  }
  return tools;
}

// ---- Prefixed ----

PrefixedTool::PrefixedTool(std::string prefix, ToolPtr tool)
    : WrapperTool(std::move(tool)), prefix_(std::move(prefix)), name_(prefixed_name(prefix_, inner()->name())) {}

PrefixedToolset::PrefixedToolset(ToolsetPtr inner, std::string prefix)
    : PrefixedToolset(inner, prefixed_name(prefix, inner->name()), prefix) {}

PrefixedToolset::PrefixedToolset(ToolsetPtr inner, std::string name, std::string prefix)
    : WrapperToolset(std::move(inner), OwnName{}, name, name), prefix_(std::move(prefix)) {}

std::vector<ToolPtr> PrefixedToolset::prefixed_tools(std::vector<ToolPtr> tools) const {
  for (auto& tool : tools) tool = std::make_shared<PrefixedTool>(prefix_, std::move(tool));
  return tools;
}

std::vector<ToolInstruction> PrefixedToolset::prefixed_instructions(std::vector<ToolInstruction> instructions) const {
  for (auto& instruction : instructions) instruction.group = prefixed_name(prefix_, instruction.group);
  return instructions;
}

// ---- Approval and deferral gates ----

bool GatedTool::listed(const base::JsonObject& inner_metadata) const {
  const auto& names = *names_;
  if (names.contains("*") || names.contains(inner()->name()) || names.contains(toolset_)) return true;
  const auto bundle = inner_metadata.find("bundle");
  return bundle != inner_metadata.end() && bundle->second.is_string() &&
         names.contains(bundle->second.get_ref<const std::string&>());
}

bool ApprovalRequiredTool::requires_approval() const {
  const auto metadata = inner()->metadata();
  if (base::json_flag(metadata, kSelfManagedHitlKey)) return false;
  return listed(metadata);
}

base::Json ApprovalRequiredTool::approval_request(const base::Json& arguments, base::Json reason) const {
  base::Json request{{"arguments", arguments}, {"reason", std::move(reason)}, {"toolset", toolset_key()}};
  if (auto metadata = inner()->metadata(); !metadata.empty()) request["tool_metadata"] = std::move(metadata);
  return request;
}

base::JsonObject ApprovalRequiredTool::metadata() const {
  auto metadata = inner()->metadata();
  if (requires_approval()) {
    metadata.insert_or_assign("approval_required", true);
    set_tool_metadata_kind(metadata, ToolKind::unapproved);
  }
  return metadata;
}

asio::awaitable<ToolOutcome> ApprovalRequiredTool::call(ToolContext context, base::Json arguments) const {
  if (!requires_approval()) co_return co_await inner()->call(std::move(context), std::move(arguments));
  if (!context.approval) {
    co_return std::unexpected(ToolError::approval_required(approval_request(arguments, reason()), inner()->name()));
  }
  if (const auto* denied = std::get_if<ToolDenied>(&*context.approval)) {
    auto request = approval_request(arguments, denied->reason ? base::Json(*denied->reason) : base::Json());
    if (!denied->metadata.empty()) request["metadata"] = denied->metadata;
    co_return std::unexpected(ToolError::approval_required(std::move(request), inner()->name()));
  }
  const auto approved = std::get<ToolApproved>(*context.approval);
  base::Json effective = approved.override_arguments ? *approved.override_arguments : std::move(arguments);
  auto outcome = co_await inner()->call(std::move(context), std::move(effective));
  if (outcome) {
    outcome->metadata.insert_or_assign("approval_state", "approved");
    if (!approved.metadata.empty()) outcome->metadata.insert_or_assign("approval_metadata", approved.metadata);
  }
  co_return outcome;
}

// ---- Deferred ----

bool DeferredTool::is_deferred() const { return listed(inner()->metadata()); }

base::JsonObject DeferredTool::metadata() const {
  auto metadata = inner()->metadata();
  if (is_deferred()) {
    metadata.insert_or_assign("deferred_call", true);
    set_tool_metadata_kind(metadata, ToolKind::deferred);
  }
  return metadata;
}

std::optional<model::ToolDefinition> DeferredTool::prepare_definition(const context::AgentContext& context,
                                                                      model::ToolDefinition definition) const {
  auto prepared = inner()->prepare_definition(context, std::move(definition));
  if (prepared && is_deferred()) {
    prepared->metadata.insert_or_assign("deferred_call", true);
    set_tool_metadata_kind(prepared->metadata, ToolKind::deferred);
  }
  return prepared;
}

asio::awaitable<ToolOutcome> DeferredTool::call(ToolContext context, base::Json arguments) const {
  if (!is_deferred()) co_return co_await inner()->call(std::move(context), std::move(arguments));
  if (context.deferred_result) {
    ToolResult result(std::move(*context.deferred_result));
    result.metadata.insert_or_assign("deferred_state", "completed");
    co_return result;
  }
  base::Json call_id;
  base::Json deferred_id;
  if (const auto it = context.metadata.find("tool_call_id"); it != context.metadata.end() && it->second.is_string()) {
    call_id = it->second;
    deferred_id = fmt::format("deferred_{}_{}", context.run_id, it->second.get_ref<const std::string&>());
  }
  base::Json request{{"kind", "client_tool_call"},  {"deferred_id", std::move(deferred_id)},
                     {"tool_call_id", std::move(call_id)}, {"tool_name", inner()->name()},
                     {"arguments", std::move(arguments)}, {"reason", reason()},
                     {"toolset", toolset_key()}};
  co_return std::unexpected(ToolError::call_deferred(std::move(request), inner()->name()));
}

}  // namespace quorvantis::tools
