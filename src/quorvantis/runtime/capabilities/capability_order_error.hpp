#pragma once
// Why the capabilities could not be ordered. Apart from the ordering itself, so that the run's
// error names it without pulling in the capability interface.

#include <cstdint>
#include <string>
#include <utility>

namespace quorvantis::runtime {

// A capability's id, declared here, the lightest header that needs it.
using CapabilityId = std::string;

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

}  // namespace quorvantis::runtime
