// GIF images from the environment or the web: a decoded image holds exactly the pixels its size says.
#include <span>

#include "decoded_image.hpp"
#include "fuzz_target.hpp"
#include "quorvantis/media/codecs.hpp"

using namespace quorvantis;

int fuzz_gif(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  fuzz::check_decoded(media::decode_gif(bytes));
  // Two frames, as many as the engine ever counts: a budget of more spends each input on frames
  // that read the same way as the first.
  (void)media::count_gif_frames(bytes, 2);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(gif)
