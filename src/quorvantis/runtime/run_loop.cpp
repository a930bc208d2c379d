#include "quorvantis/runtime/run_loop.hpp"

#include "quorvantis/base/expected.hpp"
#include "quorvantis/runtime/loop/response_phases.hpp"
#include "quorvantis/runtime/loop/run_frame.hpp"

namespace quorvantis::runtime {

AgentTask<AgentRunResult> run_to_end(const Agent& agent, AgentInput input, AgentContext& context,
                                     StreamRecords* records) {
  const core::TraceContext trace = context.trace_snapshot;
  // Kept in this coroutine's frame, which comes from the worker's frame pool: a separate block of
  // this size from the heap would first merge the heap's small free chunks.
  run_loop::RunFrame frame(agent, context, records, std::move(input));
  auto output = co_await frame.run_body();
  if (!output) {
    // A teardown cut short by a failing observer leaves the run open: finish it, observed by no one.
    if (context.runtime.run_active) co_await frame.guard_open_run(output.error());
    context.trace_snapshot = trace;
    frame.run.mark_returned();
    co_return base::forward_error(std::move(output));
  }
  context.trace_snapshot = trace;
  frame.run.mark_returned();

  AgentRunResult result;
  if (*output) {
    result.output = std::move(**output);
    result.structured_output = frame.run.state.structured_output;
  }
  result.message_history = frame.run.state.message_history;
  result.state = std::move(frame.run.state);
  result.history_start = frame.history_start;
  co_return result;
}

// This entry hands over that run itself: a coroutine of its own would only move its result once more.
AgentTask<AgentRunResult> run_with_context_and_stream_events(const Agent& agent, AgentInput input,
                                                             AgentContext& context, StreamRecords& records) {
  return run_to_end(agent, std::move(input), context, &records);
}

}  // namespace quorvantis::runtime
