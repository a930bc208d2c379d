#include <webp/decode.h>
#include <webp/encode.h>

#include <fmt/format.h>
#include <memory>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/media/codecs.hpp"

namespace quorvantis::media {

namespace {

std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
    default:
      return fmt::format("webp status {}", static_cast<int>(status));
  }
}

std::expected<WebPBitstreamFeatures, std::string> webp_features(std::span<const std::uint8_t> bytes) {
  WebPBitstreamFeatures features;
  if (const VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features); status != VP8_STATUS_OK) {
    return std::unexpected(webp_status_text(status));
  }
  return features;
}

}  // namespace

std::expected<bool, std::string> webp_declares_animation(std::span<const std::uint8_t> bytes) {
  auto features = webp_features(bytes);
  if (!features) return base::forward_error(features);
  return features->has_animation != 0;
}

std::expected<Image, std::string> decode_webp(std::span<const std::uint8_t> bytes) {
  auto features = webp_features(bytes);
  if (!features) return base::forward_error(features);
  if (features->has_animation) return std::unexpected(std::string("animated webp is not decoded"));
  if (auto allowed = check_decode_allocation(features->width, features->height); !allowed) {
    return base::forward_error(allowed);
  }
  const std::uint32_t channels = features->has_alpha ? 4 : 3;
  Image image = blank_image(features->width, features->height, channels);
  const auto decode = channels == 4 ? WebPDecodeRGBAInto : WebPDecodeRGBInto;
  if (decode(bytes.data(), bytes.size(), image.pixels.data(), image.pixels.size(), static_cast<int>(image.stride())) ==
      nullptr) {
    return std::unexpected(std::string("webp decoding failed"));
  }
  return image;
}

std::expected<Bytes, std::string> encode_webp(const Image& image) {
  std::uint8_t* out = nullptr;
  const auto encode = image.channels == 4 ? WebPEncodeRGBA : WebPEncodeRGB;
  const std::size_t size = encode(image.pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height),
                                  static_cast<int>(image.stride()), kWebpDefaultQuality, &out);
  std::unique_ptr<std::uint8_t, decltype(&WebPFree)> owned(out, &WebPFree);
  if (size == 0) return std::unexpected(std::string("webp encoding failed"));
  return Bytes(out, out + size);
}

}  // namespace quorvantis::media
