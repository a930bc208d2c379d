// Media sniffing: the kind the magic bytes name, then the dimensions the header declares.
#include <span>

#include "fuzz_target.hpp"
#include "quorvantis/model/media.hpp"

using namespace quorvantis;

int fuzz_media_sniff(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const model::MediaKind kind = model::detect_media_kind(bytes);
  (void)model::detect_image_dimensions(bytes, kind);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(media_sniff)
