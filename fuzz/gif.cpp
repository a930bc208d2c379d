// GIF images from the environment or the web: a decoded image holds exactly the pixels its size says.
#include <cstdint>
#include <span>

#include "decoded_image.hpp"
#include "fuzz_target.hpp"
#include "quorvantis/media/codecs.hpp"

using namespace quorvantis;

namespace {

// The budget of one input: a screen of at most this many pixels is decoded, and two frames are
// counted, as many as the engine ever counts. A bigger screen or more frames run the same code over
// more pixels, and at the decoder's own limit one input takes as long as a thousand small ones.
constexpr std::uint64_t kScreenPixels = 1 << 20;
constexpr unsigned kFrames = 2;

// The logical screen's size, from the header's little-endian width and height after the signature.
std::uint64_t screen_pixels(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 10) return 0;
  const std::uint64_t width = bytes[6] | (bytes[7] << 8);
  const std::uint64_t height = bytes[8] | (bytes[9] << 8);
  return width * height;
}

}  // namespace

int fuzz_gif(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (screen_pixels(bytes) <= kScreenPixels) fuzz::check_decoded(media::decode_gif(bytes));
  (void)media::count_gif_frames(bytes, kFrames);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(gif)
