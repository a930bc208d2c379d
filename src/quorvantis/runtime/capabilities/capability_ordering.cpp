#include "quorvantis/runtime/capabilities/capability_ordering.hpp"

#include <map>
#include <set>
#include <string_view>

#include <fmt/format.h>

namespace quorvantis::runtime {

std::string CapabilityOrderError::display() const {
  switch (kind_) {
    case Kind::duplicate_id:
      return fmt::format("capability id '{}' is duplicated", id_);
    case Kind::missing_dependency:
      return fmt::format("capability '{}' references missing dependency '{}'", id_, dependency_);
    case Kind::cycle:
      return fmt::format("capability ordering cycle detected among {}", id_);
  }
  return {};
}

std::expected<std::vector<CapabilityPtr>, CapabilityOrderError> resolve_capability_order(
    const std::vector<CapabilityPtr>& capabilities) {
  const std::size_t count = capabilities.size();
  std::vector<CapabilityId> ids;
  ids.reserve(count);
  std::map<std::string_view, std::size_t> index_of;
  for (std::size_t i = 0; i < count; ++i) {
    auto id = capabilities[i]->spec().id;
    if (index_of.contains(id)) return std::unexpected(CapabilityOrderError::duplicate_id(std::move(id)));
    ids.push_back(std::move(id));
    index_of.emplace(ids.back(), i);
  }

  // Edges by registration index; a constraint written on both sides counts once.
  std::vector<std::set<std::size_t>> successors(count);
  std::vector<std::size_t> in_degree(count, 0);
  auto add_edge = [&](std::size_t from, std::size_t to) {
    if (successors[from].insert(to).second) ++in_degree[to];
  };
  for (std::size_t i = 0; i < count; ++i) {
    const auto ordering = capabilities[i]->spec().ordering;
    for (const auto& other : ordering.after) {
      auto found = index_of.find(other);
      if (found == index_of.end()) return std::unexpected(CapabilityOrderError::missing_dependency(ids[i], other));
      add_edge(found->second, i);
    }
    for (const auto& other : ordering.before) {
      auto found = index_of.find(other);
      if (found == index_of.end()) return std::unexpected(CapabilityOrderError::missing_dependency(ids[i], other));
      add_edge(i, found->second);
    }
  }

  std::vector<CapabilityPtr> ordered;
  ordered.reserve(count);
  std::vector<bool> placed(count, false);
  while (ordered.size() < count) {
    std::size_t next = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (!placed[i] && in_degree[i] == 0) {
        next = i;
        break;
      }
    }
    if (next == count) {
      std::string unplaced;
      for (std::size_t i = 0; i < count; ++i) {
        if (placed[i]) continue;
        if (!unplaced.empty()) unplaced.push_back(',');
        unplaced += ids[i];
      }
      return std::unexpected(CapabilityOrderError::cycle(std::move(unplaced)));
    }
    placed[next] = true;
    ordered.push_back(capabilities[next]);
    for (auto successor : successors[next]) {
      if (in_degree[successor] > 0) --in_degree[successor];
    }
  }
  return ordered;
}

}  // namespace quorvantis::runtime
