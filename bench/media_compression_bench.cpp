// Bringing images within limits, measured in one run as a multiple of one quality-95 JPEG encode of
// the same pixels: an 8 MP noise PNG compressed to a 100 KB and to a 1 KB budget (the second runs
// every quality of every halving), and a 400 × 20,000 PNG split into 1,000-row strips.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "quorvantis/media/compression.hpp"

namespace {

namespace media = quorvantis::media;
namespace compression = quorvantis::media::compression;

using Clock = std::chrono::steady_clock;

media::Image noise_image(std::uint32_t width, std::uint32_t height) {
  media::Image image = media::blank_image(width, height, 3);
  std::mt19937 random(12345);
  for (auto& byte : image.pixels) byte = static_cast<std::uint8_t>(random());
  return image;
}

double ratio(Clock::duration a, Clock::duration b) {
  return std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

// Times `work` against one quality-95 encode of `pixels` in each iteration.
template <typename Work>
void measure_against_encode(benchmark::State& state, const media::Image& pixels, Work work) {
  Clock::duration work_time{}, encode_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    work();
    const auto t1 = Clock::now();
    auto encoded = media::encode_jpeg(pixels, 95);
    benchmark::DoNotOptimize(encoded);
    encode_time += Clock::now() - t1;
    work_time += t1 - t0;
  }
  state.counters["x_q95_encode"] = ratio(work_time, encode_time);
}

void BM_CompressNoise8MP(benchmark::State& state) {
  const media::Image pixels = noise_image(4000, 2000);
  const media::Bytes png = media::encode_png(pixels).value();
  const auto budget = static_cast<std::uint64_t>(state.range(0));
  std::size_t out_bytes = 0;
  measure_against_encode(state, pixels, [&] {
    auto result = compression::compress_image_data(png, budget, 0, "image/png");
    out_bytes = result.value().data.size();
    benchmark::DoNotOptimize(result);
  });
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
}
BENCHMARK(BM_CompressNoise8MP)->Arg(100 * 1024)->Arg(1024)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SplitTallPng(benchmark::State& state) {
  const media::Image pixels = noise_image(400, 20000);
  const media::Bytes png = media::encode_png(pixels).value();
  std::size_t strips = 0;
  measure_against_encode(state, pixels, [&] {
    auto segments = compression::split_image_data(png, 1000, 100, "image/png");
    strips = segments.value().size();
    benchmark::DoNotOptimize(segments);
  });
  state.counters["strips"] = static_cast<double>(strips);
}
BENCHMARK(BM_SplitTallPng)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
