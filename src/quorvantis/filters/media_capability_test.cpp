#include "quorvantis/filters/media_capability.hpp"

#include <gtest/gtest.h>

#include "quorvantis/filters/media_compress.hpp"
#include "quorvantis/filters/media_policy.hpp"
#include "quorvantis/filters/media_testing.hpp"

namespace quorvantis::filters::capability {
namespace {

using base::Json;
using context::ModelCapability;
using namespace media_testing;

const std::string kImage(kFilteredImageReminder);

context::AgentContext context_with(std::set<ModelCapability> capabilities) {
  context::AgentContext context;
  context.model_config.capabilities = std::move(capabilities);
  return context;
}

const std::set<ModelCapability> kAllMedia = {ModelCapability::vision, ModelCapability::video_understanding,
                                             ModelCapability::audio_understanding,
                                             ModelCapability::document_understanding};
const std::set<ModelCapability> kNoVision = {ModelCapability::video_understanding,
                                             ModelCapability::audio_understanding,
                                             ModelCapability::document_understanding};

TEST(MediaTypeKind, ReadsTheTypeBeforeItsParameters) {
  struct Case {
    std::string_view type;
    std::optional<MediaTypeKind> kind;
  };
  const std::vector<Case> cases = {
      {"IMAGE/PNG; charset=x", MediaTypeKind::image},
      {"  image/jpeg  ", MediaTypeKind::image},
      {"image/", MediaTypeKind::image},
      {"video/mp4", MediaTypeKind::video},
      {"audio/wav", MediaTypeKind::audio},
      {"application/pdf", MediaTypeKind::document},
      {"Application/MSWord", MediaTypeKind::document},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", MediaTypeKind::document},
      {"application/octet-stream", std::nullopt},
      {"text/plain", std::nullopt},
      {"image", std::nullopt},
      {" ; image/png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_kind(c.type), c.kind) << c.type;
}

TEST(MediaCapabilityFilter, RemovesWhatTheModelCannotTake) {
  const std::vector<std::uint8_t> png = read_limits_fixture("red-1x1.png");
  base::JsonObject bound{{std::string(policy::kGeometryBoundMediaKey), true}};
  const Messages history = {
      request_of({model::SystemPromptPart{"sys", {}},
                  prompt_of({model::TextContent{"look"}, model::ImageUrl{"https://x/a.png"},
                             model::BinaryContent{png, "IMAGE/PNG; charset=x"},
                             model::BinaryContent{{1, 2}, "application/octet-stream"},
                             model::FileUrl{"https://x/a.txt", "text/plain"},
                             model::FileUrl{"https://x/a.docx",
                                            "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}}),
                  prompt_of({model::ImageUrl{"https://x/bound.png"}}, bound)}),
      model::ModelResponse::text("seen"),
  };

  // Every capability: nothing changes and nothing is written, media or not.
  EXPECT_EQ(media_capability_filter(context_with(kAllMedia), history), history);

  Messages expected = {
      request_of({model::SystemPromptPart{"sys", {}},
                  prompt_of({model::TextContent{"look"}, model::BinaryContent{{1, 2}, "application/octet-stream"},
                             model::FileUrl{"https://x/a.txt", "text/plain"}, model::TextContent{kImage},
                             model::TextContent{std::string(kFilteredDocumentReminder)}}),
                  prompt_of({model::ImageUrl{"https://x/bound.png"}}, bound)}),
      model::ModelResponse::text("seen"),
      request_of({}, {{std::string(kCapabilityReplacementsKey), 3}}),
  };
  EXPECT_EQ(media_capability_filter(context_with({ModelCapability::video_understanding}), history), expected);

  Messages no_vision = expected;
  std::get<model::UserPromptPart>(std::get<model::ModelRequest>(no_vision.at(0)).parts.mutate().at(1)).content = {
      model::TextContent{"look"}, model::BinaryContent{{1, 2}, "application/octet-stream"},
      model::FileUrl{"https://x/a.txt", "text/plain"},
      model::FileUrl{"https://x/a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      model::TextContent{kImage}};
  std::get<model::ModelRequest>(no_vision.at(2)).metadata[std::string(kCapabilityReplacementsKey)] = 2;
  EXPECT_EQ(media_capability_filter(context_with(kNoVision), history), no_vision);
}

TEST(MediaCapabilityFilter, ToolValuesKeepTheirShape) {
  const Json image{{"kind", "image_url"}};
  const Json video_part{{"kind", "file_url"}, {"url", "https://x/v.mp4"}, {"media_type", "video/mp4"}};
  struct Case {
    const char* name;
    Json input;
    Json expected;
    std::uint64_t removed;
  };
  const std::vector<Case> cases = {
      {"two images and a string", Json::array({image, "caption", image}), Json::array({"caption", kImage}), 2},
      {"a single image object", image, kImage, 1},
      {"an image in an object member", Json{{"shot", image}, {"note", "n"}}, Json{{"shot", kImage}, {"note", "n"}},
       1},
      {"a nested array, reminders at each level", Json::array({"a", Json::array({image, "b"})}),
       Json::array({"a", Json::array({"b", kImage}), kImage}), 1},
      {"an object in an array", Json::array({Json{{"shot", image}}}),
       Json::array({Json{{"shot", kImage}}, kImage}), 1},
      {"a media type alone", Json{{"media_type", "image/png"}, {"data", "x"}}, kImage, 1},
      {"supported media is not searched", Json::array({video_part}), Json::array({video_part}), 0},
      {"not media", Json{{"kind", "text"}, {"text", "hi"}}, Json{{"kind", "text"}, {"text", "hi"}}, 0},
  };
  const MediaCapabilityFlags flags{.images = false, .video = true, .audio = true, .documents = true};
  for (const auto& c : cases) {
    Json value = c.input;
    EXPECT_EQ(filter_tool_value(value, flags).total(), c.removed) << c.name;
    EXPECT_EQ(value, c.expected) << c.name;
  }

  // The filter covers a tool return's content, user content and stored content parts.
  auto tool = tool_return_of(Json::array({image}));
  tool.user_content = image;
  tool.private_metadata[std::string(compression::kToolReturnContentPartsKey)] = Json::array({image, image});
  auto bound_tool = tool_return_of(image, "call-2");
  bound_tool.private_metadata[std::string(policy::kGeometryBoundMediaKey)] = true;
  auto expected_tool = tool_return_of(Json::array({kImage}));
  expected_tool.user_content = kImage;
  expected_tool.private_metadata[std::string(compression::kToolReturnContentPartsKey)] = Json::array({kImage});
  EXPECT_EQ(media_capability_filter(context_with(kNoVision), history_of({tool, bound_tool})),
            history_of({expected_tool, bound_tool}, {{std::string(kCapabilityReplacementsKey), 4}}));
}

TEST(MediaCapabilityFilter, NothingToRemoveWritesNothing) {
  EXPECT_EQ(media_capability_filter(context_with({}), Messages{}), Messages{});
  const Messages text_only = {history_of({prompt_of({model::TextContent{"hi"}})}).front(),
                              model::ModelResponse::text("hello")};
  EXPECT_EQ(media_capability_filter(context_with({}), text_only), text_only);

  // Nor copies them: beside a request that loses its image, the others keep sharing their parts.
  const std::vector<std::uint8_t> pixels{1, 2, 3};
  const Messages mixed = plain_request_then(model::BinaryContent{pixels, "image/png"});
  const Messages filtered = media_capability_filter(context_with({}), mixed);
  EXPECT_EQ(filtered.at(0), mixed.at(0));
  EXPECT_TRUE(shares_parts(mixed, filtered, 0));
  EXPECT_NE(filtered.at(2), mixed.at(2));
}

}  // namespace
}  // namespace quorvantis::filters::capability
