#pragma once
// The "media_split" filter: images in user prompts taller than the configured strip height are cut
// into overlapping full-width strips, top first, each its own binary part at the image's place, so
// that the compression filter after it handles them one by one. Decoding runs on the blocking pool.

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/media/compression.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters::split {

inline constexpr std::string_view kMediaSplitKey = "quorvantis_media_split";
inline constexpr std::string_view kMediaSplitFailuresKey = "quorvantis_media_split_failures";
inline constexpr std::string_view kImageSplitFailed = "image_split_failed";

model::ContentPart content_part_from_segment(media::compression::ImageSegment segment);

// The run state is not read; it is taken like every filter's.
boost::asio::awaitable<std::vector<model::ModelMessage>> media_split_filter(
    const context::AgentRunState& run, const context::AgentContext& context,
    std::vector<model::ModelMessage> messages);

}  // namespace quorvantis::filters::split
