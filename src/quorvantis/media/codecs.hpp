#pragma once
// The four image codecs. Each decoder is reached only for the format the magic bytes name, and each
// checks the pixel allocation against kDecodeAllocationLimit before making it. Failures are texts.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "quorvantis/media/image.hpp"
#include "quorvantis/model/media.hpp"

namespace quorvantis::media {

using Bytes = std::vector<std::uint8_t>;

// The encoders' own default qualities, which strips are written with.
inline constexpr int kJpegDefaultQuality = 75;
inline constexpr float kWebpDefaultQuality = 75.0f;

// Decodes the first frame of a png, jpeg, gif or webp image; any other kind is refused.
std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes, model::MediaKind kind);

std::expected<Image, std::string> decode_jpeg(std::span<const std::uint8_t> bytes);
std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes);
// The first frame over the logical screen, with the frame's colour map kept.
std::expected<Image, std::string> decode_gif(std::span<const std::uint8_t> bytes);
std::expected<Image, std::string> decode_webp(std::span<const std::uint8_t> bytes);

// Baseline JPEG with 4:2:0 chroma subsampling, from RGB.
std::expected<Bytes, std::string> encode_jpeg(const Image& rgb, int quality);
std::expected<Bytes, std::string> encode_png(const Image& image);
// Needs the image's colour map: every pixel is written as its index there, nothing is quantized.
std::expected<Bytes, std::string> encode_gif(const Image& image);
std::expected<Bytes, std::string> encode_webp(const Image& image);

// How many frames decode, counting no further than `limit`. A frame that fails to decode is an error.
std::expected<unsigned, std::string> count_gif_frames(std::span<const std::uint8_t> bytes, unsigned limit);
// Whether the container header declares animation.
std::expected<bool, std::string> webp_declares_animation(std::span<const std::uint8_t> bytes);

}  // namespace quorvantis::media
