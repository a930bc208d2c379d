#pragma once
// The decoded pixels the codecs hand around: 8-bit RGB or RGBA rows, tightly packed. An image decoded
// from a GIF keeps its frame's colour map, so strips of it are written with the same colours.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorvantis::media {

// One decode may allocate at most this many bytes of RGBA pixels, whatever the header claims.
inline constexpr std::uint64_t kDecodeAllocationLimit = 64ull * 1024 * 1024;

struct ColourMap {
  std::vector<std::uint8_t> rgb;  // three bytes per entry
  std::optional<std::uint8_t> transparent;
};

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;  // 3 (RGB) or 4 (RGBA)
  std::vector<std::uint8_t> pixels;
  std::optional<ColourMap> colour_map;

  std::size_t stride() const { return std::size_t{width} * channels; }
};

// Refuses a width × height whose RGBA pixels would pass the decode allocation limit; the decoders
// call it before allocating anything of that size.
std::expected<void, std::string> check_decode_allocation(std::uint64_t width, std::uint64_t height);

// An empty image of this size; the caller has checked the size.
Image blank_image(std::uint32_t width, std::uint32_t height, std::uint32_t channels);

// Drops the alpha channel as it is.
Image to_rgb(Image image);
// Composes RGBA onto opaque white with rounded integer arithmetic and returns RGB.
Image flatten_on_white(Image image);
// Full-width rows [y, y + height), keeping the colour map.
Image crop_rows(const Image& image, std::uint32_t y, std::uint32_t height);

}  // namespace quorvantis::media
