#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <unordered_map>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/media/codecs.hpp"

namespace quorvantis::media {

namespace {

struct GifInput {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
};

int read_gif_input(GifFileType* gif, GifByteType* out, int size) {
  auto* input = static_cast<GifInput*>(gif->UserData);
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(size), input->bytes.size() - input->offset);
  std::memcpy(out, input->bytes.data() + input->offset, count);
  input->offset += count;
  return static_cast<int>(count);
}

// giflib's text for an error code. Some failures (a file cut short inside an extension, for one)
// leave the code unset, and giflib has no text for that.
std::string gif_error_text(int code) {
  const char* text = GifErrorString(code);
  return text != nullptr ? std::string(text) : std::string("gif data is truncated or corrupt");
}

struct GifDecoderCloser {
  void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};

// One frame as palette indices, with the colour map and transparent index that apply to it.
struct GifFrame {
  std::uint32_t left = 0, top = 0, width = 0, height = 0;
  std::vector<std::uint8_t> indices;
  const ColorMapObject* colour_map = nullptr;
  std::optional<std::uint8_t> transparent;
};

// Reads frames in order over in-memory bytes; nothing beyond one frame's indices is kept.
class GifFrameReader {
 public:
  static std::expected<GifFrameReader, std::string> open(std::span<const std::uint8_t> bytes) {
    GifFrameReader reader;
    reader.input_ = std::make_unique<GifInput>(GifInput{bytes});
    int error = 0;
    reader.gif_.reset(DGifOpen(reader.input_.get(), read_gif_input, &error));
    if (!reader.gif_) return std::unexpected(gif_error_text(error));
    return reader;
  }

  const GifFileType& file() const { return *gif_; }

  // The next frame, none at the end of the stream.
  std::expected<std::optional<GifFrame>, std::string> next() {
    std::optional<std::uint8_t> transparent;
    for (;;) {
      GifRecordType type = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_.get(), &type) != GIF_OK) return failure();
      if (type == TERMINATE_RECORD_TYPE) return std::nullopt;
      if (type == EXTENSION_RECORD_TYPE) {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif_.get(), &code, &block) != GIF_OK) return failure();
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr) {
          GraphicsControlBlock control;
          if (DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK) {
            transparent.reset();
            if (control.TransparentColor != NO_TRANSPARENT_COLOR) {
              transparent = static_cast<std::uint8_t>(control.TransparentColor);
            }
          }
        }
        while (block != nullptr) {
          if (DGifGetExtensionNext(gif_.get(), &block) != GIF_OK) return failure();
        }
        continue;
      }
      if (type == IMAGE_DESC_RECORD_TYPE) return read_frame(transparent);
    }
  }

 private:
  std::unexpected<std::string> failure() const { return std::unexpected(gif_error_text(gif_->Error)); }

  std::expected<std::optional<GifFrame>, std::string> read_frame(std::optional<std::uint8_t> transparent) {
    if (DGifGetImageDesc(gif_.get()) != GIF_OK) return failure();
    const GifImageDesc& desc = gif_->Image;
    // A frame may claim more than the screen, so its own size is checked before its rows are read.
    if (auto allowed = check_decode_allocation(desc.Width, desc.Height); !allowed) {
      return base::forward_error(allowed);
    }
    GifFrame frame{.left = static_cast<std::uint32_t>(desc.Left), .top = static_cast<std::uint32_t>(desc.Top),
                   .width = static_cast<std::uint32_t>(desc.Width), .height = static_cast<std::uint32_t>(desc.Height),
                   .indices = {}, .colour_map = desc.ColorMap != nullptr ? desc.ColorMap : gif_->SColorMap,
                   .transparent = transparent};
    frame.indices.resize(std::size_t{frame.width} * frame.height);
    constexpr std::array<std::uint32_t, 4> kInterlaceStart{0, 4, 2, 1};
    constexpr std::array<std::uint32_t, 4> kInterlaceStep{8, 8, 4, 2};
    const std::size_t passes = desc.Interlace ? 4 : 1;
    for (std::size_t pass = 0; pass < passes; ++pass) {
      const std::uint32_t start = desc.Interlace ? kInterlaceStart[pass] : 0;
      const std::uint32_t step = desc.Interlace ? kInterlaceStep[pass] : 1;
      for (std::uint32_t y = start; y < frame.height; y += step) {
        if (DGifGetLine(gif_.get(), frame.indices.data() + std::size_t{y} * frame.width,
                        static_cast<int>(frame.width)) != GIF_OK) {
          return failure();
        }
      }
    }
    return frame;
  }

  std::unique_ptr<GifInput> input_;
  std::unique_ptr<GifFileType, GifDecoderCloser> gif_;
};

ColourMap colour_map_of(const ColorMapObject& map, std::optional<std::uint8_t> transparent) {
  ColourMap out{.rgb = {}, .transparent = transparent};
  out.rgb.reserve(std::size_t(map.ColorCount) * 3);
  for (int i = 0; i < map.ColorCount; ++i) {
    out.rgb.insert(out.rgb.end(), {map.Colors[i].Red, map.Colors[i].Green, map.Colors[i].Blue});
  }
  return out;
}

int write_gif_output(GifFileType* gif, const GifByteType* data, int size) {
  try {
    auto* out = static_cast<Bytes*>(gif->UserData);
    out->insert(out->end(), data, data + size);
    return size;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

struct GifEncoderCloser {
  void operator()(GifFileType* gif) const { EGifCloseFile(gif, nullptr); }
};

}  // namespace

std::expected<unsigned, std::string> count_gif_frames(std::span<const std::uint8_t> bytes, unsigned limit) {
  auto reader = GifFrameReader::open(bytes);
  if (!reader) return base::forward_error(reader);
  unsigned count = 0;
  while (count < limit) {
    auto frame = reader->next();
    if (!frame) return base::forward_error(frame);
    if (!*frame) break;
    ++count;
  }
  return count;
}

std::expected<Image, std::string> decode_gif(std::span<const std::uint8_t> bytes) {
  auto reader = GifFrameReader::open(bytes);
  if (!reader) return base::forward_error(reader);
  const GifFileType& file = reader->file();
  if (auto allowed = check_decode_allocation(file.SWidth, file.SHeight); !allowed) {
    return base::forward_error(allowed);
  }
  auto read = reader->next();
  if (!read) return base::forward_error(read);
  if (!*read) return std::unexpected(std::string("gif has no image"));
  const GifFrame& frame = **read;
  if (frame.colour_map == nullptr) return std::unexpected(std::string("gif frame has no colour map"));

  ColourMap map = colour_map_of(*frame.colour_map, frame.transparent);
  const std::size_t entries = map.rgb.size() / 3;
  // Outside the frame the screen shows its background, or nothing where the frame has transparency.
  const std::uint8_t background = frame.transparent.value_or(
      static_cast<std::uint8_t>(file.SBackGroundColor < static_cast<int>(entries) ? file.SBackGroundColor : 0));
  const std::uint32_t channels = frame.transparent ? 4 : 3;
  Image image = blank_image(file.SWidth, file.SHeight, channels);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      std::uint8_t index = background;
      if (x >= frame.left && y >= frame.top && x - frame.left < frame.width && y - frame.top < frame.height) {
        index = frame.indices[std::size_t{y - frame.top} * frame.width + (x - frame.left)];
      }
      std::uint8_t* pixel = &image.pixels[(std::size_t{y} * image.width + x) * channels];
      if (index < entries) std::copy_n(&map.rgb[std::size_t{index} * 3], 3, pixel);
      if (channels == 4) pixel[3] = frame.transparent == index ? 0 : 255;
    }
  }
  image.colour_map = std::move(map);
  return image;
}

std::expected<Bytes, std::string> encode_gif(const Image& image) {
  if (!image.colour_map) return std::unexpected(std::string("gif needs the image's colour map"));
  const ColourMap& map = *image.colour_map;
  const int entries = static_cast<int>(map.rgb.size() / 3);
  if (entries == 0 || entries > 256) return std::unexpected(std::string("gif colour map must hold 1 to 256 colours"));

  // Opaque pixels take the first entry of their colour that is not the transparent one.
  std::unordered_map<std::uint32_t, std::uint8_t> index_of;
  for (int i = entries - 1; i >= 0; --i) {
    if (map.transparent == i) continue;
    const auto* c = &map.rgb[std::size_t(i) * 3];
    index_of[(std::uint32_t{c[0]} << 16) | (std::uint32_t{c[1]} << 8) | c[2]] = static_cast<std::uint8_t>(i);
  }
  std::vector<std::uint8_t> indices(std::size_t{image.width} * image.height);
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const std::uint8_t* p = &image.pixels[i * image.channels];
    if (image.channels == 4 && p[3] == 0 && map.transparent) {
      indices[i] = *map.transparent;
      continue;
    }
    const auto found = index_of.find((std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]);
    if (found == index_of.end()) return std::unexpected(std::string("pixel colour is not in the gif colour map"));
    indices[i] = found->second;
  }

  // giflib wants a power-of-two map; the padding entries are never used.
  int size = 2;
  while (size < entries) size *= 2;
  std::vector<GifColorType> colours(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
  for (int i = 0; i < entries; ++i) {
    colours[i] = GifColorType{map.rgb[i * 3], map.rgb[i * 3 + 1], map.rgb[i * 3 + 2]};
  }
  std::unique_ptr<ColorMapObject, decltype(&GifFreeMapObject)> colour_map(GifMakeMapObject(size, colours.data()),
                                                                          &GifFreeMapObject);
  if (!colour_map) return std::unexpected(std::string("out of memory"));

  Bytes out;
  int error = 0;
  std::unique_ptr<GifFileType, GifEncoderCloser> gif(EGifOpen(&out, write_gif_output, &error));
  if (!gif) return std::unexpected(gif_error_text(error));
  auto failure = [&] { return std::unexpected(gif_error_text(gif->Error)); };
  EGifSetGifVersion(gif.get(), map.transparent.has_value());
  if (EGifPutScreenDesc(gif.get(), static_cast<int>(image.width), static_cast<int>(image.height), 8, 0,
                        colour_map.get()) != GIF_OK) {
    return failure();
  }
  if (map.transparent) {
    GraphicsControlBlock control{.DisposalMode = DISPOSAL_UNSPECIFIED, .UserInputFlag = false, .DelayTime = 0,
                                 .TransparentColor = *map.transparent};
    GifByteType block[4];
    const std::size_t length = EGifGCBToExtension(&control, block);
    if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), block) != GIF_OK) {
      return failure();
    }
  }
  if (EGifPutImageDesc(gif.get(), 0, 0, static_cast<int>(image.width), static_cast<int>(image.height), false,
                       nullptr) != GIF_OK) {
    return failure();
  }
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (EGifPutLine(gif.get(), indices.data() + std::size_t{y} * image.width, static_cast<int>(image.width)) !=
        GIF_OK) {
      return failure();
    }
  }
  int close_error = 0;
  if (EGifCloseFile(gif.release(), &close_error) != GIF_OK) return std::unexpected(gif_error_text(close_error));
  return out;
}

}  // namespace quorvantis::media
