#pragma once
// Prepares run and context state for durable storage. A tool return whose media are bound to their
// geometry may carry them twice while a run is live: as content parts in the return's private
// metadata, and as a user prompt part (data URLs) that shows them to the model. Neither copy goes
// into durable records; everything else passes through unchanged.

#include <string_view>
#include <vector>

#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::context {

// The JSON value true under this key marks media bound to their geometry.
inline constexpr std::string_view kGeometryBoundImmutableMediaKey = "quorvantis_geometry_bound_immutable_media";
// The return's content parts, kept in its private metadata for the live run.
inline constexpr std::string_view kToolReturnContentPartsKey = "quorvantis_tool_return_content_parts";
// Where an inserted user prompt part came from.
inline constexpr std::string_view kContextOriginKey = "quorvantis_context_origin";
inline constexpr std::string_view kToolReturnMediaOrigin = "tool_return_media";

// Whether the return keeps content parts that its durable form drops.
bool keeps_geometry_bound_parts(const model::ToolReturnPart& tool_return);
// Drops the kept content parts of a return whose private metadata marks its media geometry-bound.
void project_tool_return_for_durable_evidence(model::ToolReturnPart& tool_return);

// Projects the tool returns of every request message and removes the user prompt parts that show a
// tool return's geometry-bound media; response messages are left alone.
void project_messages(std::vector<model::ModelMessage>& messages);

// A projected copy of the run state; `state` is not changed.
AgentRunState project_run_state(const AgentRunState& state);

// Projects the history, every subagent history and the pending tool returns, in place.
void project_resumable_state(ResumableState& state);

}  // namespace quorvantis::context
