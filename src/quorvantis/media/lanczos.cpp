#include "quorvantis/media/lanczos.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace quorvantis::media {

namespace {

constexpr double kLanczosSupport = 3.0;

double lanczos3_weight(double x) {
  if (x == 0.0) return 1.0;
  if (x <= -kLanczosSupport || x >= kLanczosSupport) return 0.0;
  const double pi_x = std::numbers::pi * x;
  return kLanczosSupport * std::sin(pi_x) * std::sin(pi_x / kLanczosSupport) / (pi_x * pi_x);
}

// For each output position, the first source index and the normalised weights of the sources it
// reads, laid out flat with a fixed stride.
struct LanczosTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;
  std::size_t stride = 0;
};

LanczosTaps lanczos_taps(std::uint32_t in_size, std::uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double stretch = std::max(scale, 1.0);
  const double support = kLanczosSupport * stretch;
  LanczosTaps taps;
  taps.stride = static_cast<std::size_t>(std::ceil(support)) * 2 + 1;
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(taps.stride * out_size, 0.0f);
  std::vector<double> row(taps.stride);
  for (std::uint32_t i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    const auto first = static_cast<std::int64_t>(std::max(std::floor(center - support + 0.5), 0.0));
    const auto last = std::min(static_cast<std::int64_t>(std::floor(center + support + 0.5)), std::int64_t{in_size});
    const auto count = static_cast<std::size_t>(std::min<std::int64_t>(last - first, taps.stride));
    double total = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
      row[k] = lanczos3_weight((static_cast<double>(first + k) - center + 0.5) / stretch);
      total += row[k];
    }
    for (std::size_t k = 0; k < count; ++k) {
      taps.weights[i * taps.stride + k] = static_cast<float>(total != 0.0 ? row[k] / total : 0.0);
    }
    taps.first[i] = static_cast<std::uint32_t>(first);
    taps.count[i] = static_cast<std::uint32_t>(count);
  }
  return taps;
}

std::uint8_t lanczos_round(float value) {
  return static_cast<std::uint8_t>(std::clamp(std::floor(value + 0.5f), 0.0f, 255.0f));
}

// The channel count is a constant here so the inner loops unroll: this pass does most of the work.
template <std::size_t Channels>
void lanczos_rows_of(const Image& in, const LanczosTaps& taps, Image& out) {
  for (std::uint32_t y = 0; y < in.height; ++y) {
    const std::uint8_t* src = &in.pixels[std::size_t{y} * in.stride()];
    std::uint8_t* dst = &out.pixels[std::size_t{y} * out.stride()];
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::array<float, Channels> sum{};
      const float* w = &taps.weights[x * taps.stride];
      const std::uint8_t* p = src + std::size_t{taps.first[x]} * Channels;
      for (std::uint32_t k = 0; k < taps.count[x]; ++k, p += Channels) {
        for (std::size_t c = 0; c < Channels; ++c) sum[c] += w[k] * p[c];
      }
      for (std::size_t c = 0; c < Channels; ++c) dst[x * Channels + c] = lanczos_round(sum[c]);
    }
  }
}

Image lanczos_rows(const Image& in, std::uint32_t width) {
  const LanczosTaps taps = lanczos_taps(in.width, width);
  Image out = blank_image(width, in.height, in.channels);
  if (in.channels == 4) {
    lanczos_rows_of<4>(in, taps, out);
  } else {
    lanczos_rows_of<3>(in, taps, out);
  }
  return out;
}

Image lanczos_columns(const Image& in, std::uint32_t height) {
  const LanczosTaps taps = lanczos_taps(in.height, height);
  Image out = blank_image(in.width, height, in.channels);
  const std::size_t stride = in.stride();
  std::vector<float> sum(stride);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    const float* w = &taps.weights[y * taps.stride];
    for (std::uint32_t k = 0; k < taps.count[y]; ++k) {
      const std::uint8_t* src = &in.pixels[(std::size_t{taps.first[y]} + k) * stride];
      for (std::size_t i = 0; i < stride; ++i) sum[i] += w[k] * src[i];
    }
    std::uint8_t* dst = &out.pixels[std::size_t{y} * stride];
    for (std::size_t i = 0; i < stride; ++i) dst[i] = lanczos_round(sum[i]);
  }
  return out;
}

}  // namespace

ImageSize fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box_width, std::uint32_t box_height) {
  auto scaled = [](std::uint64_t side, std::uint64_t numerator, std::uint64_t denominator) {
    const std::uint64_t value = (2 * side * numerator + denominator) / (2 * denominator);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, 1, 0xffffffffull));
  };
  if (width == 0 || height == 0) return {std::max(box_width, 1u), std::max(box_height, 1u)};
  // Width limits when box_width / width <= box_height / height.
  if (std::uint64_t{box_width} * height <= std::uint64_t{box_height} * width) {
    return {std::max(box_width, 1u), scaled(height, box_width, width)};
  }
  return {scaled(width, box_height, height), std::max(box_height, 1u)};
}

Image resize_lanczos3(const Image& image, std::uint32_t width, std::uint32_t height) {
  if (width == image.width && height == image.height) {
    Image same = image;
    same.colour_map.reset();
    return same;
  }
  Image out = width == image.width ? image : lanczos_rows(image, width);
  if (height != image.height) out = lanczos_columns(out, height);
  out.colour_map.reset();
  return out;
}

}  // namespace quorvantis::media
