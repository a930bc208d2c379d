#include "quorvantis/media/codecs.hpp"

namespace quorvantis::media {

std::expected<Image, std::string> decode_image(std::span<const std::uint8_t> bytes, model::MediaKind kind) {
  switch (kind) {
    case model::MediaKind::png:
      return decode_png(bytes);
    case model::MediaKind::jpeg:
      return decode_jpeg(bytes);
    case model::MediaKind::gif:
      return decode_gif(bytes);
    case model::MediaKind::webp:
      return decode_webp(bytes);
    default:
      return std::unexpected(std::string("unsupported image format"));
  }
}

}  // namespace quorvantis::media
