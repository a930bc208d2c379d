#include "quorvantis/runtime/offered_tools/prepared_tools.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::runtime {

namespace {

AgentError refusal(std::string_view what, std::string_view name) {
  return AgentError::capability(std::string(what) + base::debug_quote(name));
}

}  // namespace

std::expected<base::SharedList<model::ToolDefinition>, AgentError> validate_prepared_tools(
    std::span<const model::ToolDefinition> given, base::SharedList<model::ToolDefinition> prepared) {
  // A name given twice stands for its later definition.
  std::map<std::string_view, const model::ToolDefinition*> given_by_name;
  for (const auto& definition : given) given_by_name.insert_or_assign(definition.name, &definition);

  std::set<std::string_view> prepared_names;
  for (const auto& definition : prepared) prepared_names.insert(definition.name);
  for (const auto& definition : given) {
    if (tools::tool_metadata_kind(definition.metadata) == tools::ToolKind::output &&
        !prepared_names.contains(definition.name)) {
      return std::unexpected(refusal("prepare_tools cannot remove output tool ", definition.name));
    }
  }

  std::set<std::string_view> seen;
  for (const auto& definition : prepared) {
    if (!seen.insert(definition.name).second) {
      return std::unexpected(refusal("prepare_tools returned duplicate tool ", definition.name));
    }
    auto original = given_by_name.find(definition.name);
    if (original == given_by_name.end()) {
      return std::unexpected(refusal("prepare_tools cannot add or rename tool ", definition.name));
    }
    if (tools::tool_metadata_kind(definition.metadata) != tools::tool_metadata_kind(original->second->metadata)) {
      return std::unexpected(refusal("prepare_tools cannot change tool kind for ", definition.name));
    }
  }

  // Arranged in the given order; each prepared definition appears once. The order is settled before
  // anything is moved, since the index keys view the prepared names.
  std::map<std::string_view, std::size_t> prepared_index;
  for (std::size_t i = 0; i < prepared.size(); ++i) prepared_index.emplace(prepared[i].name, i);
  std::vector<std::size_t> order;
  order.reserve(prepared.size());
  for (const auto& definition : given) {
    auto found = prepared_index.find(definition.name);
    if (found == prepared_index.end()) continue;
    order.push_back(found->second);
    prepared_index.erase(found);
  }
  // Already in that order, the list is kept as it came, shared.
  if (std::ranges::is_sorted(order)) return prepared;
  auto& edited = prepared.mutate();
  std::vector<model::ToolDefinition> accepted;
  accepted.reserve(order.size());
  for (auto index : order) accepted.push_back(std::move(edited[index]));
  return base::SharedList<model::ToolDefinition>(std::move(accepted));
}

}  // namespace quorvantis::runtime
