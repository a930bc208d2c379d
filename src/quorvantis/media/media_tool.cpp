// A command line over the media library for the Python tests, which check its outputs with Pillow:
//   compress IN OUT MAX_INLINE_BASE64_BYTES MAX_IMAGE_DIMENSION   prints the media type and changed flag
//   split IN OUT_PREFIX MAX_STRIP_HEIGHT OVERLAP                   writes OUT_PREFIX0, 1, …; prints their types
//   resize IN OUT WIDTH HEIGHT                                     Lanczos3 to exactly WIDTH × HEIGHT, as PNG

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <string>

#include "quorvantis/media/compression.hpp"
#include "quorvantis/media/lanczos.hpp"

namespace {

using namespace quorvantis::media;

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

int fail(const std::string& message) {
  fmt::print(stderr, "{}\n", message);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return fail("usage: quorvantis_media_tool compress|split|resize IN OUT A B");
  const std::string command = argv[1];
  const Bytes input = read_file(argv[2]);
  const std::string out = argv[3];
  const std::uint64_t a = std::strtoull(argv[4], nullptr, 10);
  const std::uint64_t b = std::strtoull(argv[5], nullptr, 10);
  if (command == "compress") {
    auto result = compression::compress_image_to_model_limit(input, a, b, "");
    if (!result) return fail(result.error());
    write_file(out, result->data);
    fmt::print("{} {}\n", result->media_type, result->changed);
    return 0;
  }
  if (command == "split") {
    auto segments = compression::split_image_data(input, a, b, "");
    if (!segments) return fail(segments.error());
    for (std::size_t i = 0; i < segments->size(); ++i) {
      write_file(fmt::format("{}{}", out, i), (*segments)[i].data);
      fmt::print("{}\n", (*segments)[i].media_type);
    }
    return 0;
  }
  if (command == "resize") {
    auto image = compression::decode_image_for_processing(input, "resizing");
    if (!image) return fail(image.error());
    auto encoded = encode_png(resize_lanczos3(*image, static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)));
    if (!encoded) return fail(encoded.error());
    write_file(out, *encoded);
    return 0;
  }
  return fail(fmt::format("unknown command {}", command));
}
