#pragma once
// What a background attempt's child changed on its private copy of the parent's context. The
// supervisor keeps it until it has been applied to the parent; a result whose delta is still pending
// is never evicted. Applying is keyed by the attempt, so a context takes each delta once.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/small_stores.hpp"
#include "quorvantis/core/events.hpp"
#include "quorvantis/core/ids.hpp"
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

  bool operator==(const BackgroundSubagentContextDelta&) const = default;

  // The difference between `delegation_context` after the delegation and its baseline: each counter's
  // growth (none when it shrank), the events past the first `baseline_event_count`, the usage records
  // under new keys, the child's registry entry, and the child's history when it still starts with
  // `baseline_history`.
  static BackgroundSubagentContextDelta from_context(const context::AgentContext& delegation_context,
                                                     const usage::Usage& baseline_usage,
                                                     const std::set<std::string>& baseline_entry_keys,
                                                     std::size_t baseline_event_count,
                                                     const std::string& child_agent_id,
                                                     const model::MessageHistory& baseline_history);

  // Merges into `context` unless it already took the delta of `attempt_id`: counters added
  // (saturating), usage records under keys it lacks, the registry entry replaced, the history
  // extended only where it still equals the prefix, the events published.
  void apply(const core::SubagentAttemptId& attempt_id, context::AgentContext& context) const;
};

}  // namespace quorvantis::agent::subagent::supervisor
