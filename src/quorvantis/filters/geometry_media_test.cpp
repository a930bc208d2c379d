#include "quorvantis/filters/geometry_media.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/saturating.hpp"
#include "quorvantis/filters/media_compress.hpp"
#include "quorvantis/filters/media_policy.hpp"
#include "quorvantis/filters/media_testing.hpp"

namespace quorvantis::filters::geometry {
namespace {

using base::Json;
using context::ModelCapability;
using namespace media_testing;

const std::string kBoundKey(policy::kGeometryBoundMediaKey);

model::UserPromptPart screenshot(std::string call_id, std::vector<model::ContentPart> content) {
  return prompt_of(std::move(content), {{kBoundKey, true}, {"tool_call_id", std::move(call_id)}});
}

model::UserPromptPart screenshot(std::string call_id, const std::string& fixture = "red-1x1.png") {
  return screenshot(std::move(call_id), {model::BinaryContent{read_limits_fixture(fixture), "image/png"}});
}

// A computer-use tool return whose private metadata points at its screenshot prompt.
model::ToolReturnPart screenshot_return(std::string call_id, bool with_references = true) {
  auto tool = tool_return_of("screenshot taken", call_id);
  if (with_references) {
    tool.private_metadata = {{kBoundKey, true},
                             {std::string(compression::kToolReturnContentPartsKey), Json::array()},
                             {std::string(kToolReturnPromptKey), "shot"}};
  }
  return tool;
}

// Three turns, each a tool return and its screenshot.
Messages three_screenshots(const std::string& middle_fixture = "red-1x1.png") {
  return {request_of({screenshot_return("call-1"), screenshot("call-1")}), model::ModelResponse::text("1"),
          request_of({screenshot_return("call-2"), screenshot("call-2", middle_fixture)}),
          model::ModelResponse::text("2"), request_of({screenshot_return("call-3"), screenshot("call-3")})};
}

std::string refusal(std::string reason) { return safety_error(reason); }

TEST(GeometryMediaAdmission, RetainsTheNewestOrRefuses) {
  const auto red = read_limits_fixture("red-1x1.png");
  const Messages three = three_screenshots();
  const Messages newest_kept = {request_of({screenshot_return("call-1", false)}), model::ModelResponse::text("1"),
                                request_of({screenshot_return("call-2"), screenshot("call-2")}),
                                model::ModelResponse::text("2"),
                                request_of({screenshot_return("call-3"), screenshot("call-3")})};
  // An empty request, then an oldest screenshot that would fit alone, a middle one that does not, and the newest.
  const Messages only_newest = {model::ModelRequest{},
                                request_of({screenshot("other-1")}),
                                model::ModelResponse::text("1"),
                                request_of({screenshot("other-2", "noise-64x48.png")}),
                                model::ModelResponse::text("2"),
                                request_of({screenshot_return("call-3"), screenshot("call-3")})};
  const Messages only_newest_kept = {model::ModelResponse::text("1"), model::ModelResponse::text("2"),
                                     request_of({screenshot_return("call-3"), screenshot("call-3")})};
  const Messages ordinary_image = history_of({prompt_of({model::BinaryContent{red, "image/png"}})});
  const Messages two_in_newest = {request_of({screenshot("call-1")}), model::ModelResponse::text("1"),
                                  request_of({screenshot("call-2", {model::BinaryContent{red, "image/png"},
                                                                    model::BinaryContent{red, "image/png"}})})};
  const Messages two_in_newest_kept = {model::ModelResponse::text("1"), two_in_newest.back()};
  auto single = [](std::vector<model::ContentPart> content) { return history_of({screenshot("call-1", std::move(content))}); };

  struct Case {
    const char* name;
    context::ModelConfig config;
    Messages input;
    std::variant<Messages, std::string> expected;
    std::optional<Messages> stored;  // both histories afterwards; none: left alone
  };
  auto config = [](std::uint64_t max_images, std::uint64_t max_bytes, std::uint64_t max_dimension,
                   std::set<ModelCapability> capabilities = {ModelCapability::vision}) {
    context::ModelConfig c;
    c.max_images = max_images;
    c.max_image_bytes = max_bytes;
    c.max_image_dimension = max_dimension;
    c.capabilities = std::move(capabilities);
    return c;
  };
  const std::vector<Case> cases = {
      {"no geometry-bound prompt: nothing is checked", config(0, 1, 1, {}), ordinary_image, ordinary_image,
       std::nullopt},
      {"max_images 2: the oldest goes with its references", config(2, 0, 0), three, newest_kept, newest_kept},
      {"max_images 1, two screenshots in the newest", config(1, 0, 0), two_in_newest,
       refusal("retained geometry-bound image count 2 exceeds active model max_images=1"), two_in_newest_kept},
      {"the middle does not fit: it and the oldest go, empty requests too", config(20, 200, 0), only_newest,
       only_newest_kept, only_newest_kept},
      {"max_image_bytes 0 counts only", config(3, 0, 0), three_screenshots("noise-64x48.png"),
       three_screenshots("noise-64x48.png"), std::nullopt},
      {"max_images 0", config(0, 0, 0), history_of({screenshot("call-1")}),
       refusal("retained geometry-bound image count 1 exceeds active model max_images=0"), std::nullopt},
      {"one prompt over max_image_bytes", config(20, 100, 0),
       history_of({screenshot("call-1", {model::BinaryContent{red, "image/png"}, model::BinaryContent{red, "image/png"}})}),
       refusal("one geometry-bound media prompt requires 184 base64 bytes, exceeding active model max_image_bytes=100"),
       std::nullopt},
      {"an image URL", config(20, 0, 0), single({model::ImageUrl{"https://x/shot.png"}}),
       refusal("geometry-bound media must be an exact inline image payload"), std::nullopt},
      {"JPEG declared over PNG bytes", config(20, 0, 0), single({model::BinaryContent{red, "image/jpeg"}}),
       refusal("geometry-bound image MIME type does not match its exact bytes"), std::nullopt},
      {"text only", config(20, 0, 0), single({model::TextContent{"no shot"}}),
       refusal("a geometry-bound media prompt contains no exact inline image"), std::nullopt},
      {"a data URL holding text", config(20, 0, 0), single({model::DataUrl{"data:text/plain;base64,aGk=", "image/png"}}),
       refusal("a geometry-bound data URL does not contain image media"), std::nullopt},
      {"a data URL without base64", config(20, 0, 0), single({model::DataUrl{"data:image/png,x", "image/png"}}),
       refusal("a geometry-bound image data URL is invalid: only base64 data URLs are supported"), std::nullopt},
      {"truncated bytes", config(20, 0, 0), single({model::BinaryContent{truncated_fixture("red-1x1.png", 20), "image/png"}}),
       refusal("png payload is missing an IHDR header"), std::nullopt},
      {"bytes of no image kind", config(20, 0, 0), single({model::BinaryContent{{1, 2, 3, 4}, "image/png"}}),
       refusal("geometry-bound payload is not a supported, structurally valid image"), std::nullopt},
      {"no vision", config(20, 0, 0, {}), history_of({screenshot("call-1")}),
       refusal("the active model does not advertise image capability"), std::nullopt},
      {"wider than max_image_dimension", config(20, 0, 50), history_of({screenshot("call-1", "noise-64x48.png")}),
       refusal("a geometry-bound image exceeds active model max_image_dimension=50"), std::nullopt},
      {"no dimension limit", config(20, 0, 0), history_of({screenshot("call-1", "noise-64x48.png")}),
       history_of({screenshot("call-1", "noise-64x48.png")}), std::nullopt},
  };
  for (const auto& c : cases) {
    context::AgentRunState run;
    context::AgentContext context;
    context.model_config = c.config;
    auto result = geometry_media_admission_filter(run, context, c.input);
    if (const auto* messages = std::get_if<Messages>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(*result, *messages) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), std::get<std::string>(c.expected)) << c.name;
    }
    const Messages stored = c.stored.value_or(Messages{});
    EXPECT_EQ(run.message_history, stored) << c.name;
    EXPECT_EQ(context.message_history, stored) << c.name;
  }
}

TEST(GeometryMediaAdmission, HistoriesAlreadyEqualAreNotReplaced) {
  context::AgentRunState run;
  context::AgentContext context;
  context.model_config.capabilities = {ModelCapability::vision};
  context.model_config.max_images = 2;
  Messages kept = three_screenshots();
  std::get<model::ModelRequest>(kept[0]).parts = {screenshot_return("call-1", false)};
  const model::MessageHistory stored(kept);
  run.message_history = stored;
  auto result = geometry_media_admission_filter(run, context, three_screenshots());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, kept);
  EXPECT_TRUE(run.message_history.shares(stored));
}

TEST(GeometryCandidates, PositionsCountsAndBase64Sizes) {
  const auto candidates = geometry_candidates(three_screenshots("noise-64x48.png"));
  ASSERT_TRUE(candidates.has_value());
  const std::uint64_t red = 4 * ((read_limits_fixture("red-1x1.png").size() + 2) / 3);
  const std::uint64_t noise = 4 * ((read_limits_fixture("noise-64x48.png").size() + 2) / 3);
  EXPECT_EQ(*candidates, (std::vector<GeometryCandidate>{{"call-1", 0, 1, 1, red},
                                                         {"call-2", 2, 1, 1, noise},
                                                         {"call-3", 4, 1, 1, red}}));
}

TEST(GeometryCandidates, SumsRefuseToOverflow) {
  constexpr std::uint64_t kMax = base::kU64Max;
  EXPECT_EQ(geometry_checked_add(kMax - 1, 1, kImageCountOverflowed), kMax);
  EXPECT_EQ(geometry_checked_add(kMax, 1, kImageCountOverflowed).error(),
            "Computer Use safety admission rejected exact geometry-bound media: geometry-bound image count "
            "overflowed. The screenshot was not transformed or submitted to the model");
  EXPECT_EQ(geometry_checked_add(kMax / 2 + 1, kMax / 2 + 1, kByteAccountingOverflowed).error(),
            refusal("geometry-bound image byte accounting overflowed"));

  const std::uint64_t last_group = (kMax / 4) * 3;  // 4 × ⌈n / 3⌉ = kMax - 3
  EXPECT_EQ(geometry_base64_size(last_group), kMax - 3);
  EXPECT_EQ(geometry_base64_size(last_group + 1).error(), refusal("geometry-bound image byte accounting overflowed"));
  EXPECT_EQ(geometry_base64_size(0), 0u);
  EXPECT_EQ(geometry_base64_size(4), 8u);
}

}  // namespace
}  // namespace quorvantis::filters::geometry
