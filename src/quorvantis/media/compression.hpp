#pragma once
// Brings an inline image within a model's limits: a byte budget derived from the base64 limit and a
// largest side. Cheap checks come first (length, header dimensions, pixel count); an image within
// limits is never decoded. An oversized image is re-encoded as JPEG, scaled and stepped down in
// quality until it fits; a tall one is cut into full-width strips.
//
// Everything here is synchronous and CPU-heavy: async callers run it through `blocking::run`.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/media/codecs.hpp"

namespace quorvantis::media::compression {

// Width × height read from the header beyond this is refused before decoding.
inline constexpr std::uint64_t kSafeProcessingPixels = 8'000'000;

inline constexpr std::string_view kDimensionsUnvalidated =
    "image dimensions could not be validated for model-limit processing";
inline constexpr std::string_view kSplitOverlapTooLarge =
    "image split overlap must be smaller than the maximum strip height";

struct CompressedImage {
  Bytes data;
  std::string media_type;
  bool changed = false;
};

struct ImageSegment {
  Bytes data;
  std::string media_type;
};

// floor(limit / 4) × 3; none when the limit is 0.
std::optional<std::uint64_t> raw_byte_budget(std::uint64_t max_inline_base64_bytes);

std::expected<CompressedImage, std::string> compress_image_data(std::span<const std::uint8_t> bytes,
                                                                std::optional<std::uint64_t> byte_budget,
                                                                std::uint64_t max_image_dimension,
                                                                std::string_view declared_media_type);
std::expected<CompressedImage, std::string> compress_image_to_model_limit(std::span<const std::uint8_t> bytes,
                                                                          std::uint64_t max_inline_base64_bytes,
                                                                          std::uint64_t max_image_dimension,
                                                                          std::string_view declared_media_type);

// Unknown header dimensions under a dimension limit count as exceeding it.
bool image_within_model_limits(std::span<const std::uint8_t> bytes, std::uint64_t max_inline_base64_bytes,
                               std::uint64_t max_image_dimension);
bool image_exceeds_model_limits(std::span<const std::uint8_t> bytes, std::uint64_t max_inline_base64_bytes,
                                std::uint64_t max_image_dimension);

// Strips of at most `max_strip_height` rows (0: no splitting), `overlap` rows shared by neighbours,
// top to bottom, in the image's own format.
std::expected<std::vector<ImageSegment>, std::string> split_image_data(std::span<const std::uint8_t> bytes,
                                                                       std::uint64_t max_strip_height,
                                                                       std::uint64_t overlap,
                                                                       std::string_view declared_media_type);

// Brings the "data_url" of a media object within limits, editing the object in place. True when
// the image was re-encoded.
std::expected<bool, std::string> compress_data_url_object(base::Json& object, std::uint64_t max_inline_base64_bytes,
                                                          std::uint64_t max_image_dimension);

std::string data_url(std::string_view media_type, std::span<const std::uint8_t> bytes);

std::string compression_failed_message();
std::string oversized_after_compression_message(std::uint64_t original_bytes, std::uint64_t max_inline_base64_bytes,
                                                std::uint64_t max_image_dimension);

// The steps the operations above are made of.
std::expected<Image, std::string> decode_image_for_processing(std::span<const std::uint8_t> bytes,
                                                              std::string_view purpose);
std::expected<bool, std::string> image_is_animated(std::span<const std::uint8_t> bytes, model::MediaKind kind);
std::expected<Bytes, std::string> encode_jpeg(const Image& rgb, int quality);

}  // namespace quorvantis::media::compression
