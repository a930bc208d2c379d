#include "quorvantis/filters/filter_table.hpp"

#include <algorithm>
#include <string>

#include <fmt/format.h>

namespace quorvantis::filters {

namespace {

const std::array<runtime::CapabilityId, kFilterNames.size()>& table_capability_ids() {
  static const auto ids = [] {
    std::array<runtime::CapabilityId, kFilterNames.size()> built;
    std::ranges::transform(kFilterNames, built.begin(), [](std::string_view name) {
      return fmt::format(kFilterCapabilityIdTemplate, name);
    });
    return built;
  }();
  return ids;
}

}  // namespace

std::optional<std::size_t> filter_index(std::string_view name) {
  auto found = std::ranges::find(kFilterNames, name);
  if (found == kFilterNames.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kFilterNames.begin());
}

runtime::CapabilityId filter_capability_id(std::string_view name) {
  if (auto index = filter_index(name)) return table_capability_ids()[*index];
  return fmt::format(kFilterCapabilityIdTemplate, name);
}

runtime::CapabilityOrdering filter_capability_ordering(std::string_view name) {
  auto index = filter_index(name);
  if (!index || *index == 0) return {};
  return {.after = {table_capability_ids()[*index - 1]}, .before = {}};
}

}  // namespace quorvantis::filters
