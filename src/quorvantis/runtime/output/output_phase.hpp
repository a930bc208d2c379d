#pragma once
// Validation of a final output: the capabilities look at the raw text, it is parsed against the
// agent's output schema, the output validators and then the validation hooks judge the value. A
// failure comes back as the hook's error: a retry request, which the run turns into an output
// retry, or a failure.

#include <optional>
#include <string>

#include "quorvantis/runtime/definition/agent.hpp"
#include "quorvantis/runtime/vocabulary/output.hpp"

namespace quorvantis::runtime {

// What a run finishes with: its text and, for a structured output, the validated value.
struct FinalOutput {
  std::string text;
  std::optional<base::Json> structured;
  bool operator==(const FinalOutput&) const = default;
};

// The before-output-validation hooks in resolved order; an ordering fault is a failure.
CapabilityTask<void> call_before_output_validation(const CapabilityOrder& order, AgentRunState& state,
                                                   AgentContext& context, const std::string& text);
// The value's text, the run state's structured output set from it, then the output validators (a
// failed-kind error is a failure, any other a retry request) and the validate and after hooks. On a
// failure the run state's structured output is put back as it was, so no rejected value stays.
CapabilityTask<FinalOutput> validate_output_value(const Agent& agent, const CapabilityOrder& order,
                                                  AgentRunState& state, AgentContext& context, OutputValue value);
// The whole validation of a final text; a text the schema rejects asks for a retry.
CapabilityTask<void> validate_final_output(const Agent& agent, const CapabilityOrder& order, AgentRunState& state,
                                           AgentContext& context, std::string text);

}  // namespace quorvantis::runtime
