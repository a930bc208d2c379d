#include <gtest/gtest.h>

#include <thread>

#include "quorvantis/environment/virtual_provider.hpp"
#include "quorvantis/environment/virtual_provider_testing.hpp"

namespace quorvantis::environment {
namespace {

using Error = EnvironmentError;
using Collection = VirtualProviderTesting::Collection;

VirtualEnvironmentProvider sample() {
  return VirtualEnvironmentProvider::create()
      .with_file("./a.txt", "alpha")
      .with_file("docs/x.txt", "x")
      .with_file("h.txt", "h\xC3\xA9llo");
}

TEST(VirtualFiles, ReadsWritesAndKeys) {
  auto p = sample();
  ASSERT_TRUE(p.write_scratch_file_now("bin.dat", "\xC3\x28").has_value());
  ASSERT_TRUE(p.write_scratch_file_now("ok.txt", "fine").has_value());
  EXPECT_EQ(p.read_text_now("a.txt"), "alpha");
  EXPECT_EQ(p.read_text_now("./a.txt"), "alpha");
  EXPECT_EQ(p.read_text_now(".quorvantis/scratch/ok.txt"), "fine");
  EXPECT_EQ(p.read_text_now(".quorvantis/scratch/bin.dat"),
            std::unexpected(Error::provider_failed("invalid utf-8 sequence of 1 bytes from index 0")));
  EXPECT_EQ(p.read_bytes_now(".quorvantis/scratch/bin.dat", 0, std::nullopt), "\xC3\x28");
  EXPECT_EQ(p.read_text_now("docs"), std::unexpected(Error::not_found("docs")));
  EXPECT_EQ(p.stat_now("h.txt"), (FileStat{.size = 6, .is_file = true, .is_dir = false}));
  EXPECT_EQ(p.stat_now("docs/"), (FileStat{.size = 0, .is_file = false, .is_dir = true}));
  EXPECT_EQ(p.stat_now(""), (FileStat{.size = 0, .is_file = false, .is_dir = true}));
  EXPECT_EQ(VirtualEnvironmentProvider::create().stat_now(""), std::unexpected(Error::not_found("")));

  struct Slice {
    std::uint64_t offset;
    std::optional<std::uint64_t> length;
    std::string want;
  };
  const Slice slices[] = {{0, std::nullopt, "alpha"}, {2, 2, "ph"}, {3, 100, "ha"}, {5, 1, ""}, {9, std::nullopt, ""},
                          {1, UINT64_MAX, "lpha"}};
  for (const auto& s : slices) EXPECT_EQ(p.read_bytes_now("a.txt", s.offset, s.length), s.want) << s.offset;

  // ../x and rooted paths are refused by every operation.
  const auto refused = std::unexpected(Error::invalid_request("../x"));
  EXPECT_EQ(p.read_text_now("../x"), refused);
  EXPECT_EQ(p.read_bytes_now("../x", 0, std::nullopt), refused);
  EXPECT_EQ(p.write_text_now("../x", "x"), refused);
  EXPECT_EQ(p.stat_now("../x"), refused);
  EXPECT_EQ(p.create_dir_now("../x", true), refused);
  EXPECT_EQ(p.delete_path_now("../x", true), refused);
  EXPECT_EQ(p.copy_path_now("../x", "y", true), refused);
  EXPECT_EQ(p.move_path_now("a.txt", "../x", true), refused);

  // Writing text over a byte file makes it a text file.
  ASSERT_TRUE(p.write_text_now(".quorvantis/scratch/bin.dat", "now text").has_value());
  EXPECT_EQ(p.read_bytes_now(".quorvantis/scratch/bin.dat", 0, std::nullopt), "now text");
  // ./a.txt and a.txt are one key: deleting either removes it.
  ASSERT_TRUE(p.delete_path_now("./a.txt", false).has_value());
  EXPECT_EQ(p.read_text_now("a.txt"), std::unexpected(Error::not_found("a.txt")));
}

TEST(VirtualFiles, DirectoriesAndDeletes) {
  auto p = sample();
  EXPECT_TRUE(p.create_dir_now("", false).has_value());
  EXPECT_TRUE(p.create_dir_now(".", false).has_value());
  EXPECT_EQ(p.all_dir_keys()->size(), 0u);
  EXPECT_EQ(p.create_dir_now("a.txt", true), std::unexpected(Error::invalid_request("path already exists as a file: a.txt")));
  EXPECT_EQ(p.create_dir_now("n/b", false), std::unexpected(Error::not_found("n")));
  EXPECT_TRUE(p.create_dir_now("docs/b", false).has_value());  // docs is implied by docs/x.txt
  EXPECT_TRUE(p.create_dir_now("m/n", true).has_value());
  EXPECT_EQ(p.all_dir_keys(), (std::vector<std::string>{"docs/b", "m", "m/n"}));
  EXPECT_TRUE(p.create_dir_now("m/n", false).has_value());

  EXPECT_EQ(p.delete_path_now("docs", false), std::unexpected(Error::invalid_request("directory is not empty: docs")));
  EXPECT_TRUE(p.delete_path_now("m/n", false).has_value());
  EXPECT_EQ(p.delete_path_now("./nothing", false), std::unexpected(Error::not_found("./nothing")));
  EXPECT_TRUE(p.delete_path_now("docs", true).has_value());
  EXPECT_EQ(p.path_exists_unchecked("docs"), false);
  EXPECT_EQ(p.path_exists_unchecked("docs/b"), false);
  EXPECT_EQ(p.all_file_keys(), (std::vector<std::string>{"a.txt", "h.txt"}));
}

TEST(VirtualFiles, CopyAndMove) {
  auto p = VirtualEnvironmentProvider::create().with_file("a", "A").with_file("b/old.txt", "old").with_file(
      "src/x.txt", "x");
  ASSERT_TRUE(p.create_dir_now("src/sub", true).has_value());
  ASSERT_TRUE(p.write_scratch_file_now("s.bin", "\xFF").has_value());

  EXPECT_EQ(p.copy_path_now("a", "./a", false), std::unexpected(Error::invalid_request("source and destination must differ")));
  EXPECT_EQ(p.copy_path_now("a", "b", false), std::unexpected(Error::invalid_request("destination already exists: b")));
  ASSERT_TRUE(p.copy_path_now("a", "b", true).has_value());
  EXPECT_EQ(p.read_text_now("b"), "A");
  EXPECT_EQ(p.path_exists_unchecked("b/old.txt"), false);

  // Explicit and implied directories keep their kind.
  ASSERT_TRUE(p.copy_path_now("src", "dst", false).has_value());
  EXPECT_EQ(p.read_text_now("dst/x.txt"), "x");
  EXPECT_EQ(p.all_dir_keys(), (std::vector<std::string>{"dst", "dst/sub", "src", "src/sub"}));
  ASSERT_TRUE(p.create_dir_now("e", false).has_value());
  ASSERT_TRUE(p.create_dir_now("e/in", false).has_value());
  ASSERT_TRUE(p.copy_path_now("e", "f", false).has_value());
  EXPECT_EQ(p.all_dir_keys(), (std::vector<std::string>{"dst", "dst/sub", "e", "e/in", "f", "f/in", "src", "src/sub"}));
  EXPECT_EQ(p.copy_path_now("nothing", "g", false), std::unexpected(Error::not_found("nothing")));

  // A byte file moved stays a byte file.
  ASSERT_TRUE(p.move_path_now(".quorvantis/scratch/s.bin", "moved.bin", false).has_value());
  EXPECT_EQ(p.read_bytes_now("moved.bin", 0, std::nullopt), "\xFF");
  EXPECT_FALSE(p.read_text_now("moved.bin").has_value());
  EXPECT_EQ(p.path_exists_unchecked(".quorvantis/scratch/s.bin"), false);
  EXPECT_EQ(p.export_state_now()->files.count("moved.bin"), 0u);
}

TEST(VirtualFiles, NestedCopyAndMoveChangeNothing) {
  auto p = VirtualEnvironmentProvider::create().with_file("a/b/c/f.txt", "f").with_file("a/g.txt", "g");
  const auto before = p.export_state_now().value();
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  const Case cases[] = {
      {"a/b", "a", "destination must not contain the source"},
      {"a", "a/b/c", "destination must not lie inside the source"},
      {"a", "", "destination must not contain the source"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.copy_path_now(c.from, c.to, true), std::unexpected(Error::invalid_request(c.message))) << c.from;
    EXPECT_EQ(p.move_path_now(c.from, c.to, true), std::unexpected(Error::invalid_request(c.message))) << c.from;
    EXPECT_EQ(p.export_state_now(), before);
  }
}

TEST(VirtualFiles, ScratchAndExport) {
  auto plain = VirtualEnvironmentProvider::create("box");
  EXPECT_EQ(plain.write_scratch_file_now("out.txt", "o"), ".quorvantis/scratch/out.txt");
  auto named = VirtualEnvironmentProvider::create().with_scratch_namespace("run1").value();
  EXPECT_EQ(named.write_scratch_file_now("out.txt", "o"), ".quorvantis/scratch/run1/out.txt");
  EXPECT_EQ(named.read_text_now(".quorvantis/scratch/run1/out.txt"), "o");

  auto p = std::move(plain).with_file("z.txt", "z").with_resource({.id = "r", .uri = "mem://r", .metadata = {}});
  {
    auto running = p.processes->lock().value();
    for (const char* id : {"process_2", "process_10"}) (*running)[id] = ShellProcessSnapshot{.process_id = id};
  }
  EXPECT_EQ(p.export_state_now()->to_json().dump(),
            R"({"payload":{"files":{"z.txt":"z"},"metadata":{"provider_kind":"virtual"},"processes":[)"
            R"({"command":"","process_id":"process_10","status":"running","stderr":"","stdout":""},)"
            R"({"command":"","process_id":"process_2","status":"running","stderr":"","stdout":""}],)"
            R"("provider_id":"box","resources":[{"id":"r","uri":"mem://r"}]},)"
            R"("schema":"quorvantis.environment.state","version":1})");
}

TEST(VirtualFiles, PoisonedCollections) {
  auto p = sample();
  VirtualProviderTesting::poison(p, Collection::text_files);
  const auto poisoned = std::unexpected(Error::provider_failed("poisoned lock: another task failed inside"));
  EXPECT_EQ(p.read_text_now("a.txt"), poisoned);
  EXPECT_EQ(p.write_text_now("n.txt", "n"), poisoned);
  EXPECT_EQ(p.export_state_now(), poisoned);
  // A builder skips its insertion.
  auto q = std::move(p).with_file("late.txt", "l");
  EXPECT_EQ(q.read_bytes_now("late.txt", 0, std::nullopt), poisoned);
  EXPECT_TRUE(q.stat_now("nope").error() == poisoned.error());
}

TEST(VirtualFiles, ConcurrentWritersLoseNothing) {
  auto p = VirtualEnvironmentProvider::create();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = "t" + std::to_string(t) + "/f" + std::to_string(i);
        (void)p.write_text_now(key, key);
        if (i % 2 == 1) (void)p.delete_path_now(key, false);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto keys = p.all_file_keys().value();
  EXPECT_EQ(keys.size(), 8u * 100u);
  for (const auto& key : keys) EXPECT_EQ(p.read_text_now(key), key);
}

}  // namespace
}  // namespace quorvantis::environment
