#pragma once
// Running an agent: the entry points. Each run prepares itself on the agent context, drives the
// step loop (model turns, tool calls, output validation, checkpoints) to one of its ends and
// reports every stage to the caller's stream record list, when there is one, and to the agent's
// stream observers.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/runtime/conventions/stream_push.hpp"
#include "quorvantis/runtime/definition/agent.hpp"

namespace quorvantis::runtime {

// What a finished or waiting run gives back.
struct AgentRunResult {
  // Empty when the run stopped to wait for external input.
  std::string output;
  // Set only with an output.
  std::optional<base::Json> structured_output;
  model::MessageHistory message_history;
  AgentRunState state;
  // The messages from this index on were added by the run.
  std::size_t history_start = 0;
};

// The context is the caller's and is held exclusively until the run returns. The run appends its
// records to `records`; they stay there also when the run fails.
AgentTask<AgentRunResult> run_with_context_and_stream_events(const Agent& agent, AgentInput input,
                                                             AgentContext& context, StreamRecords& records);
// The one entry every run, stream and resume ends in: the run, then a guard that finishes a run its
// body left open, and the context's trace position put back as it was before the run. Without
// `records` a run records no stream, calls no stream observer and asks the model for whole responses.
AgentTask<AgentRunResult> run_to_end(const Agent& agent, AgentInput input, AgentContext& context,
                                     StreamRecords* records);

}  // namespace quorvantis::runtime
