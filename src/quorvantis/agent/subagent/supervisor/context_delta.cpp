#include "quorvantis/agent/subagent/supervisor/context_delta.hpp"

#include <algorithm>

namespace quorvantis::agent::subagent::supervisor {

namespace {

std::uint64_t growth(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

usage::Usage usage_growth(const usage::Usage& now, const usage::Usage& before) {
  return usage::Usage{.requests = growth(now.requests, before.requests),
                      .input_tokens = growth(now.input_tokens, before.input_tokens),
                      .cache_write_tokens = growth(now.cache_write_tokens, before.cache_write_tokens),
                      .cache_write_1h_tokens = growth(now.cache_write_1h_tokens, before.cache_write_1h_tokens),
                      .cache_read_tokens = growth(now.cache_read_tokens, before.cache_read_tokens),
                      .output_tokens = growth(now.output_tokens, before.output_tokens),
                      .total_tokens = growth(now.total_tokens, before.total_tokens),
                      .tool_calls = growth(now.tool_calls, before.tool_calls)};
}

}  // namespace

BackgroundSubagentContextDelta BackgroundSubagentContextDelta::from_context(
    const context::AgentContext& delegation_context, const usage::Usage& baseline_usage,
    const std::set<std::string>& baseline_entry_keys, std::size_t baseline_event_count,
    const std::string& child_agent_id, const model::MessageHistory& baseline_history) {
  BackgroundSubagentContextDelta delta;
  const auto& events = delegation_context.events.events;
  if (baseline_event_count < events.size()) {
    for (auto at = events.begin() + static_cast<std::ptrdiff_t>(baseline_event_count); at != events.end(); ++at) {
      delta.events.push_back(**at);
    }
  }
  delta.usage = usage_growth(delegation_context.usage, baseline_usage);
  for (const auto& [key, entry] : delegation_context.usage_snapshot_entries) {
    if (!baseline_entry_keys.contains(key)) delta.usage_snapshot_entries.emplace(key, entry);
  }
  if (auto info = delegation_context.agent_registry.find(child_agent_id);
      info != delegation_context.agent_registry.end()) {
    delta.agent_registry.emplace(child_agent_id, info->second);
  }
  if (auto history = delegation_context.subagent_history.find(child_agent_id);
      history != delegation_context.subagent_history.end()) {
    const auto& messages = history->second;
    if (messages.size() >= baseline_history.size() &&
        std::equal(baseline_history.begin(), baseline_history.end(), messages.begin())) {
      model::MessageHistory appended(std::vector<model::ModelMessage>(
          messages.begin() + static_cast<std::ptrdiff_t>(baseline_history.size()), messages.end()));
      delta.subagent_history.emplace(child_agent_id, std::make_pair(baseline_history, std::move(appended)));
    }
  }
  return delta;
}

void BackgroundSubagentContextDelta::apply(const core::SubagentAttemptId& attempt_id,
                                           context::AgentContext& context) const {
  auto& applied = context.tool_state.applied_background_deltas;
  if (applied.contains(attempt_id.str())) return;
  context.add_usage(usage);
  for (const auto& [key, entry] : usage_snapshot_entries) context.usage_snapshot_entries.try_emplace(key, entry);
  for (const auto& [agent_id, info] : agent_registry) context.agent_registry.insert_or_assign(agent_id, info);
  for (const auto& [agent_id, extension] : subagent_history) {
    const auto& [prefix, appended] = extension;
    // Another attempt of the same conversation got there first: its history stays as it is.
    auto& history = context.subagent_history[agent_id];
    if (!(history == prefix)) continue;
    if (history.empty()) {
      history = appended;
      continue;
    }
    auto& messages = history.mutate();
    messages.insert(messages.end(), appended.begin(), appended.end());
  }
  for (const auto& event : events) context.publish_event(event);
  applied.insert(attempt_id.str());
}

}  // namespace quorvantis::agent::subagent::supervisor
