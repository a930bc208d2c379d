#include "quorvantis/filters/media_compress.hpp"

#include <gtest/gtest.h>

#include "quorvantis/filters/media_policy.hpp"
#include "quorvantis/filters/media_testing.hpp"

namespace quorvantis::filters::compression {
namespace {

using base::Json;
using namespace media_testing;
namespace images = media::compression;

constexpr std::string_view kUnvalidated = images::kDimensionsUnvalidated;
constexpr std::string_view kNotBase64 = "only base64 data URLs are supported";

Messages compress(const context::AgentContext& context, Messages messages, const context::AgentRunState& run = {}) {
  return run_filter(media_compress_filter, run, context, std::move(messages));
}

Json reminder_object(std::string text) { return system_reminder_object(std::move(text)); }

// Either a content part of a user prompt or the JSON content of a tool return.
using MediaItem = std::variant<model::ContentPart, Json>;

Messages history_holding(MediaItem item, base::JsonObject metadata = {}) {
  if (auto* content = std::get_if<model::ContentPart>(&item)) {
    return history_of({prompt_of({std::move(*content)})}, std::move(metadata));
  }
  return history_of({tool_return_of(std::get<Json>(std::move(item)))}, std::move(metadata));
}

TEST(MediaCompressFilter, EachFailureReplacesItsImageAndIsRecorded) {
  const auto animated = read_limits_fixture("animated-40x30.gif");
  const auto broken_png = truncated_fixture("red-1x1.png", 16);
  const std::string broken_png_url = data_url_of("image/png", broken_png);
  const std::string animated_url = data_url_of("image/gif", animated);
  const std::string failed = images::compression_failed_message();
  const std::string oversized = images::oversized_after_compression_message(animated.size(), 200, 0);
  auto text = [](std::string value) -> MediaItem { return model::ContentPart{model::TextContent{std::move(value)}}; };

  struct Case {
    std::string reason;
    std::uint64_t max_image_bytes;
    std::uint64_t max_image_dimension;
    MediaItem input;
    MediaItem replacement;
    Json failure;  // null: no failure recorded
  };
  const std::vector<Case> cases = {
      {"image_processing_failed", 0, 100, model::ContentPart{model::BinaryContent{broken_png, "image/png"}},
       text(failed), {{"reason", "image_processing_failed"}, {"error", kUnvalidated}}},
      {"processed_image_exceeded_model_limit", 200, 0, model::ContentPart{model::BinaryContent{animated, "image/gif"}},
       text(oversized),
       {{"reason", "processed_image_exceeded_model_limit"},
        {"original_size", animated.size()},
        {"max_image_bytes", 200},
        {"max_image_dimension", 0}}},
      {"invalid_data_url", 0, 100, model::ContentPart{model::DataUrl{"data:text/plain,hello", "text/plain"}},
       text(failed), {{"reason", "invalid_data_url"}, {"error", kNotBase64}}},
      {"data_url_image_processing_failed", 0, 100, model::ContentPart{model::DataUrl{broken_png_url, "image/png"}},
       text(failed), {{"reason", "data_url_image_processing_failed"}, {"error", kUnvalidated}}},
      {"processed_data_url_exceeded_model_limit", 200, 0,
       model::ContentPart{model::DataUrl{animated_url, "image/gif"}}, text(oversized),
       {{"reason", "processed_data_url_exceeded_model_limit"},
        {"original_size", animated.size()},
        {"max_image_bytes", 200},
        {"max_image_dimension", 0}}},
      {"tool_data_url_compression_failed", 0, 100, Json{{"data_url", "data:image/png,x"}}, reminder_object(failed),
       {{"reason", "tool_data_url_compression_failed"}, {"error", kNotBase64}}},
      {"tool data URL still oversized", 200, 0, Json::array({Json{{"data_url", animated_url}}}),
       Json::array({reminder_object(oversized)}), nullptr},
      {"json_binary_image_compression_failed", 0, 100,
       Json{{"kind", "binary"}, {"data", json_bytes(broken_png)}, {"media_type", "image/png"}},
       reminder_object(failed), {{"reason", "json_binary_image_compression_failed"}, {"error", kUnvalidated}}},
      {"json_binary_image_exceeded_model_limit", 200, 0,
       Json{{"shot", {{"data", json_bytes(animated)}, {"media_type", "image/gif"}}}},
       Json{{"shot", reminder_object(oversized)}},
       {{"reason", "json_binary_image_exceeded_model_limit"},
        {"original_size", animated.size()},
        {"max_image_bytes", 200},
        {"max_image_dimension", 0}}},
  };
  for (const auto& c : cases) {
    base::JsonObject counters{{std::string(kMediaCompressionReplacementsKey), 1}};
    if (!c.failure.is_null()) counters[std::string(kMediaCompressionFailuresKey)] = Json::array({c.failure});
    const auto context = context_with_limits(c.max_image_bytes, c.max_image_dimension);
    EXPECT_EQ(compress(context, history_holding(c.input)), history_holding(c.replacement, counters)) << c.reason;
  }
}

TEST(MediaCompressFilter, PngOverTheBudgetBecomesJpegWithinIt) {
  const auto photo = read_limits_fixture("photo-300x200.png");
  const auto context = context_with_limits(40'000, 0);
  const auto out = compress(context, history_of({prompt_of({model::BinaryContent{photo, "image/png"}})}));

  const auto& request = std::get<model::ModelRequest>(out.at(0));
  const auto& binary = std::get<model::BinaryContent>(std::get<model::UserPromptPart>(request.parts.at(0)).content.at(0));
  EXPECT_EQ(binary.media_type, "image/jpeg");
  EXPECT_EQ(model::detect_media_kind(binary.data), model::MediaKind::jpeg);
  EXPECT_LE(binary.data.size(), 30'000u);
  EXPECT_EQ(request.metadata, (base::JsonObject{{std::string(kMediaCompressedKey), 1}}));
}

TEST(MediaCompressFilter, ToolValuesAreRewrittenInPlace) {
  const auto photo = read_limits_fixture("photo-300x200.png");
  const auto red = read_limits_fixture("red-1x1.png");
  const std::string failed = images::compression_failed_message();
  const Json bad_url{{"data_url", "data:image/png,x"}};
  const Json bad_url_record{{"reason", "tool_data_url_compression_failed"}, {"error", kNotBase64}};

  struct Case {
    const char* name;
    Json input;
    Json expected;
    base::JsonObject counters;
  };
  const std::vector<Case> cases = {
      {"a data URL within limits gets its media type corrected",
       Json{{"data_url", data_url_of("image/jpeg", red)}, {"media_type", "image/jpeg"}},
       Json{{"data_url", data_url_of("image/jpeg", red)}, {"media_type", "image/png"}},
       {}},
      {"300 in data: an ordinary object, walked",
       Json{{"data", {1, 300}}, {"media_type", "image/png"}, {"preview", bad_url}},
       Json{{"data", {1, 300}}, {"media_type", "image/png"}, {"preview", reminder_object(failed)}},
       {{std::string(kMediaCompressionReplacementsKey), 1},
        {std::string(kMediaCompressionFailuresKey), Json::array({bad_url_record})}}},
      {"-1 in data: an ordinary object, walked",
       Json{{"data", {-1}}, {"media_type", "image/png"}, {"preview", bad_url}},
       Json{{"data", {-1}}, {"media_type", "image/png"}, {"preview", reminder_object(failed)}},
       {{std::string(kMediaCompressionReplacementsKey), 1},
        {std::string(kMediaCompressionFailuresKey), Json::array({bad_url_record})}}},
      {"a non-image binary object is an ordinary object",
       Json{{"data", {1, 2, 3}}, {"media_type", "application/octet-stream"}},
       Json{{"data", {1, 2, 3}}, {"media_type", "application/octet-stream"}},
       {}},
  };
  for (const auto& c : cases) {
    const auto context = context_with_limits(40'000, 0);
    EXPECT_EQ(compress(context, history_of({tool_return_of(c.input)})),
              history_of({tool_return_of(c.expected)}, c.counters))
        << c.name;
  }

  // An image binary object keeps its other keys while its bytes and type are rewritten, wherever
  // the tool return holds it.
  const Json photo_object{{"kind", "binary"}, {"data", json_bytes(photo)}, {"media_type", "image/png"}};
  auto tool = tool_return_of(Json::array({photo_object, "caption"}));
  tool.user_content = photo_object;
  tool.private_metadata[std::string(kToolReturnContentPartsKey)] = Json::array({photo_object});
  const auto out = compress(context_with_limits(40'000, 0), history_of({tool}));

  const auto& request = std::get<model::ModelRequest>(out.at(0));
  const auto& result = std::get<model::ToolReturnPart>(request.parts.at(0));
  for (const Json* object : {&result.content.at(0), &*result.user_content,
                             &result.private_metadata.at(std::string(kToolReturnContentPartsKey)).at(0)}) {
    EXPECT_EQ(object->at("kind"), "binary");
    EXPECT_EQ(object->at("media_type"), "image/jpeg");
    const auto bytes = json_byte_array(object->at("data"));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(model::detect_media_kind(*bytes), model::MediaKind::jpeg);
    EXPECT_LE(bytes->size(), 30'000u);
  }
  EXPECT_EQ(result.content.at(1), "caption");
  EXPECT_EQ(request.metadata, (base::JsonObject{{std::string(kMediaCompressedKey), 3}}));
}

TEST(MediaCompressFilter, LeavesAloneWhatItMustNotTouch) {
  const auto photo = read_limits_fixture("photo-300x200.png");
  const std::vector<std::uint8_t> noise{0x10, 0x20, 0x30, 0x40, 0x50};
  const base::JsonObject bound{{std::string(policy::kGeometryBoundMediaKey), true}};
  auto bound_tool = tool_return_of(Json{{"data_url", "data:image/png,x"}});
  bound_tool.private_metadata = bound;
  const Messages history = {
      request_of({prompt_of({model::BinaryContent{photo, "image/png"}}, bound), bound_tool,
                  prompt_of({model::BinaryContent{noise, "application/octet-stream"}})}),
      model::ModelResponse::text("seen"),
  };
  EXPECT_EQ(compress(context_with_limits(40'000, 100), history), history);

  // With neither limit the filter does nothing at all, not even to an unreadable data URL.
  const Messages invalid = history_of({prompt_of({model::DataUrl{"data:text/plain,hello", "text/plain"}})});
  EXPECT_EQ(compress(context_with_limits(0, 0), invalid), invalid);
}

TEST(MediaCompressFilter, OnlyTheMessagesHoldingMediaAreWritten) {
  const auto photo = read_limits_fixture("photo-300x200.png");
  const Messages history = plain_request_then(model::BinaryContent{photo, "image/png"});
  const Messages compressed = compress(context_with_limits(40'000, 100), history);
  EXPECT_EQ(compressed.at(0), history.at(0));
  EXPECT_TRUE(shares_parts(history, compressed, 0));
  EXPECT_NE(compressed.at(2), history.at(2));
}

TEST(MediaCompressFilter, ASecondPassChangesNothing) {
  const auto photo = read_limits_fixture("photo-300x200.png");
  const auto animated = read_limits_fixture("animated-40x30.gif");
  const Messages history = {
      request_of({prompt_of({model::BinaryContent{photo, "image/png"},
                             model::DataUrl{data_url_of("image/png", photo), "image/png"},
                             model::BinaryContent{animated, "image/gif"}}),
                  tool_return_of(Json::array({Json{{"data", json_bytes(photo)}, {"media_type", "image/png"}},
                                              Json{{"data_url", data_url_of("image/gif", animated)}}}))}),
  };
  const auto context = context_with_limits(40'000, 0);
  context::AgentContext tight = context_with_limits(200, 0);
  auto once = compress(context, history);
  // Within the first budget, the animated GIF stays; a tighter one removes it.
  const auto& counters = std::get<model::ModelRequest>(once.back()).metadata;
  EXPECT_EQ(counters.at(std::string(kMediaCompressedKey)), 3);
  auto twice = compress(context, once);
  EXPECT_EQ(twice, once);

  auto tight_once = compress(tight, history);
  std::get<model::ModelRequest>(tight_once.back()).metadata.clear();
  auto tight_twice = compress(tight, tight_once);
  EXPECT_EQ(tight_twice, tight_once);
}

TEST(MediaCompressFilter, CountersOfAHistoryEndingInAResponseGoToANewRequest) {
  const Messages history = {history_of({prompt_of({model::DataUrl{"data:x", "image/png"}})}).front(),
                            model::ModelResponse::text("done")};
  const auto out = compress(context_with_limits(1000, 0), history);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at(1), history.at(1));
  const auto& added = std::get<model::ModelRequest>(out.at(2));
  EXPECT_TRUE(added.parts.empty());
  EXPECT_EQ(added.metadata.at(std::string(kMediaCompressionReplacementsKey)), 1);
  EXPECT_EQ(added.metadata.at(std::string(kMediaCompressionFailuresKey)).at(0).at("error"),
            "data URL is missing a comma separator");
}

}  // namespace
}  // namespace quorvantis::filters::compression
