// Every fuzz target over its seeds (corpus/<name>/) and the minimised inputs of crashes it once
// found (regressions/<name>/), through the same entry function the fuzzer calls. An input that
// crashes ends this binary, which fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.hpp"

namespace quorvantis::fuzz {

namespace {

std::vector<Target>& registry() {
  static std::vector<Target> targets;
  return targets;
}

const std::filesystem::path kFuzzDir = QUORVANTIS_FUZZ_DIR;

std::vector<std::filesystem::path> inputs_in(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(directory)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

bool register_target(std::string_view name, Entry entry) {
  registry().push_back({name, entry});
  return true;
}

std::span<const Target> targets() { return registry(); }

namespace {

TEST(FuzzReplay, EveryTargetReadsItsSeedsAndRegressions) {
  ASSERT_FALSE(targets().empty());
  for (const Target& target : targets()) {
    SCOPED_TRACE(std::string(target.name));
    const auto seeds = inputs_in(kFuzzDir / "corpus" / target.name);
    EXPECT_FALSE(seeds.empty()) << "a target needs seeds in corpus/" << target.name;
    auto all = seeds;
    const auto regressions = inputs_in(kFuzzDir / "regressions" / target.name);
    all.insert(all.end(), regressions.begin(), regressions.end());
    for (const auto& path : all) {
      SCOPED_TRACE(path.string());
      const auto bytes = read_bytes(path);
      EXPECT_EQ(target.entry(bytes.data(), bytes.size()), 0);
    }
  }
}

// A folder whose name matches no target would be skipped without a word.
TEST(FuzzReplay, EveryInputFolderNamesATarget) {
  for (const char* kind : {"corpus", "regressions"}) {
    if (!std::filesystem::is_directory(kFuzzDir / kind)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(kFuzzDir / kind)) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(std::any_of(targets().begin(), targets().end(), [&](const Target& t) { return t.name == name; }))
          << kind << "/" << name;
    }
  }
}

}  // namespace
}  // namespace quorvantis::fuzz
