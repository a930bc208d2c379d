#include "quorvantis/media/image.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace quorvantis::media {

std::expected<void, std::string> check_decode_allocation(std::uint64_t width, std::uint64_t height) {
  // Each side fits in 32 bits, so the product cannot overflow 64 bits before the factor 4.
  if (width > 0xffffffffull || height > 0xffffffffull || width * height > kDecodeAllocationLimit / 4) {
    return std::unexpected(fmt::format("image of {}x{} pixels exceeds the decoding allocation limit of {} bytes",
                                       width, height, kDecodeAllocationLimit));
  }
  return {};
}

Image blank_image(std::uint32_t width, std::uint32_t height, std::uint32_t channels) {
  Image image{.width = width, .height = height, .channels = channels, .pixels = {}, .colour_map = {}};
  image.pixels.assign(std::size_t{width} * height * channels, 0);
  return image;
}

Image to_rgb(Image image) {
  if (image.channels == 3) return image;
  Image out = blank_image(image.width, image.height, 3);
  const std::size_t count = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < count; ++i) std::copy_n(&image.pixels[i * 4], 3, &out.pixels[i * 3]);
  return out;
}

Image flatten_on_white(Image image) {
  if (image.channels == 3) return image;
  Image out = blank_image(image.width, image.height, 3);
  const std::size_t count = std::size_t{image.width} * image.height;
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned alpha = image.pixels[i * 4 + 3];
    for (std::size_t c = 0; c < 3; ++c) {
      const unsigned value = (image.pixels[i * 4 + c] * alpha + 255 * (255 - alpha) + 127) / 255;
      out.pixels[i * 3 + c] = static_cast<std::uint8_t>(std::min(value, 255u));
    }
  }
  return out;
}

Image crop_rows(const Image& image, std::uint32_t y, std::uint32_t height) {
  Image out{.width = image.width, .height = height, .channels = image.channels, .pixels = {},
            .colour_map = image.colour_map};
  const auto first = image.pixels.begin() + static_cast<std::ptrdiff_t>(std::size_t{y} * image.stride());
  out.pixels.assign(first, first + static_cast<std::ptrdiff_t>(std::size_t{height} * image.stride()));
  return out;
}

}  // namespace quorvantis::media
