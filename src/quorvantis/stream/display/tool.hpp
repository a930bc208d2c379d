#pragma once
// Tool calls and their results as display messages: START / ARGS (/ END) for a call, RESULT for a
// result, plus handoff messages for the context-handoff tool "summarize".

#include <cstdint>
#include <string>
#include <vector>

#include "quorvantis/base/time.hpp"
#include "quorvantis/model/response_parts.hpp"
#include "quorvantis/stream/display_message.hpp"

namespace quorvantis::stream::tool {

// `from_response`: the call was found in a whole model response (it then also gets an END);
// otherwise it came as a tool_call record.
std::vector<DisplayMessage> project_tool_call_messages(const DisplayProjectionContext& context,
                                                       std::uint64_t sequence, std::string run_id,
                                                       const model::ToolCallPart& call, bool from_response,
                                                       const base::Clock& clock = *base::system_clock());

std::vector<DisplayMessage> project_tool_return_messages(const DisplayProjectionContext& context,
                                                         std::uint64_t sequence, std::string run_id,
                                                         const model::ToolReturnPart& result,
                                                         const base::Clock& clock = *base::system_clock());

}  // namespace quorvantis::stream::tool
