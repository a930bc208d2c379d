#include "quorvantis/agent/subagent_delegation.hpp"

#include <array>
#include <utility>

namespace quorvantis::agent {

namespace {

constexpr std::array<std::pair<SubagentDelegationMode, std::string_view>, 3> kModeNames{{
    {SubagentDelegationMode::blocking, "blocking"},
    {SubagentDelegationMode::async, "async"},
    {SubagentDelegationMode::blocking_and_async, "blocking_and_async"},
}};

}  // namespace

std::string_view subagent_delegation_mode_name(SubagentDelegationMode mode) {
  for (const auto& [value, name] : kModeNames) {
    if (value == mode) return name;
  }
  return {};
}

std::optional<SubagentDelegationMode> parse_subagent_delegation_mode(std::string_view name) {
  for (const auto& [value, external] : kModeNames) {
    if (external == name) return value;
  }
  return std::nullopt;
}

}  // namespace quorvantis::agent
