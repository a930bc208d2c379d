#include "quorvantis/model/media.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace quorvantis::model {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes read_fixture(const std::string& name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../../tests/data/media" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// From a literal, embedded NUL bytes included.
template <std::size_t N>
Bytes bytes_of(const char (&text)[N]) {
  return Bytes(text, text + N - 1);
}

struct FixtureCase {
  const char* file;
  MediaKind kind;
  ImageDimensions dimensions;
};

class RealImages : public testing::TestWithParam<FixtureCase> {};

TEST_P(RealImages, KindDimensionsAndSoundness) {
  const FixtureCase& c = GetParam();
  const Bytes bytes = read_fixture(c.file);
  ASSERT_FALSE(bytes.empty());
  const auto verdict = MediaPreflight::inspect(bytes, std::nullopt);
  EXPECT_EQ(verdict.detected_kind, c.kind);
  ASSERT_TRUE(verdict.dimensions.has_value());
  EXPECT_EQ(*verdict.dimensions, c.dimensions);
  EXPECT_FALSE(verdict.corrupt) << verdict.corruption_reason.value_or("");
  EXPECT_TRUE(verdict.allowed_by_policy);
  EXPECT_EQ(verdict.corrected_media_type, std::string(*canonical_media_type(c.kind)));
  EXPECT_EQ(verdict.animated_capable, c.kind == MediaKind::gif || c.kind == MediaKind::webp);
  EXPECT_EQ(verdict.raw_bytes, bytes.size());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealImages,
                         testing::Values(FixtureCase{"photo-37x19.png", MediaKind::png, {37, 19}},
                                         FixtureCase{"flat-1024x1024.png", MediaKind::png, {1024, 1024}},
                                         FixtureCase{"flat-1025x10.png", MediaKind::png, {1025, 10}},
                                         FixtureCase{"baseline-40x23.jpg", MediaKind::jpeg, {40, 23}},
                                         FixtureCase{"progressive-17x31.jpg", MediaKind::jpeg, {17, 31}},
                                         FixtureCase{"wide-300x2.jpg", MediaKind::jpeg, {300, 2}},
                                         FixtureCase{"flat-13x7.gif", MediaKind::gif, {13, 7}},
                                         FixtureCase{"lossy-21x11.webp", MediaKind::webp, {21, 11}},
                                         FixtureCase{"lossless-9x33.webp", MediaKind::webp, {9, 33}},
                                         FixtureCase{"alpha-25x14.webp", MediaKind::webp, {25, 14}}));

TEST(MediaKindDetection, MagicBytes) {
  const struct {
    Bytes bytes;
    MediaKind kind;
  } cases[] = {
      {{}, MediaKind::unknown},
      {{0xFF, 0xD8}, MediaKind::unknown},
      {{0xFF, 0xD8, 0xFF}, MediaKind::jpeg},
      {bytes_of("GIF87a"), MediaKind::gif},
      {bytes_of("GIF89"), MediaKind::unknown},
      {bytes_of("RIFF\x10\0\0\0WEBPVP8 "), MediaKind::webp},
      {bytes_of("RIFF\x10\0\0\0WAVE"), MediaKind::unknown},
      {bytes_of("\0\0\0\x18"
                "ftypisom"),
       MediaKind::mp4},
      {bytes_of("\0\0\0\x18"
                "ftyp"),
       MediaKind::unknown},  // mp4 needs 12 bytes
      {{0x1A, 0x45, 0xDF, 0xA3}, MediaKind::webm},
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, MediaKind::unknown},  // signature cut short
      {bytes_of("%PDF-1.7"), MediaKind::unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_media_kind(c.bytes), c.kind) << testing::PrintToString(c.bytes);
  }
}

TEST(MediaPreflight, EmptyPayload) {
  const auto verdict = MediaPreflight::inspect({}, std::nullopt);
  EXPECT_EQ(verdict.detected_kind, MediaKind::unknown);
  EXPECT_TRUE(verdict.corrupt);
  EXPECT_EQ(verdict.corruption_reason, "media payload is empty");
  EXPECT_FALSE(verdict.corrected_media_type.has_value());
  EXPECT_TRUE(verdict.allowed_by_policy);
  EXPECT_EQ(verdict.base64_bytes, 0u);
}

TEST(MediaPreflight, CorrectsDeclaredType) {
  const Bytes png = read_fixture("photo-37x19.png");
  const struct {
    std::optional<std::string> declared;
    bool corrected;
  } cases[] = {{"image/jpeg", true}, {"image/png", false}, {std::nullopt, false}, {"IMAGE/PNG", true}};
  for (const auto& c : cases) {
    const auto verdict = MediaPreflight::inspect(png, c.declared);
    EXPECT_EQ(verdict.corrected_media_type, "image/png");
    EXPECT_EQ(verdict.media_type_corrected, c.corrected) << c.declared.value_or("none");
    EXPECT_EQ(verdict.declared_media_type, c.declared);
  }
  // An unknown payload keeps the declared type and is never "corrected".
  const auto document = MediaPreflight::inspect(bytes_of("%PDF-1.7 ..."), "application/pdf");
  EXPECT_EQ(document.corrected_media_type, "application/pdf");
  EXPECT_FALSE(document.media_type_corrected);
}

TEST(MediaPreflight, JpegWithoutEndMarkerIsCorruptEvenWithDimensions) {
  Bytes jpeg = read_fixture("baseline-40x23.jpg");
  jpeg.resize(jpeg.size() - 2);
  const auto verdict = MediaPreflight::inspect(jpeg, std::nullopt);
  EXPECT_EQ(verdict.dimensions, (ImageDimensions{40, 23}));
  EXPECT_TRUE(verdict.corrupt);
  EXPECT_EQ(verdict.corruption_reason, "jpeg payload is missing an end marker");

  // Header bytes alone with an end marker: no frame to read.
  const Bytes headless = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xD9};
  const auto no_frame = MediaPreflight::inspect(headless, std::nullopt);
  EXPECT_EQ(no_frame.corruption_reason, "jpeg dimensions could not be parsed");
}

TEST(MediaPreflight, TruncatedImagesAreCorrupt) {
  const struct {
    const char* file;
    std::size_t keep;
    const char* reason;
  } cases[] = {
      {"photo-37x19.png", 30, "png payload is missing an IHDR header"},
      {"flat-13x7.gif", 12, "gif payload is missing a logical screen descriptor"},
      {"lossy-21x11.webp", 20, "webp payload is missing a supported image header"},
  };
  for (const auto& c : cases) {
    Bytes bytes = read_fixture(c.file);
    bytes.resize(c.keep);
    const auto verdict = MediaPreflight::inspect(bytes, std::nullopt);
    EXPECT_TRUE(verdict.corrupt) << c.file;
    EXPECT_EQ(verdict.corruption_reason, c.reason) << c.file;
  }
}

TEST(MediaPreflight, Base64Budget) {
  const struct {
    std::size_t raw;
    std::optional<std::uint64_t> budget;
    std::uint64_t base64;
    std::optional<std::uint64_t> budget_raw;
    bool over;
  } cases[] = {
      {3, 10, 4, 6, false},
      {4, 10, 8, 6, false},
      {7, 10, 12, 6, true},
      {7, 0, 12, std::nullopt, false},  // a zero budget is no budget
      {7, std::nullopt, 12, std::nullopt, false},
  };
  for (const auto& c : cases) {
    MediaPolicy policy;
    policy.max_inline_base64_bytes = c.budget;
    const auto verdict = MediaPreflight::inspect_with_policy(Bytes(c.raw, 'x'), std::nullopt, policy);
    EXPECT_EQ(verdict.base64_bytes, c.base64) << c.raw;
    EXPECT_EQ(verdict.budget_raw_bytes, c.budget_raw) << c.raw;
    EXPECT_EQ(verdict.over_base64_budget, c.over) << c.raw;
  }
}

TEST(MediaPreflight, DimensionLimit) {
  MediaPolicy policy;
  policy.max_image_dimension = 1024;
  auto over = [&](const Bytes& bytes, std::optional<std::string> declared = std::nullopt) {
    return MediaPreflight::inspect_with_policy(bytes, declared, policy).over_dimension_limit;
  };
  EXPECT_FALSE(over(read_fixture("flat-1024x1024.png")));
  EXPECT_TRUE(over(read_fixture("flat-1025x10.png")));
  Bytes broken_gif = read_fixture("flat-13x7.gif");
  broken_gif.resize(8);
  EXPECT_TRUE(over(broken_gif));                                  // dimensions unknown
  EXPECT_TRUE(over(bytes_of("not an image"), "image/x"));         // declared an image
  EXPECT_FALSE(over(bytes_of("not an image"), "application/x"));  // not an image at all
  policy.max_image_dimension = 0;
  EXPECT_FALSE(over(read_fixture("flat-1025x10.png")));
}

TEST(MediaPolicyReason, Table) {
  const Bytes png = read_fixture("photo-37x19.png");
  const Bytes gif = read_fixture("flat-13x7.gif");
  const Bytes webp = read_fixture("lossy-21x11.webp");
  const Bytes mp4 = bytes_of(
      "\0\0\0\x18"
      "ftypisom");
  const Bytes pdf = bytes_of("%PDF-1.7");
  auto policy_with = [](auto change) {
    MediaPolicy policy;
    change(policy);
    return policy;
  };
  const MediaPolicy no_images = policy_with([](MediaPolicy& p) { p.allow_images = false; });
  const MediaPolicy no_gif = policy_with([](MediaPolicy& p) { p.allow_gif = false; });
  const MediaPolicy no_webp = policy_with([](MediaPolicy& p) { p.allow_webp = false; });
  const MediaPolicy no_videos = policy_with([](MediaPolicy& p) { p.allow_videos = false; });
  const MediaPolicy no_documents = policy_with([](MediaPolicy& p) { p.allow_documents = false; });
  const struct {
    const Bytes& bytes;
    std::optional<std::string> declared;
    const MediaPolicy& policy;
    std::optional<std::string> reason;
  } cases[] = {
      {png, std::nullopt, MediaPolicy{}, std::nullopt},
      {png, std::nullopt, no_images, "image media is disabled by policy"},
      {pdf, "image/png", no_images, "image media is disabled by policy"},
      {gif, std::nullopt, no_gif, "gif media is disabled by policy"},
      {gif, std::nullopt, no_images, "image media is disabled by policy"},
      {webp, std::nullopt, no_webp, "webp media is disabled by policy"},
      {png, std::nullopt, no_gif, std::nullopt},
      {mp4, std::nullopt, no_videos, "video media is disabled by policy"},
      {mp4, "application/pdf", no_documents, std::nullopt},
      {png, "video/mp4", no_videos, "video media is disabled by policy"},
      {pdf, "video/x", no_videos, "video media is disabled by policy"},
      {pdf, std::nullopt, no_documents, std::nullopt},
      {pdf, "application/pdf", no_documents, "document media is disabled by policy"},
      {pdf, "image", no_documents, "document media is disabled by policy"},
      {pdf, "image/x", no_documents, std::nullopt},
      {pdf, "application/pdf", MediaPolicy{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto verdict = MediaPreflight::inspect_with_policy(c.bytes, c.declared, c.policy);
    EXPECT_EQ(verdict.policy_reason, c.reason) << c.declared.value_or("none");
    EXPECT_EQ(verdict.allowed_by_policy, !c.reason.has_value());
  }
}

TEST(DataUrl, Parsing) {
  const auto zeros = parse_data_url("data:;base64,AAAA");
  ASSERT_TRUE(zeros.has_value());
  EXPECT_EQ(zeros->media_type, "");
  EXPECT_EQ(zeros->bytes, (Bytes{0, 0, 0}));

  const auto typed = parse_data_url("data:image/png;charset=x;base64,aGk=");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->media_type, "image/png;charset=x");
  EXPECT_EQ(typed->bytes, bytes_of("hi"));

  const struct {
    const char* url;
    const char* error_prefix;
  } failures[] = {
      {"data:image/png;base64", "data URL is missing a comma separator"},
      {"data:image/png,aGk=", "only base64 data URLs are supported"},
      {"DATA:image/png;base64,aGk=", "only base64 data URLs are supported"},
      {"data:image/png;BASE64,aGk=", "only base64 data URLs are supported"},
      {"data:;base6,AAAA", "only base64 data URLs are supported"},
      {"data:;base64,aGk", "invalid base64 data URL payload: "},    // padding required
      {"data:;base64,aGl=", "invalid base64 data URL payload: "},   // not canonical
      {"data:;base64,aG k=", "invalid base64 data URL payload: "},  // no white space
      {"data:;base64,a=Gk", "invalid base64 data URL payload: "},
      {"data:;base64,aGk-", "invalid base64 data URL payload: "},  // not the URL-safe alphabet
  };
  for (const auto& f : failures) {
    const auto parsed = parse_data_url(f.url);
    ASSERT_FALSE(parsed.has_value()) << f.url;
    EXPECT_TRUE(parsed.error().starts_with(f.error_prefix)) << f.url << " -> " << parsed.error();
  }
}

TEST(MediaJson, PreflightGoldenText) {
  const Bytes png = read_fixture("photo-37x19.png");
  MediaPolicy policy;
  policy.max_inline_base64_bytes = 100;
  EXPECT_EQ(base::to_json_text(MediaPreflight::inspect_with_policy(png, "image/jpeg", policy)),
            R"({"detected_kind":"png","declared_media_type":"image/jpeg","corrected_media_type":"image/png",)"
            R"("raw_bytes":222,"base64_bytes":296,"media_type_corrected":true,"animated_capable":false,)"
            R"("dimensions":{"width":37,"height":19},"corrupt":false,"over_base64_budget":true,)"
            R"("over_dimension_limit":false,"budget_raw_bytes":75,"allowed_by_policy":true})");
}

TEST(MediaJson, PolicyReader) {
  const auto policy = base::from_json_text<MediaPolicy>(
      R"({"max_image_dimension":2048,"allow_gif":false,"allow_webp":true,"allow_images":true,)"
      R"("allow_videos":false,"allow_documents":true,"extra":1})");
  ASSERT_TRUE(policy.has_value()) << policy.error().message;
  EXPECT_EQ(policy->max_image_dimension, 2048u);
  EXPECT_FALSE(policy->max_inline_base64_bytes.has_value());
  EXPECT_FALSE(policy->allow_gif);
  EXPECT_FALSE(policy->allow_videos);

  const auto missing = base::from_json_text<MediaPolicy>(
      R"({"allow_gif":true,"allow_webp":true,"allow_images":true,"allow_videos":true})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `allow_documents`");

  const auto repeated = base::from_json_text<MediaPolicy>(
      R"({"allow_gif":true,"allow_gif":true,"allow_webp":true,"allow_images":true,"allow_videos":true,)"
      R"("allow_documents":true})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().message, "duplicate field `allow_gif`");
}

}  // namespace
}  // namespace quorvantis::model
