#pragma once
// What every image decoder promises of an image it returns, whatever bytes it was given.
#include <expected>
#include <string>

#include "fuzz_target.hpp"
#include "quorvantis/media/image.hpp"

namespace quorvantis::fuzz {

inline void check_decoded(const std::expected<media::Image, std::string>& image) {
  if (!image) return;
  QUORVANTIS_FUZZ_CHECK(image->channels == 3 || image->channels == 4);
  QUORVANTIS_FUZZ_CHECK(image->pixels.size() == image->stride() * image->height);
}

}  // namespace quorvantis::fuzz
