#include "quorvantis/context/agent_context.hpp"

#include <algorithm>
#include <utility>

#include "quorvantis/base/saturating.hpp"
#include "quorvantis/context/run_state.hpp"

namespace quorvantis::context {

SharedNames empty_names() {
  // Owned by no one: its copies count no references.
  static const std::set<std::string> empty;
  return SharedNames(SharedNames(), &empty);
}

AgentContext::AgentContext() : AgentContext(core::AgentId()) {}

AgentContext::AgentContext(core::AgentId id, std::shared_ptr<const base::Clock> clock)
    : agent_id(std::move(id)), conversation_id(core::ConversationId::generate()), clock_(std::move(clock)) {
  tool_state.tasks = TaskManager(clock_);
  agent_registry.emplace(agent_id.str(), AgentInfo(agent_id.str(), agent_id.str()));
  message_bus.subscribe(agent_id.str());
  started_at = clock_->now();
}

bool AgentContext::is_subagent_context() const {
  return parent_run_id.has_value() || metadata.contains(kParentAgentIdKey);
}

void AgentContext::prepare_new_run() {
  run_id = core::RunId::generate();
  started_at = clock_->now();
  finished_at.reset();
  runtime.run_active = true;
  runtime.run_marker = false;
  runtime.run_counter = 0;
  runtime.run_toolsets_closed = false;
  runtime.tool_id_wrapper.id_map.clear();
  runtime.run_scoped_names.clear();
  // A subagent's snapshot is filed under its parent's run, so it keeps its entries across runs.
  if (!is_subagent_context()) usage_snapshot_entries.clear();
  tool_state.deferred_tool_metadata.clear();
  runtime.detailed_context_on_tool_turns = false;
  previous_assistant_response_reference.reset();
  compact_call_depth = 0;
  context_restored = false;
  message_bus.subscribe(agent_id.str());
}

void AgentContext::finish_run() {
  finished_at = clock_->now();
  runtime.run_active = false;
}

void AgentContext::add_usage(const usage::Usage& added) { usage::add_saturating(usage, added); }

usage::UsageSnapshot AgentContext::update_usage_snapshot_entry(
    std::string entry_agent_id, std::string agent_name, std::string model_id, const usage::Usage& entry_usage,
    std::optional<usage::PricingEstimate> estimate_pricing, std::optional<std::string> usage_id, std::string source,
    std::optional<std::string> entry_key) {
  std::string key = entry_key ? std::move(*entry_key) : entry_agent_id;
  usage::UsageSnapshotEntry entry{
      .agent_id = std::move(entry_agent_id),
      .agent_name = std::move(agent_name),
      .model_id = std::move(model_id),
      .usage = entry_usage,
      .estimate_pricing = estimate_pricing,
      .usage_id = std::move(usage_id),
      .source = std::move(source),
  };
  usage_snapshot_entries.insert_or_assign(std::move(key), std::move(entry));
  return build_usage_snapshot();
}

namespace {

void add_amount(std::optional<usage::PricingEstimate>& total, const usage::PricingEstimate& amount) {
  if (total) {
    total->amount_micros_usd = base::saturating_add(total->amount_micros_usd, amount.amount_micros_usd);
  } else {
    total = amount;
  }
}

}  // namespace

usage::UsageSnapshot AgentContext::build_usage_snapshot() const {
  usage::UsageSnapshot snapshot;
  snapshot.entries.reserve(usage_snapshot_entries.size());
  for (const auto& [key, entry] : usage_snapshot_entries) snapshot.entries.push_back(entry);
  std::ranges::stable_sort(snapshot.entries, std::less<>{}, &usage::UsageSnapshotEntry::agent_id);

  for (const auto& entry : snapshot.entries) {
    usage::add_saturating(snapshot.total_usage, entry.usage);
    usage::add_saturating(snapshot.model_usages[entry.model_id], entry.usage);
    if (entry.estimate_pricing) {
      add_amount(snapshot.estimate_pricing, *entry.estimate_pricing);
      auto [at, inserted] = snapshot.model_estimate_pricing.try_emplace(entry.model_id, *entry.estimate_pricing);
      if (!inserted) {
        at->second.amount_micros_usd =
            base::saturating_add(at->second.amount_micros_usd, entry.estimate_pricing->amount_micros_usd);
      }
    }

    auto [total, first] = snapshot.agent_usages.try_emplace(entry.agent_id);
    usage::UsageAgentTotal& agent = total->second;
    if (first) {
      agent.agent_name = entry.agent_name;
      agent.model_id = entry.model_id;
      agent.usage = entry.usage;
      agent.estimate_pricing = entry.estimate_pricing;
      agent.usage_id = entry.usage_id;
      agent.source = entry.source;
      continue;
    }
    usage::add_saturating(agent.usage, entry.usage);
    if (entry.model_id != agent.model_id) agent.model_id = std::string(kMultipleModels);
    if (!entry.usage_id || entry.usage_id != agent.usage_id) agent.usage_id.reset();
    if (entry.estimate_pricing) add_amount(agent.estimate_pricing, *entry.estimate_pricing);
  }

  if (parent_run_id) {
    snapshot.run_id = parent_run_id->str();
  } else if (run_id) {
    snapshot.run_id = run_id->str();
  }
  return snapshot;
}

void AgentContext::publish_task_snapshot_event() {
  TaskSnapshot snapshot{tool_state.tasks.list_all()};
  events.publish(core::AgentEvent(std::string(kTaskSnapshotEventKind), snapshot.into_payload()));
}

void AgentContext::merge_tool_config(ToolConfig config) {
  if (config.download_max_concurrency == 0) config.download_max_concurrency = 1;
  // The new configuration's own registrations win; the others carry over.
  for (const auto& [owner, patterns] : tool_config.relaxed_pattern_registry) {
    config.relaxed_pattern_registry.try_emplace(owner, patterns);
  }
  tool_config = std::move(config);
}

}  // namespace quorvantis::context
