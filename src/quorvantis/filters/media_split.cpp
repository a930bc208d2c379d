#include "quorvantis/filters/media_split.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/filters/media_walk.hpp"
#include "quorvantis/filters/message.hpp"

namespace quorvantis::filters::split {

namespace asio = boost::asio;
namespace images = media::compression;

namespace {

struct MediaSplitTally {
  std::uint64_t images = 0;
  std::uint64_t segments = 0;
  std::vector<base::Json> failures;
};

// Strips of one image part; an image no taller than a strip is answered on the run's task from its
// header, anything else is decoded on the blocking pool.
asio::awaitable<std::expected<std::vector<images::ImageSegment>, std::string>> split_binary_image(
    const model::BinaryContent& binary, std::uint64_t max_height, std::uint64_t overlap) {
  const auto dimensions = model::detect_image_dimensions(binary.data, model::detect_media_kind(binary.data));
  auto split = [&] { return images::split_image_data(binary.data, max_height, overlap, binary.media_type); };
  if (dimensions && dimensions->height <= max_height) co_return split();
  co_return co_await async::blocking::run(std::move(split));
}

asio::awaitable<std::vector<model::ContentPart>> split_prompt_content(std::vector<model::ContentPart> content,
                                                                      const context::ModelConfig& config,
                                                                      MediaSplitTally& tally) {
  std::vector<model::ContentPart> rebuilt;
  rebuilt.reserve(content.size());
  for (auto& part : content) {
    const auto* binary = std::get_if<model::BinaryContent>(&part);
    if (!binary || (!binary->media_type.starts_with("image/") &&
                    !model::is_image_kind(model::detect_media_kind(binary->data)))) {
      rebuilt.push_back(std::move(part));
      continue;
    }
    auto segments =
        co_await split_binary_image(*binary, config.image_split_max_height, config.image_split_overlap);
    if (!segments) {
      tally.failures.push_back(base::Json{
          {"reason", kImageSplitFailed}, {"error", segments.error()}, {"media_type", binary->media_type}});
      rebuilt.push_back(std::move(part));
      continue;
    }
    if (segments->empty()) {
      rebuilt.push_back(std::move(part));
      continue;
    }
    if (segments->size() > 1) {
      ++tally.images;
      tally.segments += segments->size();
    }
    for (auto& segment : *segments) rebuilt.push_back(content_part_from_segment(std::move(segment)));
  }
  co_return rebuilt;
}

// Only binary parts are split: a prompt without one, and every tool return, stays shared.
bool holds_binary_content(const ConstMediaSite& site) {
  return site.prompt && std::ranges::any_of(site.prompt->content, [](const model::ContentPart& part) {
           return std::holds_alternative<model::BinaryContent>(part);
         });
}

}  // namespace

model::ContentPart content_part_from_segment(images::ImageSegment segment) {
  return model::BinaryContent{std::move(segment.data), std::move(segment.media_type)};
}

asio::awaitable<std::vector<model::ModelMessage>> media_split_filter(const context::AgentRunState& /*run*/,
                                                                     const context::AgentContext& context,
                                                                     std::vector<model::ModelMessage> messages) {
  const context::ModelConfig& config = context.model_config;
  if (!config.split_large_images || config.image_split_max_height == 0) co_return messages;

  MediaSplitTally tally;
  for (const auto& site : media_sites(messages, MediaSites::unbound, holds_binary_content)) {
    site.prompt->content = co_await split_prompt_content(std::move(site.prompt->content), config, tally);
  }

  if (tally.images == 0 && tally.failures.empty()) co_return messages;
  auto& metadata = message::request_metadata_mut(messages);
  if (tally.images > 0) {
    metadata[std::string(kMediaSplitKey)] = base::Json{{"images", tally.images}, {"segments", tally.segments}};
  }
  if (!tally.failures.empty()) {
    metadata[std::string(kMediaSplitFailuresKey)] = base::Json(std::move(tally.failures));
  }
  co_return messages;
}

}  // namespace quorvantis::filters::split
