#pragma once
// Lanczos3 resampling, separable: rows first, then columns, each pass rounded to 8 bits. When
// shrinking, the kernel is stretched by the scale factor so every source pixel contributes.

#include <cstdint>

#include "quorvantis/media/image.hpp"

namespace quorvantis::media {

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The largest size with the image's aspect ratio inside the box: the limiting side takes the box's
// length, the other is rounded half up, and neither goes below 1.
ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box_width, std::uint32_t box_height);

// Any channel count; alpha is resampled like a colour, so callers flatten first. Drops the colour map.
Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height);

}  // namespace quorvantis::media
