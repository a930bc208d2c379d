#pragma once
// What a background attempt's child changed on its private copy of the parent's context. The
// supervisor keeps it until it has been applied to the parent; a result whose delta is still pending
// is never evicted.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/context/small_stores.hpp"
#include "quorvantis/core/events.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/usage/usage.hpp"

namespace quorvantis::agent::subagent::supervisor {

struct BackgroundSubagentContextDelta {
  // The events published on the copy, in order.
  std::vector<core::AgentEvent> events;
  // The growth of the usage counters.
  usage::Usage usage;
  // The usage records new on the copy.
  std::map<std::string, usage::UsageSnapshotEntry> usage_snapshot_entries;
  // At most the child's own entry.
  std::map<std::string, context::AgentInfo> agent_registry;
  // At most the child's agent id → the history the copy started from and the messages appended to it.
  std::map<std::string, std::pair<model::MessageHistory, model::MessageHistory>> subagent_history;
};

}  // namespace quorvantis::agent::subagent::supervisor
