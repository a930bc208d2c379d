#pragma once
// The resolved order of an agent's capabilities (and of its stream observers): a topological order
// of their constraints that, among the capabilities free to go next, always takes the one
// registered first.

#include <expected>
#include <string>
#include <vector>

#include "quorvantis/runtime/capabilities/capability.hpp"
#include "quorvantis/runtime/capabilities/capability_order_error.hpp"

namespace quorvantis::runtime {

// The same capabilities in resolved order, or the first fault found: a duplicated id before any
// missing dependency, a missing dependency before a cycle.
std::expected<std::vector<CapabilityPtr>, CapabilityOrderError> resolve_capability_order(
    const std::vector<CapabilityPtr>& capabilities);

}  // namespace quorvantis::runtime
