#include "quorvantis/media/compression.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/base64.hpp"
#include "quorvantis/media/limit_images_testing.hpp"

namespace quorvantis::media::compression {
namespace {

using testing_fixtures::decoded;
using testing_fixtures::read_limits_fixture;

constexpr std::uint64_t kOwnSize = std::numeric_limits<std::uint64_t>::max();
constexpr std::string_view kPixelRefusal = "image has 8010000 pixels, exceeding the safe processing limit of 8000000 pixels";

TEST(MediaCompression, RawBudgetFromTheBase64Limit) {
  EXPECT_EQ(raw_byte_budget(0), std::nullopt);
  EXPECT_EQ(raw_byte_budget(3), 0u);
  EXPECT_EQ(raw_byte_budget(10), 6u);
  EXPECT_EQ(raw_byte_budget(4000), 3000u);
  auto over_zero = compress_image_to_model_limit(read_limits_fixture("red-1x1.png"), 3, 0, "");
  ASSERT_TRUE(over_zero);
  EXPECT_TRUE(over_zero->changed);
}

TEST(MediaCompression, WithinLimitsIsNeverDecoded) {
  // A valid header over damaged pixel data: only a decode would notice.
  Bytes damaged = read_limits_fixture("noise-64x48.png");
  damaged.resize(200);
  auto result = compress_image_data(damaged, damaged.size(), 64, "");
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(result->changed);
  EXPECT_EQ(result->data, damaged);

  auto decoded_once_over = compress_image_data(damaged, damaged.size() - 1, 64, "");
  ASSERT_FALSE(decoded_once_over);
  EXPECT_TRUE(decoded_once_over.error().starts_with("failed to decode image for compression: "))
      << decoded_once_over.error();
}

struct LimitCase {
  const char* name;
  const char* file;
  std::optional<std::uint64_t> budget;  // kOwnSize: the file's own size
  std::uint64_t max_dimension;
  bool changed;
  std::uint32_t width = 0, height = 0;  // of the result when changed
};

class CompressionLimits : public testing::TestWithParam<LimitCase> {};

TEST_P(CompressionLimits, ResultAndSize) {
  const LimitCase& c = GetParam();
  const Bytes bytes = read_limits_fixture(c.file);
  auto result = compress_image_data(bytes, c.budget == kOwnSize ? bytes.size() : c.budget, c.max_dimension, "image/declared");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->changed, c.changed);
  if (!c.changed) {
    EXPECT_EQ(result->data, bytes) << "unchanged input comes back byte for byte";
    EXPECT_EQ(result->media_type, *model::canonical_media_type(model::detect_media_kind(bytes)));
    return;
  }
  EXPECT_EQ(result->media_type, "image/jpeg");
  const Image out = decoded(result->data);
  EXPECT_EQ(out.width, c.width);
  EXPECT_EQ(out.height, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeTable, CompressionLimits,
    testing::Values(LimitCase{"exact_budget_and_dimension", "noise-64x48.png", kOwnSize, 64, false},
                    LimitCase{"one_byte_over_budget", "noise-64x48.png", 9331, 64, true, 64, 48},
                    LimitCase{"budget_zero", "red-1x1.png", 0, 0, true, 1, 1},
                    LimitCase{"eight_million_pixels_processed", "solid-10000x800.png", std::nullopt, 5000, true, 5000, 400},
                    LimitCase{"eight_million_and_one_row_within_limits", "solid-10000x801.png", std::nullopt, 0, false},
                    LimitCase{"box_fit_without_budget", "photo-300x200.png", std::nullopt, 100, true, 100, 67},
                    LimitCase{"animated_gif_unchanged", "animated-40x30.gif", 1, 10, false},
                    LimitCase{"animated_webp_unchanged", "animated-40x30.webp", 1, 10, false},
                    LimitCase{"one_frame_gif_processed", "still-40x30.gif", std::nullopt, 10, true, 10, 8},
                    LimitCase{"one_by_one_never_halves_below", "red-1x1.png", 1, 0, true, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MediaCompression, RefusedBeforeDecodingWhenProcessingIsNeeded) {
  struct Case {
    const char* file;
    std::uint64_t max_dimension, max_strip_height;
    std::string_view error;
  };
  for (const Case& c : {Case{"solid-10000x801.png", 5000, 100, kPixelRefusal},
                        Case{"small-4x4.bmp", 10, 2, kDimensionsUnvalidated}}) {
    const Bytes bytes = read_limits_fixture(c.file);
    auto compressed = compress_image_to_model_limit(bytes, 0, c.max_dimension, "image/bmp");
    ASSERT_FALSE(compressed) << c.file;
    EXPECT_EQ(compressed.error(), c.error);
    auto split = split_image_data(bytes, c.max_strip_height, 0, "image/bmp");
    ASSERT_FALSE(split) << c.file;
    EXPECT_EQ(split.error(), c.error);
  }
  // No limit at all leaves a BMP alone, with its declared type.
  auto untouched = compress_image_to_model_limit(read_limits_fixture("small-4x4.bmp"), 0, 0, "image/bmp");
  ASSERT_TRUE(untouched);
  EXPECT_EQ(untouched->media_type, "image/bmp");
  EXPECT_FALSE(untouched->changed);
}

TEST(MediaCompression, HalfTransparentBlackFlattensToMidGrey) {
  auto result = compress_image_data(read_limits_fixture("half-alpha-1x1.png"), std::nullopt, 0, "");
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->changed) << "within limits: not decoded";

  Image half = blank_image(1, 1, 4);
  half.pixels[3] = 128;
  EXPECT_EQ(flatten_on_white(half).pixels, (Bytes{127, 127, 127}));
  EXPECT_EQ(flatten_on_white(blank_image(1, 1, 4)).pixels, (Bytes{255, 255, 255}));

  // Through the whole path the JPEG's own rounding may add one.
  result = compress_image_data(read_limits_fixture("half-alpha-1x1.png"), 1, 0, "");
  ASSERT_TRUE(result);
  for (const std::uint8_t channel : decoded(result->data).pixels) EXPECT_NEAR(channel, 127, 1);
}

TEST(MediaCompression, UnreachableBudgetGivesTheSmallestEncodingStillOver) {
  const Bytes noise = read_limits_fixture("noise-64x48.png");
  auto result = compress_image_to_model_limit(noise, 40, 0, "");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->changed);
  EXPECT_GT(result->data.size(), 30u);
  const Image out = decoded(result->data);
  // Five halvings of 64x48 reach 2x1, but every image of one 16x16 block encodes alike at quality
  // 20, and a tie keeps the earlier, larger image.
  EXPECT_LE(out.width, 8u);
  auto smallest_possible = media::encode_jpeg(blank_image(2, 1, 3), 20);
  ASSERT_TRUE(smallest_possible);
  EXPECT_LE(result->data.size(), smallest_possible->size());

  base::Json object = {{"data_url", data_url("image/png", noise)}};
  auto answer = compress_data_url_object(object, 40, 0);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), oversized_after_compression_message(noise.size(), 40, 0));
  EXPECT_EQ(object["data_url"], data_url("image/png", noise)) << "left as it was";
}

TEST(MediaCompression, ImageWithinAndExceedingLimits) {
  const Bytes noise = read_limits_fixture("noise-64x48.png");  // 9332 bytes: budget 9332 from 12444
  const Bytes bmp = read_limits_fixture("small-4x4.bmp");
  struct Case {
    const Bytes* bytes;
    std::uint64_t base64_limit, dimension;
    bool within;
  };
  for (const Case& c : {Case{&noise, 0, 0, true}, Case{&noise, 12444, 64, true}, Case{&noise, 12443, 0, false},
                        Case{&noise, 0, 63, false}, Case{&bmp, 0, 0, true}, Case{&bmp, 0, 4096, false}}) {
    EXPECT_EQ(image_within_model_limits(*c.bytes, c.base64_limit, c.dimension), c.within)
        << c.base64_limit << " " << c.dimension;
    EXPECT_EQ(image_exceeds_model_limits(*c.bytes, c.base64_limit, c.dimension), !c.within);
  }
}

struct StripCase {
  const char* file;
  std::uint64_t max_height, overlap;
  std::vector<std::uint32_t> tops, heights;
};

class Strips : public testing::TestWithParam<StripCase> {};

TEST_P(Strips, RowsOfEachStripEqualTheSourceCrop) {
  const StripCase& c = GetParam();
  const Bytes bytes = read_limits_fixture(c.file);
  const Image source = decoded(bytes);
  auto segments = split_image_data(bytes, c.max_height, c.overlap, "");
  ASSERT_TRUE(segments) << segments.error();
  ASSERT_EQ(segments->size(), c.tops.size());
  for (std::size_t i = 0; i < c.tops.size(); ++i) {
    EXPECT_EQ((*segments)[i].media_type, "image/png");
    const Image strip = decoded((*segments)[i].data);
    EXPECT_EQ(strip.height, c.heights[i]);
    EXPECT_EQ(strip.pixels, crop_rows(source, c.tops[i], c.heights[i]).pixels) << "strip " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(EdgeTable, Strips,
                         testing::Values(StripCase{"rows-40x2500.png", 1000, 100, {0, 900, 1800}, {1000, 1000, 700}},
                                         StripCase{"rows-40x1900.png", 1000, 100, {0, 900}, {1000, 1000}},
                                         StripCase{"rows-40x2500.png", 1000, 0, {0, 1000, 2000}, {1000, 1000, 500}},
                                         StripCase{"rows-40x2500.png", 1000, 500, {0, 500, 1000, 1500}, {1000, 1000, 1000, 1000}}));

TEST(MediaSplitting, ShortImageOrNoStripHeightGivesTheInputBack) {
  const Bytes bytes = read_limits_fixture("rows-40x1000.png");
  for (const std::uint64_t max_height : {0u, 1000u}) {
    auto segments = split_image_data(bytes, max_height, 5000, "image/x-declared");
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 1u);
    EXPECT_EQ((*segments)[0].data, bytes);
    EXPECT_EQ((*segments)[0].media_type, "image/png");
  }
  for (const char* animated : {"animated-40x30.gif", "animated-40x30.webp"}) {
    const Bytes frames = read_limits_fixture(animated);
    auto segments = split_image_data(frames, 10, 0, "");
    ASSERT_TRUE(segments) << animated;
    ASSERT_EQ(segments->size(), 1u);
    EXPECT_EQ((*segments)[0].data, frames);
  }
}

TEST(MediaSplitting, OverlapNotSmallerThanTheStripHeightIsRefused) {
  auto segments = split_image_data(read_limits_fixture("rows-40x3000.png"), 1000, 1000, "");
  ASSERT_FALSE(segments);
  EXPECT_EQ(segments.error(), kSplitOverlapTooLarge);
}

TEST(MediaSplitting, StripsKeepTheFormat) {
  const Bytes jpeg = read_limits_fixture("rows-40x2500.jpg");
  auto jpeg_strips = split_image_data(jpeg, 1000, 100, "");
  ASSERT_TRUE(jpeg_strips) << jpeg_strips.error();
  ASSERT_EQ(jpeg_strips->size(), 3u);
  auto expected = media::encode_jpeg(crop_rows(decoded(jpeg), 900, 1000), 75);
  ASSERT_TRUE(expected);
  EXPECT_EQ((*jpeg_strips)[1].data, *expected) << "jpeg strips are written at quality 75";
  EXPECT_EQ((*jpeg_strips)[1].media_type, "image/jpeg");

  const Bytes gif = read_limits_fixture("rows-40x2500.gif");
  const Image source = decoded(gif);
  auto gif_strips = split_image_data(gif, 1000, 100, "");
  ASSERT_TRUE(gif_strips) << gif_strips.error();
  ASSERT_EQ(gif_strips->size(), 3u);
  const Image last = decoded((*gif_strips)[2].data);
  EXPECT_EQ((*gif_strips)[2].media_type, "image/gif");
  ASSERT_TRUE(last.colour_map);
  EXPECT_EQ(last.colour_map->rgb, source.colour_map->rgb) << "the frame's colour map, not a new palette";
  EXPECT_EQ(last.pixels, crop_rows(source, 1800, 700).pixels);

  auto webp_strips = split_image_data(read_limits_fixture("rows-40x2500.webp"), 1000, 100, "");
  ASSERT_TRUE(webp_strips) << webp_strips.error();
  ASSERT_EQ(webp_strips->size(), 3u);
  EXPECT_EQ((*webp_strips)[0].media_type, "image/webp");
  EXPECT_EQ(decoded((*webp_strips)[2].data).height, 700u);
}

TEST(MediaDataUrl, ObjectsAreLeftEditedOrRefused) {
  const Bytes red = read_limits_fixture("red-1x1.png");
  const Bytes photo = read_limits_fixture("photo-300x200.png");
  const std::string red_as_jpeg_typed = data_url("image/jpeg", red);

  base::Json missing = {{"other", 1}};
  EXPECT_EQ(compress_data_url_object(missing, 4, 1), false);
  EXPECT_EQ(missing, (base::Json{{"other", 1}}));
  base::Json not_text = {{"data_url", 5}};
  EXPECT_EQ(compress_data_url_object(not_text, 4, 1), false);
  base::Json broken = {{"data_url", "data:image/png,abc"}};
  EXPECT_FALSE(compress_data_url_object(broken, 4, 1));
  base::Json text = {{"data_url", data_url("text/plain", Bytes{'h', 'i'})}};
  EXPECT_EQ(compress_data_url_object(text, 4, 1), false);
  EXPECT_FALSE(text.contains("media_type"));

  base::Json within = {{"data_url", red_as_jpeg_typed}};
  EXPECT_EQ(compress_data_url_object(within, 0, 10), false);
  EXPECT_EQ(within, (base::Json{{"data_url", red_as_jpeg_typed}, {"media_type", "image/png"}}));

  base::Json large = {{"data_url", data_url("image/png", photo)}, {"detail", "high"}};
  EXPECT_EQ(compress_data_url_object(large, 0, 100), true);
  EXPECT_EQ(large["media_type"], "image/jpeg");
  EXPECT_EQ(large["detail"], "high");
  auto parsed = model::parse_data_url(large["data_url"].get<std::string>());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->media_type, "image/jpeg");
  EXPECT_EQ(model::detect_image_dimensions(parsed->bytes, model::MediaKind::jpeg), (model::ImageDimensions{100, 67}));
}

TEST(MediaMessages, ReminderTexts) {
  EXPECT_EQ(oversized_after_compression_message(5000, 0, 0),
            "<system-reminder>An image (5000 bytes) was removed because it could not be processed within the "
            "configured model image limits. If you need this image, try resizing or converting it to a smaller "
            "format first, then use the view tool again.</system-reminder>");
  EXPECT_EQ(oversized_after_compression_message(12, 400, 768),
            "<system-reminder>An image (12 bytes) was removed because it could not be processed within the 400 byte "
            "API limit after accounting for base64 encoding and the 768 pixel maximum image dimension. If you need "
            "this image, try resizing or converting it to a smaller format first, then use the view tool again."
            "</system-reminder>");
  EXPECT_EQ(compression_failed_message(),
            "<system-reminder>An image was removed because model-limit processing failed. If the image is needed, "
            "try resizing or converting it to a smaller supported format before viewing.</system-reminder>");
  EXPECT_EQ(data_url("image/png", Bytes{1, 2, 3, 4}), "data:image/png;base64,AQIDBA==");
}

}  // namespace
}  // namespace quorvantis::media::compression
