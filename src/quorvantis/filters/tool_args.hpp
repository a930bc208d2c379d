#pragma once
// Tool calls of earlier responses whose arguments are not JSON. A provider may refuse the whole
// replayed turn over them, so the call stays in the history with a short note as its arguments,
// which also tells the model why its own arguments are gone.

#include <string_view>
#include <vector>

#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters::tool_args {

inline constexpr std::string_view kToolArgsNoteKey = "system";
inline constexpr std::string_view kToolArgsNote =
    "This tool's args is not a valid JSON. Please refer the return value of the tool to try again.";
// Request metadata: the calls repaired in this pass, written only when there were any.
inline constexpr std::string_view kToolArgsRepairedKey = "quorvantis_tool_args_repaired";

// Whether a provider would get arguments it cannot read: a non-empty text that is not one JSON
// value, or invalid arguments that hold any text at all.
bool tool_arguments_unusable(const model::ToolArguments& arguments);

// Replaces the unusable arguments of every tool call and provider tool call of the responses by
// {"system": note}; requests and other parts are not looked at.
std::vector<model::ModelMessage> tool_args_filter(std::vector<model::ModelMessage> messages);

}  // namespace quorvantis::filters::tool_args
