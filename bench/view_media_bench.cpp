// The memory a local video costs on its way to the model: a 50 MiB file read natively through
// `read_media_file` on the local provider, reported as the growth of peak RSS over the file size
// (the bytes, their base64 text and the data URL part; ideally about 2.33). One run.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/media.hpp"
#include "quorvantis/environment/local_provider.hpp"

namespace {

namespace bundles = quorvantis::bundles;
namespace environment = quorvantis::environment;

constexpr std::uint64_t kVideoBytes = 50ull * 1024 * 1024;

double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double peak_resident_bytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

void BM_NativeVideoPeakRss(benchmark::State& state) {
  quorvantis::base::testing::ScratchDir workspace("view-media-bench");
  {
    // Written in small pieces so that making the file raises no peak of its own.
    std::ofstream out(workspace.path() / "clip.mp4", std::ios::binary);
    const std::string chunk(1024 * 1024, '\x5a');
    for (std::uint64_t written = 0; written < kVideoBytes; written += chunk.size()) out << chunk;
  }
  auto created = environment::LocalEnvironmentProvider::create(workspace.path());
  auto local = std::move(created.value());
  local.max_read_bytes = 2 * kVideoBytes;
  const auto provider = std::make_shared<environment::LocalEnvironmentProvider>(std::move(local));

  quorvantis::tools::ToolContext tool_context;
  tool_context.dependencies.insert(bundles::HostMediaCapabilities{"bench", true, true, true, false, false});
  environment::FileStat stat;
  stat.size = kVideoBytes;
  stat.is_file = true;

  double growth = 0;
  for (auto _ : state) {
    const double before = resident_bytes();
    auto result = quorvantis::async::block_on(
        bundles::read_media_file(tool_context, provider, bundles::ViewMediaArgs{"clip.mp4", std::nullopt}, stat, {}));
    if (!result) state.SkipWithError(result.error().display().c_str());
    growth = peak_resident_bytes() - before;
    benchmark::DoNotOptimize(result);
  }
  state.counters["peak_rss_x_file"] = growth / static_cast<double>(kVideoBytes);
}
BENCHMARK(BM_NativeVideoPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
