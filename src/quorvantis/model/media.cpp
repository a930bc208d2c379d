#include "quorvantis/model/media.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "quorvantis/base/base64.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::model {
namespace {

constexpr std::string_view kMissingComma = "data URL is missing a comma separator";
constexpr std::string_view kOnlyBase64 = "only base64 data URLs are supported";
constexpr std::string_view kInvalidBase64 = "invalid base64 data URL payload: ";

constexpr std::string_view kImageDisabled = "image media is disabled by policy";
constexpr std::string_view kGifDisabled = "gif media is disabled by policy";
constexpr std::string_view kWebpDisabled = "webp media is disabled by policy";
constexpr std::string_view kVideoDisabled = "video media is disabled by policy";
constexpr std::string_view kDocumentDisabled = "document media is disabled by policy";

constexpr std::string_view kPngCorrupt = "png payload is missing an IHDR header";
constexpr std::string_view kJpegNoEnd = "jpeg payload is missing an end marker";
constexpr std::string_view kJpegNoDimensions = "jpeg dimensions could not be parsed";
constexpr std::string_view kGifCorrupt = "gif payload is missing a logical screen descriptor";
constexpr std::string_view kWebpCorrupt = "webp payload is missing a supported image header";
constexpr std::string_view kEmpty = "media payload is empty";

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

using Bytes = std::span<const std::uint8_t>;

bool has_at(Bytes bytes, std::size_t offset, std::string_view text) {
  if (offset > bytes.size() || bytes.size() - offset < text.size()) return false;
  return std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                    [](char c, std::uint8_t b) { return static_cast<std::uint8_t>(c) == b; });
}

bool has_png_signature(Bytes bytes) {
  return bytes.size() >= kPngSignature.size() &&
         std::equal(kPngSignature.begin(), kPngSignature.end(), bytes.begin());
}

bool has_gif_signature(Bytes bytes) { return has_at(bytes, 0, "GIF87a") || has_at(bytes, 0, "GIF89a"); }

std::uint32_t be32(Bytes b, std::size_t i) {
  return std::uint32_t{b[i]} << 24 | std::uint32_t{b[i + 1]} << 16 | std::uint32_t{b[i + 2]} << 8 | b[i + 3];
}
std::uint32_t be16(Bytes b, std::size_t i) { return std::uint32_t{b[i]} << 8 | b[i + 1]; }
std::uint32_t le16(Bytes b, std::size_t i) { return b[i] | std::uint32_t{b[i + 1]} << 8; }
std::uint32_t le24(Bytes b, std::size_t i) {
  return b[i] | std::uint32_t{b[i + 1]} << 8 | std::uint32_t{b[i + 2]} << 16;
}

bool is_start_of_frame(std::uint8_t marker) {
  switch (marker) {
    case 0xC0:
    case 0xC1:
    case 0xC2:
    case 0xC3:
    case 0xC5:
    case 0xC6:
    case 0xC7:
    case 0xC9:
    case 0xCA:
    case 0xCB:
    case 0xCD:
    case 0xCE:
    case 0xCF:
      return true;
    default:
      return false;
  }
}

std::optional<ImageDimensions> png_dimensions(Bytes b) {
  if (b.size() < 24 || !has_png_signature(b) || !has_at(b, 12, "IHDR")) return std::nullopt;
  return ImageDimensions{be32(b, 16), be32(b, 20)};
}

std::optional<ImageDimensions> jpeg_dimensions(Bytes b) {
  if (b.size() < 12 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 9 < b.size()) {
    while (i < b.size() && b[i] != 0xFF) ++i;
    while (i < b.size() && b[i] == 0xFF) ++i;  // fill bytes
    if (i >= b.size()) break;
    const std::uint8_t marker = b[i++];
    if (marker >= 0xD0 && marker <= 0xD9) continue;  // stand-alone markers carry no length
    if (i + 1 >= b.size()) break;
    const std::size_t length = be16(b, i);
    if (length < 2 || length > b.size() - i) return std::nullopt;
    if (is_start_of_frame(marker) && length >= 7) {
      return ImageDimensions{be16(b, i + 5), be16(b, i + 3)};
    }
    i += length;
  }
  return std::nullopt;
}

std::optional<ImageDimensions> gif_dimensions(Bytes b) {
  if (b.size() < 10 || !has_gif_signature(b)) return std::nullopt;
  return ImageDimensions{le16(b, 6), le16(b, 8)};
}

std::optional<ImageDimensions> webp_dimensions(Bytes b) {
  if (b.size() < 16 || !has_at(b, 0, "RIFF") || !has_at(b, 8, "WEBP") || !has_at(b, 12, "VP8")) {
    return std::nullopt;
  }
  switch (b[15]) {
    case ' ':  // lossy
      if (b.size() < 30 || b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return std::nullopt;
      return ImageDimensions{le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF};
    case 'L':  // lossless
      if (b.size() < 25) return std::nullopt;
      return ImageDimensions{
          1 + (b[21] | std::uint32_t{b[22] & 0x3Fu} << 8),
          1 + (b[22] >> 6 | std::uint32_t{b[23]} << 2 | std::uint32_t{b[24] & 0x0Fu} << 10)};
    case 'X':  // extended
      if (b.size() < 30) return std::nullopt;
      return ImageDimensions{1 + le24(b, 24), 1 + le24(b, 27)};
    default:
      return std::nullopt;
  }
}

bool starts_with(const std::optional<std::string>& text, std::string_view prefix) {
  return text && text->starts_with(prefix);
}

}  // namespace

bool is_image_kind(MediaKind kind) {
  return kind == MediaKind::png || kind == MediaKind::jpeg || kind == MediaKind::gif ||
         kind == MediaKind::webp;
}

bool is_video_kind(MediaKind kind) { return kind == MediaKind::mp4 || kind == MediaKind::webm; }

std::optional<std::string_view> canonical_media_type(MediaKind kind) {
  switch (kind) {
    case MediaKind::png:
      return "image/png";
    case MediaKind::jpeg:
      return "image/jpeg";
    case MediaKind::gif:
      return "image/gif";
    case MediaKind::webp:
      return "image/webp";
    case MediaKind::mp4:
      return "video/mp4";
    case MediaKind::webm:
      return "video/webm";
    case MediaKind::unknown:
      break;
  }
  return std::nullopt;
}

MediaKind detect_media_kind(std::span<const std::uint8_t> bytes) {
  if (has_png_signature(bytes)) return MediaKind::png;
  if (bytes.size() < 3) return MediaKind::unknown;
  if (bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return MediaKind::jpeg;
  if (has_gif_signature(bytes)) return MediaKind::gif;
  if (bytes.size() >= 12) {
    if (has_at(bytes, 0, "RIFF") && has_at(bytes, 8, "WEBP")) return MediaKind::webp;
    if (has_at(bytes, 4, "ftyp")) return MediaKind::mp4;
  }
  if (bytes.size() >= 4 && bytes[0] == 0x1A && bytes[1] == 0x45 && bytes[2] == 0xDF && bytes[3] == 0xA3) {
    return MediaKind::webm;
  }
  return MediaKind::unknown;
}

std::optional<ImageDimensions> detect_image_dimensions(std::span<const std::uint8_t> bytes, MediaKind kind) {
  switch (kind) {
    case MediaKind::png:
      return png_dimensions(bytes);
    case MediaKind::jpeg:
      return jpeg_dimensions(bytes);
    case MediaKind::gif:
      return gif_dimensions(bytes);
    case MediaKind::webp:
      return webp_dimensions(bytes);
    default:
      return std::nullopt;
  }
}

std::expected<ParsedDataUrl, std::string> parse_data_url(std::string_view url) {
  const auto comma = url.find(',');
  if (comma == std::string_view::npos) return std::unexpected(std::string(kMissingComma));
  const std::string_view header = url.substr(0, comma);
  constexpr std::string_view kPrefix = "data:";
  constexpr std::string_view kSuffix = ";base64";
  if (header.size() < kPrefix.size() + kSuffix.size() || !header.starts_with(kPrefix) ||
      !header.ends_with(kSuffix)) {
    return std::unexpected(std::string(kOnlyBase64));
  }
  auto bytes = base::base64_decode(url.substr(comma + 1));
  if (!bytes) return std::unexpected(fmt::format("{}{}", kInvalidBase64, bytes.error()));
  return ParsedDataUrl{
      std::string(header.substr(kPrefix.size(), header.size() - kPrefix.size() - kSuffix.size())),
      std::move(*bytes)};
}

std::optional<std::string> media_policy_reason(MediaKind kind, const std::optional<std::string>& declared,
                                               const MediaPolicy& policy) {
  const bool image = is_image_kind(kind) || starts_with(declared, "image/");
  if (image) {
    if (!policy.allow_images) return std::string(kImageDisabled);
    if (kind == MediaKind::gif && !policy.allow_gif) return std::string(kGifDisabled);
    if (kind == MediaKind::webp && !policy.allow_webp) return std::string(kWebpDisabled);
  }
  if (is_video_kind(kind)) {
    if (!policy.allow_videos) return std::string(kVideoDisabled);
    return std::nullopt;
  }
  if (!declared) return std::nullopt;
  if (starts_with(declared, "video/") && !policy.allow_videos) return std::string(kVideoDisabled);
  if (kind == MediaKind::unknown && !starts_with(declared, "image/") && !starts_with(declared, "video/") &&
      !policy.allow_documents) {
    return std::string(kDocumentDisabled);
  }
  return std::nullopt;
}

MediaPreflight MediaPreflight::inspect(std::span<const std::uint8_t> bytes,
                                       const std::optional<std::string>& declared) {
  return inspect_with_policy(bytes, declared, MediaPolicy{});
}

MediaPreflight MediaPreflight::inspect_with_policy(std::span<const std::uint8_t> bytes,
                                                   const std::optional<std::string>& declared,
                                                   const MediaPolicy& policy) {
  MediaPreflight out;
  out.detected_kind = detect_media_kind(bytes);
  const MediaKind kind = out.detected_kind;
  if (auto canonical = canonical_media_type(kind)) {
    out.corrected_media_type = std::string(*canonical);
    out.media_type_corrected = declared && *declared != *canonical;
  } else {
    out.corrected_media_type = declared;
  }
  out.dimensions = detect_image_dimensions(bytes, kind);

  const std::size_t size = bytes.size();
  auto corrupt_because = [&](std::string_view reason) {
    out.corrupt = true;
    out.corruption_reason = std::string(reason);
  };
  switch (kind) {
    case MediaKind::png:
      if (size < 33 || !has_at(bytes, 12, "IHDR")) corrupt_because(kPngCorrupt);
      break;
    case MediaKind::jpeg:
      if (size < 4 || bytes[size - 2] != 0xFF || bytes[size - 1] != 0xD9) {
        corrupt_because(kJpegNoEnd);
      } else if (!out.dimensions) {
        corrupt_because(kJpegNoDimensions);
      }
      break;
    case MediaKind::gif:
      if (size < 13 || !out.dimensions) corrupt_because(kGifCorrupt);
      break;
    case MediaKind::webp:
      if (size < 16 || !out.dimensions) corrupt_because(kWebpCorrupt);
      break;
    case MediaKind::unknown:
      if (size == 0) corrupt_because(kEmpty);
      break;
    case MediaKind::mp4:
    case MediaKind::webm:
      break;
  }

  out.raw_bytes = size;
  out.base64_bytes = (out.raw_bytes / 3 + (out.raw_bytes % 3 != 0 ? 1 : 0)) * 4;
  if (policy.max_inline_base64_bytes && *policy.max_inline_base64_bytes > 0) {
    const std::uint64_t limit = *policy.max_inline_base64_bytes;
    out.budget_raw_bytes = limit / 4 * 3;
    out.over_base64_budget = out.base64_bytes > limit;
  }

  const bool image = is_image_kind(kind) || starts_with(declared, "image/");
  if (policy.max_image_dimension && *policy.max_image_dimension > 0 && image) {
    const std::uint32_t limit = *policy.max_image_dimension;
    out.over_dimension_limit =
        !out.dimensions || out.dimensions->width > limit || out.dimensions->height > limit;
  }

  out.policy_reason = media_policy_reason(kind, declared, policy);
  out.allowed_by_policy = !out.policy_reason;
  out.animated_capable = kind == MediaKind::gif || kind == MediaKind::webp;
  out.declared_media_type = declared;
  return out;
}

}  // namespace quorvantis::model

QUORVANTIS_DEFINE_RECORD(quorvantis::model::ImageDimensions);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::MediaPolicy);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::MediaPreflight);
