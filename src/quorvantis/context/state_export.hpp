#pragma once
// An agent context as a resumable state and back: which members each export keeps, which it
// replaces by defaults, and what an import restores and what it rebuilds.

#include <memory>

#include "quorvantis/base/time.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/resumable_state.hpp"

namespace quorvantis::context {

struct StateExportOptions {
  // The run and its parents, the conversation, pending tool returns, security, usage totals, model
  // and tool configuration, start time, named state, message bus, trace snapshot and metadata.
  bool include_run_state = false;
  // The subagent histories and the agent registry.
  bool include_agent_tree = false;
  // The usage snapshot entries.
  bool include_usage_snapshot = false;

  // What `export_state` keeps: the agent tree.
  static constexpr StateExportOptions curated() { return {false, true, false}; }
  // Everything.
  static constexpr StateExportOptions full() { return {true, true, true}; }
};

// The context as a state, passed through the durable projection. The shell environment, the
// per-run working state, pending events, dependencies, end time and named marks are never
// exported; the context is not changed.
ResumableState export_state_with_options(const AgentContext& context, const StateExportOptions& options);
ResumableState export_state(const AgentContext& context);
ResumableState export_full_state(const AgentContext& context);

// A new context rebuilt from a state. What a state does not hold (per-run working state, events,
// dependencies, end time, named marks) keeps the value of a new context; the message bus is the
// state's as stored.
AgentContext from_state(ResumableState state, std::shared_ptr<const base::Clock> clock = base::system_clock());

}  // namespace quorvantis::context
