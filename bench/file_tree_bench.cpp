// The local environment-context listing of a tree with about 50k files in its top three levels
// against a bare recursive readdir + lstat to the same depth, timed in the same run: `ratio`, and
// `block_bytes` the size of the rendered listing.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "quorvantis/environment/file_tree.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quorvantis::environment;
using Clock = std::chrono::steady_clock;

const fs::path& tree() {
  static const fs::path root = [] {
    fs::path base = fs::temp_directory_path() / "env-file-tree-bench";
    if (fs::exists(base / ".done")) return base;
    fs::remove_all(base);
    for (int i = 0; i < 50000; ++i) {
      const fs::path dir = base / ("a" + std::to_string(i % 30)) / ("b" + std::to_string(i % 17));
      if (i < 30 * 17) fs::create_directories(dir);
      std::ofstream(dir / ("file" + std::to_string(i) + ".txt")) << "x";
    }
    std::ofstream(base / ".done") << "";
    return base;
  }();
  return root;
}

std::size_t bare_walk(const std::string& dir, int depth) {
  std::size_t count = 0;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    const std::string p = dir + "/" + e->d_name;
    struct stat s {};
    if (::lstat(p.c_str(), &s) != 0) continue;
    ++count;
    if (S_ISDIR(s.st_mode) && depth < 3) count += bare_walk(p, depth + 1);
  }
  ::closedir(d);
  return count;
}

void BM_LocalListing(benchmark::State& state) {
  const fs::path& root = tree();
  double ours = 0, bare = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto listing = file_tree::render_local_file_tree_listing(root, "", {.allowed_paths = {}, .allow_read = true},
                                                             file_tree::kDepthLimit);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(bare_walk(root.string(), 1));
    auto t2 = Clock::now();
    bytes = listing ? listing->size() : 0;
    ours += std::chrono::duration<double>(t1 - t0).count();
    bare += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ratio"] = ours / bare;
  state.counters["block_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LocalListing)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
