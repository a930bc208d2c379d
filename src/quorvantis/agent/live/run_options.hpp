#pragma once
// Per-run overrides: how one run of a session may differ from the session's agent and context
// without changing either. Agent-level overrides go onto a clone of the agent
// (`AgentRunOptions::apply`); context-level ones onto the clone of the context the run receives
// (`apply_run_context_overrides`), which records what `restore_context_overrides` puts back after.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/vocabulary/output.hpp"
#include "quorvantis/tools/registry.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::agent {

// Moves every entry of `source` into `target`; the source's entries win.
void merge_metadata(base::JsonObject& target, base::JsonObject source);

struct AgentRunOptions {
  tools::ToolRegistry tools;
  // The run's tools are exactly `tools`: the agent's registry and toolsets are dropped.
  bool replace_tools = false;
  std::vector<tools::ToolsetPtr> toolsets;
  std::vector<std::string> instructions;
  std::optional<model::ModelSettings> model_settings;
  std::optional<model::ModelRequestParameters> request_params;
  std::optional<runtime::OutputPolicy> output_policy;
  std::optional<context::ToolConfig> tool_config;
  std::optional<context::SecurityConfig> security;
  base::JsonObject context_metadata;
  // Merged into the context after `context_metadata`, so it wins on a shared key.
  base::JsonObject trace_metadata;

  AgentRunOptions with_tool_config(context::ToolConfig config) &&;
  AgentRunOptions with_output_policy(runtime::OutputPolicy policy) &&;
  // A run given an output schema takes the structured policy over it.
  AgentRunOptions with_output_schema(runtime::OutputSchema schema) &&;
  AgentRunOptions with_security(context::SecurityConfig config) &&;
  AgentRunOptions with_trace_metadata(base::JsonObject metadata) &&;
  AgentRunOptions with_context_metadata(base::JsonObject metadata) &&;
  AgentRunOptions append_tool_registry(const tools::ToolRegistry& registry) &&;

  // The agent the run executes: a clone of `agent` with the agent-level overrides. Security and
  // the two metadata maps are not used here; the caller copies them out first.
  runtime::Agent apply(const runtime::Agent& agent) &&;
};

// What to put back into a context after a run with context overrides.
struct RunContextRestore {
  // The earlier value of each metadata key the overrides set; none for a key the context lacked.
  // Only these keys are put back: what the run itself wrote under other keys stays.
  std::optional<std::map<std::string, std::optional<base::Json>>> metadata;
  std::optional<context::ToolConfig> tool_config;
  // Unset: security was not overridden. Set: the earlier configuration, none when the context had
  // only the default.
  std::optional<std::optional<context::SecurityConfig>> security;

  bool operator==(const RunContextRestore&) const = default;
};

// Applies the metadata and security overrides to `context` and records what they replaced; no
// record (and no change) when there is nothing to override.
std::optional<RunContextRestore> apply_run_context_overrides(context::AgentContext& context,
                                                             const base::JsonObject& context_metadata,
                                                             const base::JsonObject& trace_metadata,
                                                             const std::optional<context::ToolConfig>& tool_config,
                                                             const std::optional<context::SecurityConfig>& security);

void restore_context_overrides(context::AgentContext& context, std::optional<RunContextRestore> restore);

// Puts the recorded metadata keys back into `metadata`.
void restore_overridden_metadata(base::JsonObject& metadata,
                                 const std::map<std::string, std::optional<base::Json>>& saved);

// What a live run started with per-run options keeps to undo them and to mark its result.
struct TemporaryRunContext {
  RunContextRestore restore;
  base::JsonObject context_metadata;
  base::JsonObject trace_metadata;
};

}  // namespace quorvantis::agent
