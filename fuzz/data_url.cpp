// Data URLs in messages and tool results; what parses is sniffed like any other payload.
#include "fuzz_target.hpp"
#include "quorvantis/model/media.hpp"

using namespace quorvantis;

int fuzz_data_url(const std::uint8_t* data, std::size_t size) {
  auto parsed = model::parse_data_url(fuzz::as_text(data, size));
  if (!parsed) return 0;
  const model::MediaKind kind = model::detect_media_kind(parsed->bytes);
  (void)model::detect_image_dimensions(parsed->bytes, kind);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(data_url)
