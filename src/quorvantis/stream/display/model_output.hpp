#pragma once
// A model's output as display messages: streamed parts and whole responses both become the
// START / CONTENT / END text triplet; tool calls of a whole response go to the tool projection
// (streamed tool-call parts are not shown).
//
// The namespace is `model_output`, not `model`, so it never hides `quorvantis::model` inside
// `quorvantis::stream`.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/time.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/stream_events.hpp"
#include "quorvantis/stream/display_message.hpp"

namespace quorvantis::stream::model_output {

// Whether a streamed part kind names a tool call ("tool" or "function_call" anywhere, any case).
bool is_tool_stream_part_kind(std::string_view part_kind);

std::vector<DisplayMessage> project_model_stream(const DisplayProjectionContext& context, std::uint64_t sequence,
                                                 std::string run_id, const model::ModelResponseStreamEvent& event,
                                                 const base::Clock& clock = *base::system_clock());

std::vector<DisplayMessage> project_model_response(const DisplayProjectionContext& context, std::uint64_t sequence,
                                                   std::string run_id, const model::ModelResponse& response,
                                                   const base::Clock& clock = *base::system_clock());

}  // namespace quorvantis::stream::model_output
