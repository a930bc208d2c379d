#include "quorvantis/media/compression.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quorvantis/base/base64.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/media/lanczos.hpp"

namespace quorvantis::media::compression {

namespace {

using model::MediaKind;

constexpr std::array<int, 7> kQualityLadder{95, 85, 75, 60, 45, 30, 20};
constexpr int kHalvingPasses = 5;
constexpr int kLastResortQuality = 20;
constexpr int kUnbudgetedQuality = 95;

constexpr std::string_view kCompressionFailed =
    "<system-reminder>An image was removed because model-limit processing failed. If the image is needed, try "
    "resizing or converting it to a smaller supported format before viewing.</system-reminder>";

// The type the magic bytes say, else what the caller declared.
std::string corrected_media_type(MediaKind kind, std::string_view declared) {
  if (model::is_image_kind(kind)) return std::string(*model::canonical_media_type(kind));
  return std::string(declared);
}

bool within_dimension(const std::optional<model::ImageDimensions>& dimensions, std::uint64_t max_image_dimension) {
  return max_image_dimension == 0 ||
         (dimensions && dimensions->width <= max_image_dimension && dimensions->height <= max_image_dimension);
}

// Known dimensions within the safe pixel count, then the animation check: whether the image is
// animated (and so left as it is), or why it cannot be processed.
std::expected<bool, std::string> checks_before_decoding(std::span<const std::uint8_t> bytes, MediaKind kind,
                                                        const std::optional<model::ImageDimensions>& dimensions) {
  if (!dimensions) return std::unexpected(std::string(kDimensionsUnvalidated));
  const std::uint64_t pixels = std::uint64_t{dimensions->width} * dimensions->height;
  if (pixels > kSafeProcessingPixels) {
    return std::unexpected(fmt::format("image has {} pixels, exceeding the safe processing limit of {} pixels",
                                       pixels, kSafeProcessingPixels));
  }
  return image_is_animated(bytes, kind);
}

Image resize_to_fit(const Image& image, std::uint64_t box_width, std::uint64_t box_height) {
  constexpr std::uint64_t kMaxSide = 0xffffffffull;
  const ImageSize size = fit_within(image.width, image.height, static_cast<std::uint32_t>(std::min(box_width, kMaxSide)),
                                    static_cast<std::uint32_t>(std::min(box_height, kMaxSide)));
  return resize_lanczos3(image, size.width, size.height);
}

CompressedImage jpeg_result(Bytes data) {
  return CompressedImage{.data = std::move(data), .media_type = "image/jpeg", .changed = true};
}

}  // namespace

std::optional<std::uint64_t> raw_byte_budget(std::uint64_t max_inline_base64_bytes) {
  if (max_inline_base64_bytes == 0) return std::nullopt;
  return max_inline_base64_bytes / 4 * 3;
}

std::expected<Image, std::string> decode_image_for_processing(std::span<const std::uint8_t> bytes,
                                                              std::string_view purpose) {
  // The format comes from the bytes, never from the declared type.
  auto image = decode_image(bytes, model::detect_media_kind(bytes));
  if (!image) return std::unexpected(fmt::format("failed to decode image for {}: {}", purpose, image.error()));
  return image;
}

std::expected<bool, std::string> image_is_animated(std::span<const std::uint8_t> bytes, MediaKind kind) {
  if (kind == MediaKind::gif) {
    // Two frames are enough to tell; the second must decode to count.
    auto frames = count_gif_frames(bytes, 2);
    if (!frames) return std::unexpected(fmt::format("failed to inspect gif animation frames: {}", frames.error()));
    return *frames >= 2;
  }
  if (kind == MediaKind::webp) {
    auto animated = webp_declares_animation(bytes);
    if (!animated) return std::unexpected(fmt::format("failed to inspect webp animation metadata: {}", animated.error()));
    return *animated;
  }
  return false;
}

std::expected<Bytes, std::string> encode_jpeg(const Image& rgb, int quality) {
  auto encoded = media::encode_jpeg(rgb, quality);
  if (!encoded) return std::unexpected(fmt::format("failed to encode jpeg: {}", encoded.error()));
  return encoded;
}

std::expected<CompressedImage, std::string> compress_image_data(std::span<const std::uint8_t> bytes,
                                                                std::optional<std::uint64_t> byte_budget,
                                                                std::uint64_t max_image_dimension,
                                                                std::string_view declared_media_type) {
  const MediaKind kind = model::detect_media_kind(bytes);
  std::string media_type = corrected_media_type(kind, declared_media_type);
  const auto dimensions = model::detect_image_dimensions(bytes, kind);
  const bool needs_resize = !within_dimension(dimensions, max_image_dimension);
  const bool over_budget = byte_budget && bytes.size() > *byte_budget;
  auto unchanged = [&] {
    return CompressedImage{.data = Bytes(bytes.begin(), bytes.end()), .media_type = media_type, .changed = false};
  };
  if (!needs_resize && !over_budget) return unchanged();
  auto animated = checks_before_decoding(bytes, kind, dimensions);
  if (!animated) return base::forward_error(animated);
  if (*animated) return unchanged();

  auto decoded = decode_image_for_processing(bytes, "compression");
  if (!decoded) return base::forward_error(decoded);
  // Flattening before the resize gives the same pixels as after it (both are linear) on three
  // channels instead of four, and keeps transparent pixels' hidden colours out of their neighbours.
  Image image = flatten_on_white(std::move(*decoded));
  if (needs_resize) image = resize_to_fit(image, max_image_dimension, max_image_dimension);

  if (!byte_budget) {
    auto encoded = compression::encode_jpeg(image, kUnbudgetedQuality);
    if (!encoded) return base::forward_error(encoded);
    return jpeg_result(std::move(*encoded));
  }
  std::optional<Bytes> smallest;
  for (int pass = 0; pass < kHalvingPasses; ++pass) {
    for (const int quality : kQualityLadder) {
      auto encoded = compression::encode_jpeg(image, quality);
      if (!encoded) return base::forward_error(encoded);
      if (encoded->size() <= *byte_budget) return jpeg_result(std::move(*encoded));
      if (!smallest || encoded->size() < smallest->size()) smallest = std::move(*encoded);
    }
    image = resize_to_fit(image, std::max(image.width / 2, 1u), std::max(image.height / 2, 1u));
  }
  auto last = compression::encode_jpeg(image, kLastResortQuality);
  if (!last) return base::forward_error(last);
  if (last->size() < smallest->size()) smallest = std::move(*last);
  return jpeg_result(std::move(*smallest));
}

std::expected<CompressedImage, std::string> compress_image_to_model_limit(std::span<const std::uint8_t> bytes,
                                                                          std::uint64_t max_inline_base64_bytes,
                                                                          std::uint64_t max_image_dimension,
                                                                          std::string_view declared_media_type) {
  return compress_image_data(bytes, raw_byte_budget(max_inline_base64_bytes), max_image_dimension,
                             declared_media_type);
}

bool image_within_model_limits(std::span<const std::uint8_t> bytes, std::uint64_t max_inline_base64_bytes,
                               std::uint64_t max_image_dimension) {
  const auto budget = raw_byte_budget(max_inline_base64_bytes);
  if (budget && bytes.size() > *budget) return false;
  if (max_image_dimension == 0) return true;
  return within_dimension(model::detect_image_dimensions(bytes, model::detect_media_kind(bytes)), max_image_dimension);
}

bool image_exceeds_model_limits(std::span<const std::uint8_t> bytes, std::uint64_t max_inline_base64_bytes,
                                std::uint64_t max_image_dimension) {
  return !image_within_model_limits(bytes, max_inline_base64_bytes, max_image_dimension);
}

std::expected<std::vector<ImageSegment>, std::string> split_image_data(std::span<const std::uint8_t> bytes,
                                                                       std::uint64_t max_strip_height,
                                                                       std::uint64_t overlap,
                                                                       std::string_view declared_media_type) {
  const MediaKind kind = model::detect_media_kind(bytes);
  std::string media_type = corrected_media_type(kind, declared_media_type);
  const auto dimensions = model::detect_image_dimensions(bytes, kind);
  auto whole = [&] {
    return std::vector<ImageSegment>{ImageSegment{.data = Bytes(bytes.begin(), bytes.end()), .media_type = media_type}};
  };
  if (max_strip_height == 0 || (dimensions && dimensions->height <= max_strip_height)) return whole();
  // With the overlap at least the strip height every row offset would start a full-width strip.
  if (overlap >= max_strip_height) return std::unexpected(std::string(kSplitOverlapTooLarge));
  auto animated = checks_before_decoding(bytes, kind, dimensions);
  if (!animated) return base::forward_error(animated);
  if (*animated) return whole();

  auto decoded = decode_image_for_processing(bytes, "splitting");
  if (!decoded) return base::forward_error(decoded);
  Image image = kind == MediaKind::jpeg ? to_rgb(std::move(*decoded)) : std::move(*decoded);
  auto encode_strip = [&](const Image& strip) -> std::expected<Bytes, std::string> {
    switch (kind) {
      case MediaKind::jpeg: {
        auto encoded = media::encode_jpeg(strip, kJpegDefaultQuality);
        if (!encoded) return std::unexpected(fmt::format("failed to encode jpeg image segment: {}", encoded.error()));
        return encoded;
      }
      case MediaKind::png:
        return encode_png(strip);
      case MediaKind::gif:
        return encode_gif(strip);
      default:
        return encode_webp(strip);
    }
  };

  // Image sides are 32-bit, so every strip's offset and height are too.
  const std::uint64_t image_height = image.height;
  const std::uint64_t step = max_strip_height - overlap;
  std::vector<ImageSegment> segments;
  std::uint64_t y = 0;
  std::uint64_t height = std::min(image_height, max_strip_height);
  for (;;) {
    auto encoded = encode_strip(crop_rows(image, static_cast<std::uint32_t>(y), static_cast<std::uint32_t>(height)));
    if (!encoded) {
      if (kind == MediaKind::jpeg) return base::forward_error(encoded);
      return std::unexpected(fmt::format("failed to encode image segment: {}", encoded.error()));
    }
    segments.push_back(ImageSegment{.data = std::move(*encoded), .media_type = media_type});
    y += step;
    if (y + overlap >= image_height) break;
    height = std::min(image_height - y, max_strip_height);
  }
  return segments;
}

std::expected<bool, std::string> compress_data_url_object(base::Json& object, std::uint64_t max_inline_base64_bytes,
                                                          std::uint64_t max_image_dimension) {
  if (!object.is_object()) return false;
  const auto url = object.find("data_url");
  if (url == object.end() || !url->is_string()) return false;
  auto parsed = model::parse_data_url(url->get_ref<const std::string&>());
  if (!parsed) return base::forward_error(parsed);
  const MediaKind kind = model::detect_media_kind(parsed->bytes);
  if (!parsed->media_type.starts_with("image/") && !model::is_image_kind(kind)) return false;

  const auto budget = raw_byte_budget(max_inline_base64_bytes);
  const bool over_budget = budget && parsed->bytes.size() > *budget;
  if (!over_budget && within_dimension(model::detect_image_dimensions(parsed->bytes, kind), max_image_dimension)) {
    object["media_type"] = corrected_media_type(kind, parsed->media_type);
    return false;
  }
  auto result = compress_image_data(parsed->bytes, budget, max_image_dimension, parsed->media_type);
  if (!result) return base::forward_error(result);
  const bool still_over = (budget && result->data.size() > *budget) ||
                          !within_dimension(model::detect_image_dimensions(
                                                result->data, model::detect_media_kind(result->data)),
                                            max_image_dimension);
  if (still_over) {
    return std::unexpected(
        oversized_after_compression_message(parsed->bytes.size(), max_inline_base64_bytes, max_image_dimension));
  }
  object["data_url"] = data_url(result->media_type, result->data);
  object["media_type"] = result->media_type;
  return result->changed;
}

std::string data_url(std::string_view media_type, std::span<const std::uint8_t> bytes) {
  std::string url = fmt::format("data:{};base64,", media_type);
  base::base64_encode_append(url, bytes);
  return url;
}

std::string compression_failed_message() { return std::string(kCompressionFailed); }

std::string oversized_after_compression_message(std::uint64_t original_bytes, std::uint64_t max_inline_base64_bytes,
                                                std::uint64_t max_image_dimension) {
  std::vector<std::string> limits;
  if (max_inline_base64_bytes != 0) {
    limits.push_back(fmt::format("the {} byte API limit after accounting for base64 encoding", max_inline_base64_bytes));
  }
  if (max_image_dimension != 0) {
    limits.push_back(fmt::format("the {} pixel maximum image dimension", max_image_dimension));
  }
  const std::string joined = limits.empty() ? "the configured model image limits" : fmt::format("{}", fmt::join(limits, " and "));
  return fmt::format(
      "<system-reminder>An image ({} bytes) was removed because it could not be processed within {}. If you need "
      "this image, try resizing or converting it to a smaller format first, then use the view tool again."
      "</system-reminder>",
      original_bytes, joined);
}

}  // namespace quorvantis::media::compression
