#include "quorvantis/filters/media_split.hpp"

#include <gtest/gtest.h>

#include "quorvantis/filters/media_policy.hpp"
#include "quorvantis/filters/media_testing.hpp"

namespace quorvantis::filters::split {
namespace {

using base::Json;
using namespace media_testing;

context::AgentContext splitting_at(std::uint64_t max_height, std::uint64_t overlap) {
  context::AgentContext context;
  context.model_config.split_large_images = true;
  context.model_config.image_split_max_height = max_height;
  context.model_config.image_split_overlap = overlap;
  return context;
}

Messages split_messages(const context::AgentContext& context, Messages messages) {
  return run_filter(media_split_filter, context::AgentRunState{}, context, std::move(messages));
}

const std::vector<model::ContentPart>& content_of(const Messages& messages) {
  return std::get<model::UserPromptPart>(std::get<model::ModelRequest>(messages.at(0)).parts.at(0)).content;
}

TEST(MediaSplitFilter, TallImageBecomesStripsInOrder) {
  const auto tall = read_limits_fixture("rows-40x2500.png");
  const auto out = split_messages(
      splitting_at(1000, 100),
      history_of({prompt_of({model::TextContent{"before"}, model::BinaryContent{tall, "image/png"},
                             model::TextContent{"after"}})}));

  const auto& content = content_of(out);
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content.front(), model::ContentPart{model::TextContent{"before"}});
  EXPECT_EQ(content.back(), model::ContentPart{model::TextContent{"after"}});
  const std::vector<std::uint32_t> heights = {1000, 1000, 700};
  for (std::size_t i = 0; i < heights.size(); ++i) {
    const auto& strip = std::get<model::BinaryContent>(content.at(i + 1));
    EXPECT_EQ(strip.media_type, "image/png");
    EXPECT_EQ(model::detect_image_dimensions(strip.data, model::MediaKind::png),
              (model::ImageDimensions{40, heights[i]}));
    // Rows are coloured by their index: each strip starts 900 rows below the one before.
    const auto pixels = media::testing_fixtures::decoded(strip.data);
    EXPECT_EQ(pixels.pixels.at(0), static_cast<std::uint8_t>(i * 900 % 256)) << i;
  }
  EXPECT_EQ(std::get<model::ModelRequest>(out.at(0)).metadata,
            (base::JsonObject{{std::string(kMediaSplitKey), Json{{"images", 1}, {"segments", 3}}}}));
}

TEST(MediaSplitFilter, ShortImagesAndOtherPartsStayWhole) {
  const auto short_png = read_limits_fixture("rows-40x1000.png");
  const auto tall = read_limits_fixture("rows-40x2500.png");
  const std::vector<std::uint8_t> noise{1, 2, 3, 4};
  auto bound = prompt_of({model::BinaryContent{tall, "image/png"}});
  bound.metadata[std::string(policy::kGeometryBoundMediaKey)] = true;
  const Messages history = history_of({prompt_of({model::BinaryContent{short_png, "image/jpeg"},
                                                  model::BinaryContent{noise, "application/octet-stream"},
                                                  model::DataUrl{data_url_of("image/png", tall), "image/png"}}),
                                       bound, tool_return_of(Json{{"data", json_bytes(tall)}, {"media_type", "image/png"}})});

  Messages expected = history;
  auto& first = std::get<model::UserPromptPart>(std::get<model::ModelRequest>(expected.at(0)).parts.mutate().at(0));
  std::get<model::BinaryContent>(first.content.at(0)).media_type = "image/png";
  EXPECT_EQ(split_messages(splitting_at(1000, 100), history), expected);

  context::AgentContext off = splitting_at(1000, 100);
  off.model_config.split_large_images = false;
  EXPECT_EQ(split_messages(off, history), history);
  EXPECT_EQ(split_messages(splitting_at(0, 0), history), history);
}

TEST(MediaSplitFilter, OnlyPromptsHoldingBinaryPartsAreWritten) {
  const auto tall = read_limits_fixture("rows-40x2500.png");
  const Messages history = plain_request_then(model::BinaryContent{tall, "image/png"});
  const Messages split = split_messages(splitting_at(1000, 100), history);
  EXPECT_EQ(split.at(0), history.at(0));
  EXPECT_TRUE(shares_parts(history, split, 0));
  const auto& strips = std::get<model::ModelRequest>(split.at(2)).parts;
  EXPECT_EQ(std::get<model::UserPromptPart>(strips.at(0)).content.size(), 3u);
}

TEST(MediaSplitFilter, AFailureKeepsThePartAndIsRecorded) {
  const auto broken = truncated_fixture("rows-40x2500.png", 20);
  const Messages history = {history_of({prompt_of({model::BinaryContent{broken, "image/png"}})}).front(),
                            model::ModelResponse::text("seen")};
  const auto out = split_messages(splitting_at(1000, 100), history);

  Messages expected = history;
  expected.push_back(request_of(
      {}, {{std::string(kMediaSplitFailuresKey),
            Json::array({Json{{"reason", "image_split_failed"},
                              {"error", media::compression::kDimensionsUnvalidated},
                              {"media_type", "image/png"}}})}}));
  EXPECT_EQ(out, expected);
}

TEST(MediaSplitFilter, StripsOfAHistoryEndingInAResponseAreCountedInANewRequest) {
  const auto tall = read_limits_fixture("rows-40x2500.png");
  const Messages history = {history_of({prompt_of({model::BinaryContent{tall, "image/png"}})}).front(),
                            model::ModelResponse::text("seen")};
  const auto out = split_messages(splitting_at(1000, 100), history);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(content_of(out).size(), 3u);
  EXPECT_EQ(std::get<model::ModelRequest>(out.at(2)),
            request_of({}, {{std::string(kMediaSplitKey), Json{{"images", 1}, {"segments", 3}}}}));
}

}  // namespace
}  // namespace quorvantis::filters::split
