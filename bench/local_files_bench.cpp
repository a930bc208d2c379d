// read_text and write_text of a 4 KiB file through the local provider (resolution, confined open,
// the blocking pool hop, UTF-8 check) against raw open/read/close and open/write/close of the same
// file, timed together in each run: `ratio` = provider time / raw time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/local_provider.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvantis::environment;
using quorvantis::async::block_on;

struct Fixture {
  Fixture() : base(fs::temp_directory_path() / "env-files-bench") {
    fs::create_directories(base);
    provider = std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider::create(base).value().with_policy(
        {.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true}, .shell = {}}));
  }
  ~Fixture() {
    provider.reset();
    fs::remove_all(base);
  }
  fs::path base;
  std::shared_ptr<LocalEnvironmentProvider> provider;
};

void BM_ReadText4K(benchmark::State& state) {
  Fixture f;
  const std::string content(4096, 'x');
  (void)block_on(f.provider->write_text("f.txt", content));
  const fs::path full = f.base / "f.txt";
  double ours = 0;
  double raw = 0;
  char buffer[8192];
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto text = block_on(f.provider->read_text("f.txt"));
    auto t1 = std::chrono::steady_clock::now();
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
    ::close(fd);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(text);
    ours += std::chrono::duration<double>(t1 - t0).count();
    raw += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_ReadText4K);

void BM_WriteText4K(benchmark::State& state) {
  Fixture f;
  const std::string content(4096, 'x');
  const fs::path full = f.base / "g.txt";
  double ours = 0;
  double raw = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto done = block_on(f.provider->write_text("g.txt", content));
    auto t1 = std::chrono::steady_clock::now();
    const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    benchmark::DoNotOptimize(::write(fd, content.data(), content.size()));
    ::close(fd);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(done);
    ours += std::chrono::duration<double>(t1 - t0).count();
    raw += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours / raw;
}
BENCHMARK(BM_WriteText4K);

}  // namespace
