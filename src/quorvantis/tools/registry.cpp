#include "quorvantis/tools/registry.hpp"

#include <algorithm>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/tool_dependencies.hpp"

namespace quorvantis::tools {

namespace {

// A non-negative JSON integer, else 0.
std::uint64_t metadata_count(const base::Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  return 0;
}

template <class Set>
bool covers(const Set& granted, const Set& required) {
  for (const auto& name : required) {
    if (!granted.contains(name)) return false;
  }
  return true;
}

// What a registry without tools offers: empty lists that no one owns, so that handing them along
// counts no references.
const OfferedTools& offered_nothing() {
  static const ToolAvailabilityReport availability;
  static const std::vector<std::string> invokers;
  static const OfferedTools nothing{
      .definitions = {},
      .names = context::empty_names(),
      .unique_names = true,
      .availability = std::shared_ptr<const ToolAvailabilityReport>(std::shared_ptr<void>(), &availability),
      .nested_invokers = std::shared_ptr<const std::vector<std::string>>(std::shared_ptr<void>(), &invokers),
  };
  return nothing;
}

}  // namespace

void ToolRegistry::insert(ToolPtr tool) {
  auto name = tool->name();
  // A kept declaration is read once here; one built on each call is read on each call.
  std::shared_ptr<const ToolDependencyRequirements> requirements;
  if (const base::JsonObject* kept = tool->kept_metadata()) {
    requirements = std::make_shared<const ToolDependencyRequirements>(tool_dependency_requirements(*kept));
  }
  tools_.edit().insert_or_assign(std::move(name), Entry{std::move(tool), std::move(requirements)});
}

ToolPtr ToolRegistry::remove(std::string_view name) {
  if (auto it = toolset_max_retries_.find(name); it != toolset_max_retries_.end()) toolset_max_retries_.erase(it);
  if (auto it = toolset_timeout_ms_.find(name); it != toolset_timeout_ms_.end()) toolset_timeout_ms_.erase(it);
  if (tools_.find(name) == tools_.end()) return nullptr;
  auto& entries = tools_.edit();
  const auto it = entries.find(name);
  ToolPtr removed = std::move(it->second.tool);
  entries.erase(it);
  return removed;
}

ToolPtr ToolRegistry::get(std::string_view name) const {
  const auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second.tool;
}

std::vector<std::string> ToolRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(tools_.size());
  for (const auto& [name, tool] : tools_) out.push_back(name);
  return out;
}

std::vector<std::string> ToolRegistry::names_flagged(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [name, entry] : tools_) {
    if (metadata_flag(*entry.tool, key)) out.push_back(name);
  }
  return out;
}

bool ToolRegistry::named_exactly(const std::set<std::string>& names) const {
  return names.size() == tools_.size() &&
         std::ranges::equal(names, tools_, [](const std::string& name, const auto& entry) { return name == entry.first; });
}

std::vector<ToolPtr> ToolRegistry::tools() const {
  std::vector<ToolPtr> out;
  out.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) out.push_back(entry.tool);
  return out;
}

void ToolRegistry::insert_instruction(ToolInstruction instruction) {
  auto group = instruction.group;
  instructions_.try_emplace(std::move(group), std::move(instruction));
}

std::vector<ToolInstruction> ToolRegistry::instructions() const {
  std::vector<ToolInstruction> out;
  out.reserve(instructions_.size());
  for (const auto& [group, instruction] : instructions_) out.push_back(instruction);
  return out;
}

std::vector<std::string> ToolRegistry::get_instructions() const {
  std::vector<std::string> out;
  out.reserve(instructions_.size());
  for (const auto& [group, instruction] : instructions_) out.push_back(instruction.render_xml());
  return out;
}

void ToolRegistry::insert_prepared_toolset(const Toolset& toolset, const std::vector<ToolPtr>& tools,
                                           const std::vector<ToolInstruction>& instructions) {
  const auto toolset_retries = toolset.max_retries();
  const auto toolset_timeout = toolset.timeout_ms();
  for (const auto& tool : tools) {
    if (toolset_retries && !tool->max_retries()) toolset_max_retries_.insert_or_assign(tool->name(), *toolset_retries);
    if (toolset_timeout && !tool->timeout_ms()) toolset_timeout_ms_.insert_or_assign(tool->name(), *toolset_timeout);
    insert(tool);
  }
  for (const auto& instruction : instructions) insert_instruction(instruction);
}

void ToolRegistry::insert_toolset(const Toolset& toolset) {
  insert_prepared_toolset(toolset, toolset.get_tools(), toolset.get_instructions());
}

void ToolRegistry::insert_registry(const ToolRegistry& other) {
  if (other.default_max_retries_) default_max_retries_ = other.default_max_retries_;
  if (other.default_timeout_ms_) default_timeout_ms_ = other.default_timeout_ms_;
  for (const auto& [name, value] : other.toolset_max_retries_) toolset_max_retries_.insert_or_assign(name, value);
  for (const auto& [name, value] : other.toolset_timeout_ms_) toolset_timeout_ms_.insert_or_assign(name, value);
  hooks_.extend(other.hooks_);
  for (const auto& [name, entry] : other.tools_) tools_.edit().insert_or_assign(entry.tool->name(), entry);
  for (const auto& [group, instruction] : other.instructions_) insert_instruction(instruction);
}

ToolRegistry ToolRegistry::empty_like() const {
  ToolRegistry out;
  out.default_max_retries_ = default_max_retries_;
  out.default_timeout_ms_ = default_timeout_ms_;
  return out;
}

void ToolRegistry::copy_tool_into(ToolRegistry& target, std::string_view name) const {
  const auto tool = tools_.find(name);
  if (tool == tools_.end()) return;
  if (auto it = toolset_max_retries_.find(name); it != toolset_max_retries_.end()) {
    target.toolset_max_retries_.insert_or_assign(it->first, it->second);
  }
  if (auto it = toolset_timeout_ms_.find(name); it != toolset_timeout_ms_.end()) {
    target.toolset_timeout_ms_.insert_or_assign(it->first, it->second);
  }
  target.tools_.edit().insert_or_assign(tool->second.tool->name(), tool->second);
}

ToolRegistry ToolRegistry::auto_inherited() const {
  std::vector<std::string> marked;
  for (const auto& [name, entry] : tools_) {
    if (metadata_flag(*entry.tool, kAutoInheritKey)) marked.push_back(name);
  }
  return select(marked);
}

std::uint64_t ToolRegistry::max_retries_for(std::string_view name) const {
  const auto fallback = default_max_retries_.value_or(kDefaultToolMaxRetries);
  const auto tool = tools_.find(name);
  if (tool == tools_.end()) return fallback;
  if (const auto own = tool->second.tool->max_retries()) return *own;
  if (const auto it = toolset_max_retries_.find(name); it != toolset_max_retries_.end()) return it->second;
  return fallback;
}

std::optional<std::uint64_t> ToolRegistry::timeout_ms_for(std::string_view name) const {
  const auto tool = tools_.find(name);
  if (tool == tools_.end()) return std::nullopt;
  if (const auto own = tool->second.tool->timeout_ms()) return own;
  if (const auto it = toolset_timeout_ms_.find(name); it != toolset_timeout_ms_.end()) return it->second;
  return default_timeout_ms_;
}

bool ToolRegistry::sequential_for(std::string_view name) const {
  const auto tool = tools_.find(name);
  return tool != tools_.end() && tool->second.tool->sequential().value_or(false);
}

bool ToolRegistry::requires_nested_invoker(std::string_view name) const {
  const auto tool = tools_.find(name);
  return tool != tools_.end() && metadata_flag(*tool->second.tool, kNestedToolInvokerKey);
}

std::uint64_t ToolRegistry::nested_count_for(std::string_view name, std::string_view key,
                                             std::uint64_t invoker_default) const {
  const auto tool = tools_.find(name);
  if (tool == tools_.end()) return 0;
  const auto count = read_metadata(*tool->second.tool, [key](const base::JsonObject& metadata) {
    const auto it = metadata.find(key);
    return it == metadata.end() ? std::nullopt : std::optional<std::uint64_t>(metadata_count(it->second));
  });
  if (count) return *count;
  return requires_nested_invoker(name) ? invoker_default : 0;
}

std::uint64_t ToolRegistry::nested_call_limit_for(std::string_view name) const {
  return nested_count_for(name, kNestedToolCallLimitKey, kDefaultNestedCallLimit);
}

std::uint64_t ToolRegistry::nested_result_max_bytes_for(std::string_view name) const {
  return nested_count_for(name, kNestedResultMaxBytesKey, kDefaultNestedResultMaxBytes);
}

std::optional<std::string> ToolRegistry::capability_grant_name_for(std::string_view name) const {
  const auto tool = tools_.find(name);
  if (tool == tools_.end()) return std::nullopt;
  return tool->second.tool->capability_grant_name();
}

ToolDependencyRequirements ToolRegistry::dependency_requirements_for(std::string_view name) const {
  const auto tool = tools_.find(name);
  if (tool == tools_.end()) return {};
  if (tool->second.requirements) return *tool->second.requirements;
  return read_metadata(*tool->second.tool,
                       [](const base::JsonObject& metadata) { return tool_dependency_requirements(metadata); });
}

std::pair<std::vector<model::ToolDefinition>, ToolAvailabilityReport>
ToolRegistry::definitions_and_availability_for_context(const context::AgentContext& context) const {
  std::vector<model::ToolDefinition> definitions;
  ToolAvailabilityReport report;
  definitions.reserve(tools_.size());
  for (const auto& [name, entry] : tools_) {
    const ToolPtr& tool = entry.tool;
    std::optional<model::ToolDefinition> prepared;
    if (tool->is_available(context)) prepared = tool->prepare_definition(context, tool->definition());
    if (prepared) {
      definitions.push_back(std::move(*prepared));
      report.available.push_back(name);
    } else {
      report.unavailable.push_back(name);
    }
  }
  return {std::move(definitions), std::move(report)};
}

std::vector<model::ToolDefinition> ToolRegistry::definitions_for_context(const context::AgentContext& context) const {
  return definitions_and_availability_for_context(context).first;
}

std::shared_ptr<const std::vector<std::string>> ToolRegistry::offered_nested_invokers() const {
  auto invokers = std::make_shared<std::vector<std::string>>();
  for (const auto& [name, entry] : tools_) {
    if (metadata_flag(*entry.tool, kNestedToolInvokerKey)) invokers->push_back(name);
  }
  return invokers;
}

OfferedTools ToolRegistry::offered_for_context(const context::AgentContext& context) const {
  if (tools_.size() == 0) return offered_nothing();
  std::shared_ptr<const std::pair<std::vector<ToolPtr>, OfferedTools>> last;
  {
    std::lock_guard lock(offered_memo_->mutex);
    last = offered_memo_->last;
  }
  // The same tools, in the same order, each offered the same everywhere: the same lists.
  if (last && last->first.size() == tools_.size() &&
      std::ranges::equal(tools_, last->first, [](const auto& entry, const ToolPtr& tool) {
        return entry.second.tool == tool;
      })) {
    return last->second;
  }

  auto [listed, report] = definitions_and_availability_for_context(context);
  OfferedTools offered;
  auto names = std::make_shared<std::set<std::string>>();
  for (auto& definition : listed) {
    set_tool_metadata_kind(definition.metadata, ToolKind::function);
    if (!names->insert(definition.name).second) offered.unique_names = false;
  }
  offered.definitions = base::SharedList<model::ToolDefinition>(std::move(listed));
  offered.names = std::move(names);
  offered.availability = std::make_shared<const ToolAvailabilityReport>(std::move(report));
  offered.nested_invokers = offered_nested_invokers();

  const bool fixed = std::ranges::all_of(tools_, [](const auto& entry) { return entry.second.tool->fixed_definition(); });
  if (fixed) {
    std::vector<ToolPtr> tools;
    tools.reserve(tools_.size());
    for (const auto& [name, entry] : tools_) tools.push_back(entry.tool);
    auto kept = std::make_shared<const std::pair<std::vector<ToolPtr>, OfferedTools>>(std::move(tools), offered);
    std::lock_guard lock(offered_memo_->mutex);
    offered_memo_->last = std::move(kept);
  }
  return offered;
}

std::vector<model::ToolDefinition> ToolRegistry::codeact_definitions_for_context(
    const context::AgentContext& context, const std::set<std::string>& excluded) const {
  std::vector<model::ToolDefinition> definitions;
  for (const auto& [name, entry] : tools_) {
    const ToolPtr& tool = entry.tool;
    if (excluded.contains(name)) continue;
    if (!tool->is_available(context)) continue;
    if (tool->codeact_eligibility(context) == CodeactEligibility::ineligible) continue;
    const auto requirements =
        read_metadata(*tool, [](const base::JsonObject& metadata) -> std::optional<ToolDependencyRequirements> {
          const auto kind = tool_metadata_kind(metadata);
          if (kind && *kind != ToolKind::function && *kind != ToolKind::external) return std::nullopt;
          return try_tool_dependency_requirements(metadata);
        });
    if (!requirements || requirements->profile != ToolDependencyProfile::strict) continue;
    const auto grant_name = tool->capability_grant_name();
    // A tool without a grant name has no grant.
    const auto grant = grant_name ? context::tool_capability_grant(context, *grant_name) : context::ToolCapabilityGrant{};
    if (!covers(grant.host_capabilities, requirements->host_capabilities)) continue;
    if (!covers(grant.context_capabilities, requirements->context_capabilities)) continue;
    if (requirements->shell_environment && !grant.shell_environment) continue;
    if (auto prepared = tool->prepare_definition(context, tool->definition())) {
      definitions.push_back(std::move(*prepared));
    }
  }
  return definitions;
}

}  // namespace quorvantis::tools
