#pragma once
// `Agent`: the definition a run executes (model, identity, instructions, tools and toolsets,
// capabilities and stream observers, output pieces, request parameters and settings, executor,
// trace recorder, limits), shaped by chained builders that take it by value. A run never changes
// it; copies share the shared objects and copy the rest.
//
// Also here: the hook callers the run loop awaits outside the larger phases (run input, run start,
// stream events, tool results, retries, run completion) and the checkpoint.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/context/executor.hpp"
#include "quorvantis/core/cancellation_token.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"
#include "quorvantis/runtime/capabilities/capability_bundle.hpp"
#include "quorvantis/runtime/definition/agent_error.hpp"
#include "quorvantis/runtime/tracing/trace.hpp"
#include "quorvantis/runtime/vocabulary/agent_input.hpp"
#include "quorvantis/runtime/vocabulary/dynamic_instruction.hpp"
#include "quorvantis/runtime/vocabulary/output.hpp"
#include "quorvantis/stream/stream_record.hpp"
#include "quorvantis/tools/registry.hpp"
#include "quorvantis/tools/toolset.hpp"
#include "quorvantis/usage/limits.hpp"

namespace quorvantis::runtime {

class AgentOverride;

inline constexpr std::uint64_t kDefaultMaxSteps = 10000;
inline constexpr std::uint64_t kDefaultMaxOutputRetries = 1;
// Metadata key of a context whose agent's name differs from its id.
inline constexpr std::string_view kAgentNameMetadataKey = "agent_name";
inline constexpr std::string_view kCheckpointSpanName = "quorvantis.checkpoint";
inline constexpr std::string_view kCheckpointNodeAttribute = "quorvantis.checkpoint.node";

template <class T>
using AgentResult = std::expected<T, AgentError>;
template <class T>
using AgentTask = asio::awaitable<AgentResult<T>>;

// The agent's capabilities and stream observers in resolved order. A run resolves them once and
// hands the order to every hook caller and phase; an ordering fault is kept, and each caller that
// needs the order reports it where it would have resolved the order itself.
struct CapabilityOrder {
  AgentResult<std::vector<CapabilityPtr>> capabilities;
  AgentResult<std::vector<CapabilityPtr>> stream_observers;

  // The capabilities, with an ordering fault as a failed hook (output validation reports it so).
  CapabilityResult<const std::vector<CapabilityPtr>*> for_validation() const;
  // No capability and no ordering fault to report: every hook loop would call nothing.
  bool without_hooks() const { return capabilities && capabilities->empty(); }
};

class Agent {
 public:
  explicit Agent(std::shared_ptr<const model::ModelAdapter> model);

  // ---- Builders: each takes the agent by value and returns it ----
  Agent with_tools(tools::ToolRegistry registry) &&;
  Agent with_appended_tools(const tools::ToolRegistry& registry) &&;
  // The name stays.
  Agent with_agent_id(core::AgentId id) &&;
  Agent with_executor(std::shared_ptr<context::AgentExecutor> executor) &&;
  Agent with_capability(CapabilityPtr capability) &&;
  Agent with_stream_observer(CapabilityPtr observer) &&;
  Agent with_tool_config(context::ToolConfig config) &&;
  Agent with_model_config(context::ModelConfig config) &&;
  Agent with_output_schema(OutputSchema schema) &&;
  // Replaces earlier settings whole.
  Agent with_model_settings(model::ModelSettings settings) &&;
  Agent with_request_params(model::ModelRequestParameters params) &&;
  Agent with_trace_recorder(TraceRecorderPtr recorder) &&;
  Agent with_output_function(OutputFunctionPtr function) &&;
  Agent with_output_validator(OutputValidatorPtr validator) &&;
  Agent with_dynamic_instruction(DynamicInstructionPtr instruction) &&;
  Agent with_cancellation_token(core::CancellationToken token) &&;
  // Takes the policy's set fields: its schema (with a schema output function for the tool modes),
  // validators and functions appended, retries, mode and output flags replaced.
  Agent with_output_policy(OutputPolicy policy) &&;
  // A full copy to change for one run (agent_override.hpp).
  AgentOverride override_config() const;
  // Appends the bundle's lists, merges its tools, settings (the bundle's set fields win) and
  // request parameters, and takes its usage limits whole.
  Agent with_capability_bundle(const CapabilityBundle& bundle) &&;

  // ---- Accessors (the agent is only read) ----

  // A fresh context for a session of this agent.
  context::AgentContext new_context() const;
  // Resolved anew on every call; nothing is cached.
  AgentResult<std::vector<CapabilityPtr>> ordered_capabilities() const;
  AgentResult<std::vector<CapabilityPtr>> ordered_stream_observers() const;
  // Both orders, for a run to resolve once.
  CapabilityOrder resolve_order() const;

  // A hook's failure where the phase accepts neither a retry nor a skipped model request.
  static AgentError capability_error(CapabilityError error);

  // ---- Hook callers: hooks run one at a time in the run's resolved order; the first failure stops.
  // The order is lent for the whole await. ----

  // Threads the input through every capability; the last one's result is the run's input.
  AgentTask<AgentInput> prepare_run_input(const CapabilityOrder& order, AgentRunState& state, AgentContext& context,
                                          AgentInput input) const;
  AgentTask<void> call_run_start(const CapabilityOrder& order, AgentRunState& state, AgentContext& context) const;
  // The stream observers only, never the capabilities.
  AgentTask<void> call_stream_observers(const CapabilityOrder& order, AgentRunState& state, AgentContext& context,
                                        const stream::AgentStreamRecord& record) const;
  AgentTask<void> call_after_tool_result(const CapabilityOrder& order, AgentRunState& state, AgentContext& context,
                                         const model::ToolCallPart& call, model::ToolReturnPart& result) const;
  AgentTask<void> call_retry(const CapabilityOrder& order, AgentRunState& state, AgentContext& context,
                             RetryKind kind, std::uint64_t attempt, const std::string& text) const;
  AgentTask<void> call_run_complete(const CapabilityOrder& order, AgentRunState& state, AgentContext& context) const;
  // Builds the node's checkpoint inside a "quorvantis.checkpoint" span, runs the checkpoint hooks
  // and hands it to the executor, whose answer (go on or suspend) is returned.
  AgentTask<context::CheckpointOutcome> checkpoint(const CapabilityOrder& order, AgentRunState& state,
                                                   AgentContext& context, std::optional<std::uint64_t> stream_cursor,
                                                   core::AgentExecutionNode node) const;
  // Whether a checkpoint reaches anyone: there are checkpoint hooks (or the order failed), or the
  // executor is not the direct one, which keeps nothing and always goes on.
  bool checkpoint_observed(const CapabilityOrder& order) const;
  // The checkpoint no one observes: only its span, opened and closed ok; the run goes on.
  void unobserved_checkpoint(const AgentContext& context, core::AgentExecutionNode node) const;

  // ---- Fields ----
  core::AgentId agent_id;
  std::string name;
  std::shared_ptr<const model::ModelAdapter> model;
  std::vector<std::string> instructions;
  std::vector<DynamicInstructionPtr> dynamic_instructions;
  std::optional<model::ModelSettings> model_settings;
  model::ModelRequestParameters request_params;
  std::optional<OutputSchema> output_schema;
  std::vector<OutputValidatorPtr> output_validators;
  std::vector<OutputFunctionPtr> output_functions;
  std::optional<usage::UsageLimits> usage_limits;
  tools::ToolRegistry tools;
  // Taken out of every run's registry after the toolsets are entered.
  std::set<std::string> removed_tool_names;
  std::vector<tools::ToolsetPtr> toolsets;
  std::vector<CapabilityPtr> capabilities;
  std::vector<CapabilityPtr> stream_observers;
  std::optional<core::CancellationToken> cancellation_token;
  std::shared_ptr<context::AgentExecutor> executor;
  TraceRecorderPtr trace_recorder;
  std::optional<context::ModelConfig> model_config;
  std::optional<context::ToolConfig> tool_config;
  std::uint64_t max_steps = kDefaultMaxSteps;
  std::uint64_t max_output_retries = kDefaultMaxOutputRetries;
  bool tool_calls_after_final_output = false;
  bool sequential_tool_calls = false;
};

}  // namespace quorvantis::runtime
