#pragma once
// What the run's phases answer the loop and the names they report under: the step's decision after
// a response with tool calls, what follows the step's tools, a failed run's report, the run-state
// metadata keys of the tool-return requests, and the span, event and status names of the run. Low
// so that the phases, the tool calls and the agent wing's delegation need nothing of the loop.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvantis/model/messages.hpp"
#include "quorvantis/runtime/output/output_phase.hpp"

namespace quorvantis::runtime {

inline constexpr std::string_view kWaitingToolReturnsKey = "quorvantis.waiting.non_control_flow_tool_returns";
inline constexpr std::string_view kFinalOutputToolReturnsKey = "quorvantis.final_output_tool_returns";

struct ToolPhaseDecision {
  struct ToolCalls {
    std::vector<model::ToolCallPart> calls;
    // An output function's result held back until the calls have run.
    std::optional<FinalOutput> held_output;
  };
  struct OutputRetry {
    std::string message;
    std::uint64_t retries = 0;
  };
  struct SteeringGuard {
    std::string message;
  };
  struct Final {
    FinalOutput output;
  };
  std::variant<ToolCalls, OutputRetry, SteeringGuard, Final> value;
};

struct ExecuteToolsOutcome {
  struct Wait {};
  struct Continue {
    std::string guard_message;
  };
  struct Finish {
    FinalOutput output;
  };
  std::variant<Wait, Continue, Finish> value;
};

struct FailureReport {
  // None for a cancellation.
  std::optional<std::string> kind;
  std::string message;
};

}  // namespace quorvantis::runtime

namespace quorvantis::runtime::run_loop {

inline constexpr std::string_view kRunSpanName = "gen_ai.invoke_agent";
inline constexpr std::string_view kRunSpanDropStatus = "agent_run_dropped";
inline constexpr std::string_view kStepSpanName = "quorvantis.loop.step";
inline constexpr std::string_view kStepSpanDropStatus = "loop_step_dropped";
inline constexpr std::string_view kRunStepAttribute = "quorvantis.run.step";
inline constexpr std::string_view kRunStartEvent = "run_start";
inline constexpr std::string_view kRunFailedEvent = "run_failed";
inline constexpr std::string_view kRunCancelledEvent = "run_cancelled";
inline constexpr std::string_view kUsageSnapshotEvent = "usage_snapshot";
// The status that closes the spans when a capability fails.
inline constexpr std::string_view kCapabilityErrorStatus = "capability_error";

}  // namespace quorvantis::runtime::run_loop
