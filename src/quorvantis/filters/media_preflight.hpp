#pragma once
// The "media_preflight" filter: every inline payload bound for the model (binary parts and data
// URLs of user prompts, data-URL objects in tool results) is inspected against the media policy
// from its bytes alone. Declared types are corrected to what the bytes show; corrupt, over-limit
// and disallowed payloads become reminders; images and videos beyond the policy's counts are
// dropped oldest first. Every inspection is reported in the last request's metadata.

#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/media.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters::preflight {

inline constexpr std::string_view kMediaPreflightKey = "quorvantis_media_preflight";
inline constexpr std::string_view kMediaReplacementsKey = "quorvantis_media_replacements";

inline constexpr std::string_view kCorruptMediaText =
    "System reminder: media payload was removed because it is corrupt: {}.";
inline constexpr std::string_view kPolicyMediaText =
    "System reminder: media payload was removed by media policy: {}.";
inline constexpr std::string_view kOverLimitMediaText =
    "System reminder: media payload was removed because it still exceeded the configured model limits after "
    "processing.";
inline constexpr std::string_view kDataUrlMediaText = "System reminder: data URL media was removed: {}.";
inline constexpr std::string_view kImageCountText =
    "<system-reminder>This image content has been dropped as it exceeds the maximum allowed images "
    "(max_images={}).</system-reminder>";
inline constexpr std::string_view kVideoCountText =
    "<system-reminder>This video content has been dropped as it exceeds the maximum allowed videos "
    "(max_videos={}).</system-reminder>";

// What inspecting a tool value found: a report per payload inspected, and whether anything changed.
struct PreflightToolOutcome {
  std::vector<base::Json> reports;
  bool changed = false;

  PreflightToolOutcome& operator+=(PreflightToolOutcome other);
};

// Not corrupt, within budget and dimensions, and allowed.
bool acceptable_media(const model::MediaPreflight& preflight);
// The preflight's JSON form, or an empty object when it cannot be written.
base::Json preflight_report(const model::MediaPreflight& preflight);
// Corruption first, then the policy, then the limits.
std::string replacement_text(const model::MediaPreflight& preflight);

PreflightToolOutcome preflight_tool_value(base::Json& value, const model::MediaPolicy& policy);

std::vector<model::ModelMessage> media_preflight_filter(const context::AgentRunState& run,
                                                        const context::AgentContext& context,
                                                        std::vector<model::ModelMessage> messages);

}  // namespace quorvantis::filters::preflight
