#pragma once
// What the media filters share: the media policy in force for a request (a stored policy filled in
// from the model's configured limits) and the marker that puts a part's media out of their reach.

#include <string_view>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/media.hpp"

namespace quorvantis::filters::policy {

inline constexpr std::string_view kMediaPolicyKey = "quorvantis_media_policy";
inline constexpr std::string_view kGeometryBoundMediaKey = "quorvantis_geometry_bound_immutable_media";

// The stored policy (the default one when absent or unreadable) with every limit it leaves unset
// taken from the model configuration, and GIF allowed only when the model takes it.
model::MediaPolicy media_policy_from_state_and_context(const context::AgentRunState& run,
                                                       const context::AgentContext& context);

// True when the metadata (a user prompt's, or a tool return's private metadata) marks its media as
// geometry-bound: the JSON boolean true, nothing else.
bool geometry_bound_media(const base::JsonObject& metadata);

}  // namespace quorvantis::filters::policy
