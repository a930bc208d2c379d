#pragma once
// The application event that runs and tools publish.

#include <string>
#include <tuple>

#include "quorvantis/base/record.hpp"

namespace quorvantis::core {

struct AgentEvent {
  // The event's name; the names belong to their publishers.
  std::string kind;
  base::Json payload;
  base::JsonObject metadata;

  AgentEvent() = default;
  AgentEvent(std::string kind, base::Json payload) : kind(std::move(kind)), payload(std::move(payload)) {}

  // Replaces the whole metadata map.
  AgentEvent with_metadata(base::JsonObject new_metadata) && {
    metadata = std::move(new_metadata);
    return std::move(*this);
  }

  bool operator==(const AgentEvent&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("kind", &AgentEvent::kind), field("payload", &AgentEvent::payload).defaulted(),
                           field("metadata", &AgentEvent::metadata).defaulted().skip_if_empty());
  }
};

}  // namespace quorvantis::core

QUORVANTIS_DECLARE_RECORD(quorvantis::core::AgentEvent);
