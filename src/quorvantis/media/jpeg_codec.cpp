#include <turbojpeg.h>

#include <fmt/format.h>
#include <memory>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/media/codecs.hpp"

namespace quorvantis::media {

namespace {

struct TurboJpegCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TurboJpegHandle = std::unique_ptr<void, TurboJpegCloser>;

std::string turbojpeg_error(void* handle) { return tjGetErrorStr2(handle); }

}  // namespace

std::expected<Image, std::string> decode_jpeg(std::span<const std::uint8_t> bytes) {
  TurboJpegHandle handle(tjInitDecompress());
  if (!handle) return std::unexpected(turbojpeg_error(nullptr));
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle.get(), bytes.data(), bytes.size(), &width, &height, &subsampling, &colourspace) != 0) {
    return std::unexpected(turbojpeg_error(handle.get()));
  }
  if (auto allowed = check_decode_allocation(width, height); !allowed) return base::forward_error(allowed);
  Image image = blank_image(width, height, 3);
  if (tjDecompress2(handle.get(), bytes.data(), bytes.size(), image.pixels.data(), width, 0, height, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(handle.get()) == TJERR_FATAL) {
    return std::unexpected(turbojpeg_error(handle.get()));
  }
  return image;
}

std::expected<Bytes, std::string> encode_jpeg(const Image& rgb, int quality) {
  TurboJpegHandle handle(tjInitCompress());
  if (!handle) return std::unexpected(turbojpeg_error(nullptr));
  if (rgb.channels != 3) return std::unexpected(std::string("jpeg needs 8-bit RGB pixels"));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int failed = tjCompress2(handle.get(), rgb.pixels.data(), static_cast<int>(rgb.width), 0,
                                 static_cast<int>(rgb.height), TJPF_RGB, &out, &size, TJSAMP_420, quality, 0);
  std::unique_ptr<unsigned char, decltype(&tjFree)> owned(out, &tjFree);
  if (failed != 0) return std::unexpected(turbojpeg_error(handle.get()));
  return Bytes(out, out + size);
}

}  // namespace quorvantis::media
