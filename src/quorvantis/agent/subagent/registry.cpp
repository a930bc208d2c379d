#include "quorvantis/agent/subagent/registry.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorvantis/base/utf8.hpp"

namespace quorvantis::agent::subagent::registry {

namespace {

constexpr std::string_view kPreviewEllipsis = "\u2026";

std::string_view inheritance_error_code(const SubagentToolInheritanceError& error) {
  return error.kind() == SubagentToolInheritanceError::Kind::missing_required_tool ? "missing_required_tool"
                                                                                   : "denied_required_tool";
}

}  // namespace

std::string compact_preview(std::string_view text, std::size_t limit) {
  std::string compact = fmt::format("{}", fmt::join(base::split_white_space(text), " "));
  if (base::utf8_scalar_count(compact) <= limit) return compact;
  std::string preview(limit == 0 ? std::string_view() : base::utf8_prefix_scalars(compact, limit - 1));
  preview += kPreviewEllipsis;
  return preview;
}

void push_subagent_stack(context::AgentContext& context, std::string_view subagent_name) {
  base::Json stack = base::Json::array();
  if (const auto it = context.metadata.find(kSubagentStackKey); it != context.metadata.end() && it->second.is_array()) {
    for (const auto& item : it->second) {
      if (item.is_string()) stack.push_back(item);
    }
  }
  stack.push_back(subagent_name);
  context.metadata.insert_or_assign(std::string(kSubagentStackKey), std::move(stack));
}

base::Json subagent_base_metadata(const SubagentTask& task, std::optional<std::string_view> agent_id) {
  base::Json metadata = task.metadata.is_object() ? task.metadata : base::Json::object();
  if (agent_id && !base::trim_white_space(*agent_id).empty()) metadata["agent_id"] = *agent_id;
  metadata["prompt_preview"] = compact_preview(task.prompt, kPreviewLimit);
  return metadata;
}

base::Json tool_inheritance_diagnostic(const SubagentToolInheritanceError& error) {
  const auto code = inheritance_error_code(error);
  return {{"error", code}, {"error_kind", code}, {"tool_name", error.tool_name()}, {"message", error.display()}};
}

void attach_subagent_availability(base::Json& entry, const SubagentConfig& config,
                                  const tools::ToolRegistry& parent_tools) {
  if (!entry.is_object()) return;
  const auto resolved = config.tool_inheritance.resolve(parent_tools);
  entry["available"] = resolved.has_value();
  if (resolved) {
    entry["inherited_tools"] = resolved->names();
    entry["diagnostics"] = base::Json::array();
  } else {
    entry["diagnostics"] = base::Json::array({tool_inheritance_diagnostic(resolved.error())});
  }
}

base::JsonObject dependency_metadata(const tools::ToolDependencyRequirements& requirements) {
  return {{std::string(tools::kToolDependenciesKey), requirements.to_metadata_value()}};
}

base::JsonObject explicit_delegation_legacy_metadata() {
  tools::ToolDependencyRequirements requirements;
  requirements.profile = tools::ToolDependencyProfile::legacy;
  return dependency_metadata(requirements);
}

}  // namespace quorvantis::agent::subagent::registry
