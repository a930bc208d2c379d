#include "quorvantis/agent/subagent/supervisor/context_delta.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"

namespace quorvantis::agent::subagent::supervisor {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const core::SubagentAttemptId kAttempt("subattempt_d");

model::ModelMessage said(const std::string& text) { return model::ModelMessage(model::ModelResponse::text(text)); }

usage::UsageSnapshotEntry entry_of(std::string agent, std::uint64_t requests) {
  usage::UsageSnapshotEntry entry;
  entry.agent_id = std::move(agent);
  entry.usage.requests = requests;
  return entry;
}

// A copy of a parent, as the background run takes it, with the child's earlier conversation.
context::AgentContext parent_copy() {
  context::AgentContext copy;
  copy.usage.requests = 5;
  copy.usage.output_tokens = 40;
  copy.usage_snapshot_entries.emplace("main", entry_of("main", 5));
  copy.subagent_history.emplace("worker", model::MessageHistory({said("earlier")}));
  copy.agent_registry.insert_or_assign("worker", context::AgentInfo("worker", "researcher"));
  copy.publish_event(core::AgentEvent("before", base::Json::object()));
  return copy;
}

BackgroundSubagentContextDelta delta_after(const context::AgentContext& before, const context::AgentContext& after) {
  std::set<std::string> keys;
  for (const auto& [key, entry] : before.usage_snapshot_entries) keys.insert(key);
  const auto history = before.subagent_history.contains("worker") ? before.subagent_history.at("worker")
                                                                  : model::MessageHistory();
  return BackgroundSubagentContextDelta::from_context(after, before.usage, keys, before.events.events.size(), "worker",
                                                      history);
}

TEST(BackgroundContextDelta, WhatTheChildChanged) {
  const auto before = parent_copy();

  // Nothing changed: no growth, no events, the child's entries with nothing appended.
  const auto unchanged = delta_after(before, before);
  EXPECT_EQ(unchanged.usage, usage::Usage{});
  EXPECT_TRUE(unchanged.events.empty());
  EXPECT_TRUE(unchanged.usage_snapshot_entries.empty());
  ASSERT_EQ(unchanged.agent_registry.size(), 1u);
  ASSERT_EQ(unchanged.subagent_history.size(), 1u);
  EXPECT_TRUE(unchanged.subagent_history.at("worker").second.empty());

  auto after = before;
  after.usage.requests = 7;
  after.usage.output_tokens = 10;  // lower than at the start
  after.usage_snapshot_entries.emplace("worker", entry_of("worker", 2));
  after.usage_snapshot_entries.insert_or_assign("main", entry_of("main", 9));
  after.subagent_history.at("worker").push_back(said("new"));
  after.publish_event(core::AgentEvent("subagent_completed", base::Json::object()));
  const auto delta = delta_after(before, after);
  EXPECT_EQ(delta.usage.requests, 2u);
  EXPECT_EQ(delta.usage.output_tokens, 0u) << "a lower counter contributes nothing";
  EXPECT_EQ(delta.usage_snapshot_entries.size(), 1u);
  EXPECT_TRUE(delta.usage_snapshot_entries.contains("worker"));
  ASSERT_EQ(delta.events.size(), 1u);
  EXPECT_EQ(delta.events[0].kind, "subagent_completed");
  EXPECT_EQ(delta.subagent_history.at("worker").second, model::MessageHistory({said("new")}));

  // A history that no longer starts with the baseline gives no history entry.
  auto rewritten = before;
  rewritten.subagent_history.at("worker") = model::MessageHistory({said("other")});
  EXPECT_TRUE(delta_after(before, rewritten).subagent_history.empty());
}

TEST(BackgroundContextDelta, ApplyingMergesOnce) {
  BackgroundSubagentContextDelta delta;
  delta.usage.requests = 2;
  delta.usage.input_tokens = 10;
  delta.usage_snapshot_entries.emplace("main", entry_of("main", 99));
  delta.usage_snapshot_entries.emplace("worker", entry_of("worker", 2));
  delta.agent_registry.insert_or_assign("worker", context::AgentInfo("worker", "researcher"));
  delta.subagent_history.emplace("worker", std::make_pair(model::MessageHistory({said("earlier")}),
                                                          model::MessageHistory({said("new")})));
  delta.events.push_back(core::AgentEvent("subagent_completed", base::Json::object()));

  struct Case {
    const char* name;
    std::optional<model::MessageHistory> parent_history;
    model::MessageHistory history_after;
  };
  const Case cases[] = {
      {"the prefix is extended", model::MessageHistory({said("earlier")}),
       model::MessageHistory({said("earlier"), said("new")})},
      {"a history changed meanwhile stays", model::MessageHistory({said("earlier"), said("mine")}),
       model::MessageHistory({said("earlier"), said("mine")})},
      {"an absent list is created empty", std::nullopt, model::MessageHistory()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context::AgentContext parent;
    parent.usage.requests = kMax - 1;
    parent.usage_snapshot_entries.emplace("main", entry_of("main", 1));
    if (c.parent_history) parent.subagent_history.emplace("worker", *c.parent_history);
    const auto events_before = parent.events.events.size();

    delta.apply(kAttempt, parent);
    delta.apply(kAttempt, parent);
    EXPECT_EQ(parent.usage.requests, kMax) << "saturating, and counted once";
    EXPECT_EQ(parent.usage.input_tokens, 10u);
    EXPECT_EQ(parent.usage_snapshot_entries.at("main").usage.requests, 1u) << "the parent's own entry is kept";
    EXPECT_EQ(parent.usage_snapshot_entries.at("worker").usage.requests, 2u);
    EXPECT_EQ(parent.agent_registry.at("worker").agent_name, "researcher");
    EXPECT_EQ(parent.subagent_history.at("worker"), c.history_after);
    EXPECT_EQ(parent.events.events.size(), events_before + 1);
  }
}

TEST(BackgroundContextDelta, PendingUntilAppliedAndOnlyWithAKeptResult) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  BackgroundSubagentContextDelta delta;
  delta.usage.requests = 3;
  const auto pending = [&] {
    return supervisor->with_state([](BackgroundSubagentState& state) { return state.pending_context_deltas.size(); });
  };

  supervisor->publish_committed_context_delta(kAttempt, delta);
  EXPECT_EQ(pending(), 0u) << "no kept result, no delta";

  ASSERT_TRUE(supervisor->accept({kAttempt, "worker", "researcher", "p", std::nullopt, std::nullopt, std::nullopt,
                                  false}));
  ASSERT_TRUE(supervisor->record_terminal(kAttempt, BackgroundSubagentExecutionStatus::completed, "done",
                                          std::nullopt));
  supervisor->publish_committed_context_delta(kAttempt, delta);
  EXPECT_EQ(pending(), 1u);

  context::AgentContext parent;
  supervisor->apply_context_deltas(parent);
  supervisor->apply_context_deltas(parent);
  EXPECT_EQ(parent.usage.requests, 3u);
  EXPECT_EQ(pending(), 0u);
}

}  // namespace
}  // namespace quorvantis::agent::subagent::supervisor
