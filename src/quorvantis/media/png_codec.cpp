#include <png.h>

#include <csetjmp>
#include <cstring>
#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/media/codecs.hpp"

namespace quorvantis::media {

// libpng reports errors by longjmp. Only the two small functions below call setjmp, and they hold
// no C++ objects, so the jump never skips a destructor; everything they need lives in a plain struct.
namespace {

// The widest and tallest image libpng is let read; the allocation check bounds the product.
constexpr png_uint_32 kPngSideLimit = 1'000'000;

struct PngJob {
  const std::uint8_t* input = nullptr;
  std::size_t input_size = 0;
  std::size_t offset = 0;
  char error[256] = {};
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  unsigned channels = 0;
  std::uint8_t* pixels = nullptr;  // width × height × channels, owned by the caller
  // Encoding: where the bytes go, through a C++ callback that catches its own exceptions.
  void* sink = nullptr;
  bool (*append)(void* sink, const std::uint8_t* data, std::size_t size) = nullptr;
};

void png_job_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  std::snprintf(job->error, sizeof job->error, "%s", message);
  png_longjmp(png, 1);
}

void png_job_warning(png_structp, png_const_charp) {}

void png_job_read(png_structp png, png_bytep out, png_size_t size) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (job->input_size - job->offset < size) png_error(png, "unexpected end of png data");
  std::memcpy(out, job->input + job->offset, size);
  job->offset += size;
}

void png_job_write(png_structp png, png_bytep data, png_size_t size) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (!job->append(job->sink, data, size)) png_error(png, "out of memory");
}

void png_job_flush(png_structp) {}

// Reads the header and sets the transforms that give 8-bit RGB or RGBA. Returns false on error.
bool read_png_header_into(png_structp png, png_infop info, PngJob* job) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, job, png_job_read);
  png_set_user_limits(png, kPngSideLimit, kPngSideLimit);
  png_read_info(png, info);
  int depth = 0, colour = 0;
  png_get_IHDR(png, info, &job->width, &job->height, &depth, &colour, nullptr, nullptr, nullptr);
  png_set_expand(png);
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  job->channels = png_get_channels(png, info);
  return true;
}

// Reads all rows into job->pixels, which the caller allocated after checking the size.
bool read_png_rows_into(png_structp png, png_infop info, PngJob* job) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int passes = png_set_interlace_handling(png);
  const std::size_t stride = std::size_t{job->width} * job->channels;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < job->height; ++y) png_read_row(png, job->pixels + y * stride, nullptr);
  }
  png_read_end(png, info);
  return true;
}

bool write_png_rows_from(png_structp png, png_infop info, PngJob* job) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, job, png_job_write, png_job_flush);
  png_set_IHDR(png, info, job->width, job->height, 8, job->channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t{job->width} * job->channels;
  for (png_uint_32 y = 0; y < job->height; ++y) png_write_row(png, job->pixels + y * stride);
  png_write_end(png, info);
  return true;
}

}  // namespace

std::expected<Image, std::string> decode_png(std::span<const std::uint8_t> bytes) {
  PngJob job;
  job.input = bytes.data();
  job.input_size = bytes.size();
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, png_job_error, png_job_warning);
  if (png == nullptr) return std::unexpected(std::string("cannot create png reader"));
  png_infop info = png_create_info_struct(png);
  struct Release {
    png_structp* png;
    png_infop* info;
    ~Release() { png_destroy_read_struct(png, info, nullptr); }
  } release{&png, &info};
  if (info == nullptr) return std::unexpected(std::string("cannot create png reader"));

  if (!read_png_header_into(png, info, &job)) return std::unexpected(std::string(job.error));
  if (auto allowed = check_decode_allocation(job.width, job.height); !allowed) return base::forward_error(allowed);
  Image image = blank_image(job.width, job.height, job.channels);
  job.pixels = image.pixels.data();
  if (!read_png_rows_into(png, info, &job)) return std::unexpected(std::string(job.error));
  return image;
}

std::expected<Bytes, std::string> encode_png(const Image& image) {
  Bytes out;
  PngJob job;
  job.width = image.width;
  job.height = image.height;
  job.channels = image.channels;
  job.pixels = const_cast<std::uint8_t*>(image.pixels.data());  // only read when writing
  job.sink = &out;
  job.append = [](void* sink, const std::uint8_t* data, std::size_t size) noexcept {
    try {
      auto* bytes = static_cast<Bytes*>(sink);
      bytes->insert(bytes->end(), data, data + size);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  };
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, png_job_error, png_job_warning);
  if (png == nullptr) return std::unexpected(std::string("cannot create png writer"));
  png_infop info = png_create_info_struct(png);
  struct Release {
    png_structp* png;
    png_infop* info;
    ~Release() { png_destroy_write_struct(png, info); }
  } release{&png, &info};
  if (info == nullptr) return std::unexpected(std::string("cannot create png writer"));
  if (!write_png_rows_from(png, info, &job)) return std::unexpected(std::string(job.error));
  return out;
}

}  // namespace quorvantis::media
