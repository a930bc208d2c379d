#pragma once
// The resolved order of an agent's capabilities (and of its stream observers): a topological order
// of their constraints that, among the capabilities free to go next, always takes the one
// registered first.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quorvantis/runtime/capability.hpp"

namespace quorvantis::runtime {

class CapabilityOrderError {
 public:
  enum class Kind : std::uint8_t { duplicate_id, missing_dependency, cycle };

  static CapabilityOrderError duplicate_id(CapabilityId id) { return {Kind::duplicate_id, std::move(id), {}}; }
  static CapabilityOrderError missing_dependency(CapabilityId id, CapabilityId dependency) {
    return {Kind::missing_dependency, std::move(id), std::move(dependency)};
  }
  // `ids`: the unplaced ids in registration order, joined by ",".
  static CapabilityOrderError cycle(std::string ids) { return {Kind::cycle, std::move(ids), {}}; }

  Kind kind() const { return kind_; }
  // The duplicated id, the referring capability, or the joined unplaced ids.
  const std::string& id() const { return id_; }
  const std::string& dependency() const { return dependency_; }
  std::string display() const;

  bool operator==(const CapabilityOrderError&) const = default;

 private:
  CapabilityOrderError(Kind kind, std::string id, std::string dependency)
      : kind_(kind), id_(std::move(id)), dependency_(std::move(dependency)) {}

  Kind kind_;
  std::string id_;
  std::string dependency_;
};

// The same capabilities in resolved order, or the first fault found: a duplicated id before any
// missing dependency, a missing dependency before a cycle.
std::expected<std::vector<CapabilityPtr>, CapabilityOrderError> resolve_capability_order(
    const std::vector<CapabilityPtr>& capabilities);

}  // namespace quorvantis::runtime
