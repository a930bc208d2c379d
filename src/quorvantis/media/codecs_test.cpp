#include "quorvantis/media/codecs.hpp"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "quorvantis/media/lanczos.hpp"
#include "quorvantis/media/limit_images_testing.hpp"

namespace quorvantis::media {
namespace {

using testing_fixtures::decoded;
using testing_fixtures::read_limits_fixture;

Image gradient_rgba(std::uint32_t width, std::uint32_t height) {
  Image image = blank_image(width, height, 4);
  for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 37 % 251);
  return image;
}

TEST(MediaCodecs, PngAndLosslessRoundTripsKeepEveryPixel) {
  const Image rgba = gradient_rgba(13, 7);
  auto png = encode_png(rgba);
  ASSERT_TRUE(png) << png.error();
  const Image back = decoded(*png);
  EXPECT_EQ(back.channels, 4u);
  EXPECT_EQ(back.pixels, rgba.pixels);

  const Image rgb = to_rgb(rgba);
  auto rgb_png = encode_png(rgb);
  ASSERT_TRUE(rgb_png);
  EXPECT_EQ(decoded(*rgb_png).pixels, rgb.pixels);
}

TEST(MediaCodecs, JpegIsFourTwoZero) {
  auto jpeg = encode_jpeg(to_rgb(gradient_rgba(32, 16)), 95);
  ASSERT_TRUE(jpeg) << jpeg.error();
  tjhandle handle = tjInitDecompress();
  int width = 0, height = 0, subsampling = -1, colourspace = -1;
  ASSERT_EQ(tjDecompressHeader3(handle, jpeg->data(), jpeg->size(), &width, &height, &subsampling, &colourspace), 0);
  tjDestroy(handle);
  EXPECT_EQ(subsampling, TJSAMP_420);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 16);
  EXPECT_FALSE(encode_jpeg(gradient_rgba(2, 2), 95)) << "jpeg takes RGB only";
}

TEST(MediaCodecs, GifKeepsItsColourMapThroughAnEncode) {
  const Bytes gif = read_limits_fixture("rows-40x2500.gif");
  const Image image = decoded(gif);
  ASSERT_TRUE(image.colour_map);
  auto again = encode_gif(image);
  ASSERT_TRUE(again) << again.error();
  const Image back = decoded(*again);
  ASSERT_TRUE(back.colour_map);
  EXPECT_EQ(back.colour_map->rgb.size(), 64u * 3) << "no padding entries past the next power of two";
  EXPECT_EQ(back.pixels, image.pixels);

  Image foreign = image;
  foreign.pixels[0] ^= 1;
  foreign.pixels[1] ^= 1;
  foreign.pixels[2] ^= 1;
  EXPECT_FALSE(encode_gif(foreign)) << "a colour outside the map is not quantized";
}

// A 1×1 screen whose second frame claims 8192×8192: 256 MiB of RGBA, refused before its rows are read.
Bytes gif_with_huge_second_frame() {
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
  const Bytes small_frame = {0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0};
  const Bytes huge_frame = {0x2c, 0, 0, 0, 0, 0x00, 0x20, 0x00, 0x20, 0, 2, 2, 0x44, 0x01, 0};
  gif.insert(gif.end(), small_frame.begin(), small_frame.end());
  gif.insert(gif.end(), huge_frame.begin(), huge_frame.end());
  gif.push_back(0x3b);
  return gif;
}

TEST(MediaCodecs, GifFrameLargerThanTheAllocationLimitFailsBeforeDecoding) {
  const Bytes gif = gif_with_huge_second_frame();
  ASSERT_EQ(model::detect_image_dimensions(gif, model::MediaKind::gif), (model::ImageDimensions{1, 1}));
  auto frames = count_gif_frames(gif, 2);
  ASSERT_FALSE(frames);
  EXPECT_EQ(frames.error(), "image of 8192x8192 pixels exceeds the decoding allocation limit of 67108864 bytes");
  EXPECT_EQ(count_gif_frames(gif, 1), 1u);
}

Bytes from_hex(std::string_view hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// A file cut short where giflib sets no error code of its own still gives a text.
TEST(MediaCodecs, TruncatedGifGivesAnErrorText) {
  const Bytes cut = from_hex("4749463839610d0000002100002c01003bed0f6301003b");
  const auto error_of = [](const auto& result) { return result ? std::string("no error") : result.error(); };
  EXPECT_EQ(error_of(decode_gif(cut)), "gif data is truncated or corrupt");
  EXPECT_EQ(error_of(count_gif_frames(cut, 4)), "gif data is truncated or corrupt");
  EXPECT_EQ(error_of(decode_image(cut, model::MediaKind::gif)), "gif data is truncated or corrupt");
  // Every cut of a two-frame file is a value or an error with a text.
  const Bytes whole = gif_with_huge_second_frame();
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const std::span<const std::uint8_t> prefix(whole.data(), size);
    const auto image = decode_gif(prefix);
    if (!image) {
      EXPECT_FALSE(image.error().empty()) << size;
    }
    const auto frames = count_gif_frames(prefix, 4);
    if (!frames) {
      EXPECT_FALSE(frames.error().empty()) << size;
    }
  }
}

TEST(MediaCodecs, WebpAnimationFlagAndRoundTrip) {
  EXPECT_EQ(webp_declares_animation(read_limits_fixture("animated-40x30.webp")), true);
  const Bytes still = read_limits_fixture("rows-40x2500.webp");
  EXPECT_EQ(webp_declares_animation(still), false);
  const Image image = decoded(still);
  auto encoded = encode_webp(image);
  ASSERT_TRUE(encoded) << encoded.error();
  const Image back = decoded(*encoded);
  EXPECT_EQ(back.width, 40u);
  EXPECT_EQ(back.height, 2500u);
}

TEST(MediaCodecs, DamagedOrForeignBytesAreErrorsNotCrashes) {
  Bytes png = read_limits_fixture("rows-40x1000.png");
  png.resize(png.size() / 2);
  EXPECT_FALSE(decode_png(png));
  Bytes jpeg = read_limits_fixture("rows-40x2500.jpg");
  jpeg.resize(200);
  EXPECT_FALSE(decode_jpeg(jpeg));
  EXPECT_FALSE(decode_image(read_limits_fixture("small-4x4.bmp"), model::MediaKind::unknown));
  EXPECT_FALSE(decode_gif(Bytes{'G', 'I', 'F', '8', '9', 'a'}));
}

TEST(MediaLanczos, BoxFitRoundsHalfUpAndKeepsEverySideAtLeastOne) {
  struct Case {
    std::uint32_t width, height, box;
    ImageSize expected;
  };
  for (const Case& c : {Case{3000, 2000, 1000, {1000, 667}}, Case{2000, 3000, 1000, {667, 1000}},
                        Case{3000, 1000, 1000, {1000, 333}}, Case{1, 5000, 10, {1, 10}}, Case{3, 2, 1, {1, 1}},
                        Case{1, 1, 1, {1, 1}}, Case{400, 400, 7, {7, 7}}}) {
    EXPECT_EQ(fit_within(c.width, c.height, c.box, c.box), c.expected) << c.width << "x" << c.height << " in " << c.box;
  }
}

TEST(MediaLanczos, FlatColourStaysFlatAtAnyScale) {
  Image flat = blank_image(97, 41, 3);
  for (std::size_t i = 0; i < flat.pixels.size(); ++i) flat.pixels[i] = std::array<std::uint8_t, 3>{12, 200, 255}[i % 3];
  for (const ImageSize size : {ImageSize{48, 20}, ImageSize{13, 5}, ImageSize{1, 1}, ImageSize{200, 90}}) {
    const Image out = resize_lanczos3(flat, size.width, size.height);
    ASSERT_EQ(out.pixels.size(), std::size_t{size.width} * size.height * 3);
    for (std::size_t i = 0; i < out.pixels.size(); ++i) {
      ASSERT_EQ(out.pixels[i], flat.pixels[i % 3]) << size.width << "x" << size.height << " at " << i;
    }
  }
}

}  // namespace
}  // namespace quorvantis::media
