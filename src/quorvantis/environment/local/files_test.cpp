#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {
namespace {

namespace fs = std::filesystem;
using Error = EnvironmentError;
using async::block_on;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every entry below `dir` (links as their target text) with its bytes, for before/after checks.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = slurp(it->path());
    }
  }
  return out;
}

class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "env-files-XXXXXX").native();
    base_ = path::normalize_local_config_path(::mkdtemp(name.data()));
    fs::create_directories(w());
    provider_ = std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider::create(w()).value().with_policy(
        {.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true}, .shell = {}}));
  }
  void TearDown() override {
    provider_.reset();
    fs::remove_all(base_);
  }
  fs::path w() const { return base_ / "w"; }
  LocalEnvironmentProvider& p() { return *provider_; }
  void put(const std::string& rel, const std::string& bytes) {
    fs::create_directories((w() / rel).parent_path());
    std::ofstream(w() / rel, std::ios::binary) << bytes;
  }

  fs::path base_;
  std::shared_ptr<LocalEnvironmentProvider> provider_;
};

TEST_F(LocalFiles, ReadLimitsAndUtf8) {
  const std::uint64_t limit = LocalEnvironmentProvider::kDefaultMaxReadBytes;
  put("exact", std::string(limit, 'a'));
  put("over", std::string(limit + 1, 'a'));
  put("bad", "\xC3\x28");
  put("cut", "ok\xE2\x82");
  put("ten", "0123456789");
  EXPECT_EQ(block_on(p().read_text("exact")).value().size(), limit);
  EXPECT_EQ(block_on(p().read_text("over")),
            std::unexpected(Error::invalid_request(
                "file read exceeds configured 8388608 byte limit; request a bounded byte range")));
  EXPECT_EQ(block_on(p().read_text("bad")),
            std::unexpected(Error::provider_failed("invalid utf-8 sequence of 1 bytes from index 0")));
  EXPECT_EQ(block_on(p().read_text("cut")),
            std::unexpected(Error::provider_failed("incomplete utf-8 byte sequence from index 2")));
  EXPECT_EQ(block_on(p().read_bytes("bad", 0, std::nullopt)), "\xC3\x28");

  struct Case {
    const char* file;
    std::uint64_t offset;
    std::optional<std::uint64_t> length;
    EnvironmentResult<std::string> want;
  };
  const Case cases[] = {
      {"ten", 7, 10, "789"},
      {"ten", 2, 3, "234"},
      {"ten", 0, std::nullopt, "0123456789"},
      {"ten", 10, std::nullopt, ""},
      {"ten", 50, 4, ""},
      {"ten", 0, limit + 1,
       std::unexpected(Error::invalid_request("requested file read exceeds configured 8388608 byte limit"))},
      {"over", 0, std::nullopt,
       std::unexpected(Error::invalid_request("file read exceeds configured 8388608 byte limit; request a bounded range"))},
      {"over", 1, std::nullopt, std::string(limit, 'a')},
      {"missing", 0, 1, std::unexpected(Error::not_found((w() / "missing").string()))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(block_on(p().read_bytes(c.file, c.offset, c.length)), c.want) << c.file << " @" << c.offset;
  }
}

TEST_F(LocalFiles, ReadsRefuseWhatIsNotARegularFile) {
  fs::create_directories(w() / "dir");
  ASSERT_EQ(::mkfifo((w() / "fifo").c_str(), 0600), 0);
  auto dir = block_on(p().read_text("dir"));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), Error::provider_failed("Is a directory (os error 21)"));
  // A FIFO with no writer would block forever; it fails at once instead.
  const std::string shown = (w() / "fifo").string();
  EXPECT_EQ(block_on(p().read_text("fifo")), std::unexpected(Error::provider_failed("not a regular file: " + shown)));
  EXPECT_EQ(block_on(p().read_bytes("fifo", 0, 4)), std::unexpected(Error::provider_failed("not a regular file: " + shown)));
  EXPECT_EQ(block_on(p().copy_path("fifo", "copy", false)),
            std::unexpected(Error::provider_failed("not a regular file: " + shown)));
}

TEST_F(LocalFiles, WritesAndDirectories) {
  ASSERT_TRUE(block_on(p().write_text("a/b/c.txt", "hello")).has_value());
  EXPECT_EQ(slurp(w() / "a/b/c.txt"), "hello");
  ASSERT_TRUE(block_on(p().write_text("a/b/c.txt", "x")).has_value());
  EXPECT_EQ(slurp(w() / "a/b/c.txt"), "x");

  for (bool parents : {false, true}) {
    EXPECT_TRUE(block_on(p().create_dir("", parents)).has_value());
    EXPECT_TRUE(block_on(p().create_dir(w().string(), parents)).has_value());
  }
  EXPECT_FALSE(block_on(p().create_dir("a", false)).has_value());
  EXPECT_TRUE(block_on(p().create_dir("a", true)).has_value());
  EXPECT_EQ(block_on(p().create_dir("x/y", false)), std::unexpected(Error::not_found((w() / "x/y").string())));
  EXPECT_TRUE(block_on(p().create_dir("x/y", true)).has_value());
  EXPECT_TRUE(fs::is_directory(w() / "x/y"));
  EXPECT_FALSE(block_on(p().create_dir("a/b/c.txt", true)).has_value());

  auto stat = block_on(p().stat("a")).value();
  EXPECT_TRUE(stat.is_dir);
  EXPECT_FALSE(stat.is_file);
  EXPECT_EQ(stat.size, 0u);
  EXPECT_TRUE(stat.modified_unix_seconds.has_value());
  auto file = block_on(p().stat("a/b/c.txt")).value();
  EXPECT_TRUE(file.is_file);
  EXPECT_EQ(file.size, 1u);

  // The write switch off: refused, nothing created.
  auto closed = std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider(p()).with_policy({}));
  EXPECT_EQ(block_on(closed->write_text("new/f.txt", "x")), std::unexpected(Error::access_denied("new/f.txt")));
  EXPECT_FALSE(fs::exists(w() / "new"));
}

// A name inside the root hard-linked to a file outside it: a write replaces the name and leaves the
// outside file as it was; a scratch write the same.
TEST_F(LocalFiles, WriteThroughAHardLinkLeavesTheOtherNameAlone) {
  std::ofstream(base_ / "outside.txt", std::ios::binary) << "outside";
  ::chmod((base_ / "outside.txt").c_str(), 0640);
  fs::create_hard_link(base_ / "outside.txt", w() / "hard.txt");

  ASSERT_TRUE(block_on(p().write_text("hard.txt", "new")).has_value());
  EXPECT_EQ(slurp(w() / "hard.txt"), "new");
  EXPECT_EQ(slurp(base_ / "outside.txt"), "outside");
  EXPECT_EQ(fs::hard_link_count(w() / "hard.txt"), 1u);
  EXPECT_EQ(fs::status(w() / "hard.txt").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Nothing is left beside it, and a file with one link is still written in place.
  for (const auto& [name, bytes] : tree_of(w())) EXPECT_FALSE(name.starts_with(".hard.txt")) << name;
  struct stat before {}, after {};
  ::stat((w() / "hard.txt").c_str(), &before);
  ASSERT_TRUE(block_on(p().write_text("hard.txt", "again")).has_value());
  ::stat((w() / "hard.txt").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  const fs::path scratch = p().shell_scratch_dir_path().value();
  std::ofstream(base_ / "outside2.txt", std::ios::binary) << "outside";
  fs::create_hard_link(base_ / "outside2.txt", scratch / "notes.txt");
  ASSERT_TRUE(block_on(p().write_scratch_file("notes.txt", "scratch")).has_value());
  EXPECT_EQ(slurp(scratch / "notes.txt"), "scratch");
  EXPECT_EQ(slurp(base_ / "outside2.txt"), "outside");
}

TEST_F(LocalFiles, DeleteCases) {
  put("d/e/f.txt", "f");
  put("keep.txt", "k");
  fs::create_directories(w() / "empty");
  fs::create_symlink(w() / "keep.txt", w() / "link");
  // The workspace root and the scratch directory: their parents lie outside the roots, so the
  // entry resolver refuses them; an allowed root nested in another gets the root refusal.
  const std::string scratch = p().scratch_dir_path().string();
  EXPECT_EQ(block_on(p().delete_path(w().string(), true)), std::unexpected(Error::access_denied(w().string())));
  EXPECT_EQ(block_on(p().delete_path(scratch, true)), std::unexpected(Error::access_denied(scratch)));
  fs::create_directories(w() / "docs");
  p().rebuild_allowed_paths_with_managed_roots({w() / "docs"});
  EXPECT_EQ(block_on(p().delete_path("docs", true)),
            std::unexpected(Error::invalid_request("refusing to delete an allowed environment root")));
  EXPECT_TRUE(fs::exists(w() / "docs"));
  EXPECT_TRUE(fs::exists(scratch));
  auto not_empty = block_on(p().delete_path("d", false));
  ASSERT_FALSE(not_empty.has_value());
  EXPECT_EQ(not_empty.error().kind(), Error::Kind::provider_failed);
  EXPECT_TRUE(block_on(p().delete_path("empty", false)).has_value());
  EXPECT_TRUE(block_on(p().delete_path("link", false)).has_value());
  EXPECT_EQ(slurp(w() / "keep.txt"), "k");
  EXPECT_TRUE(block_on(p().delete_path("d", true)).has_value());
  EXPECT_FALSE(fs::exists(w() / "d"));
  EXPECT_EQ(block_on(p().delete_path("gone", false)), std::unexpected(Error::not_found((w() / "gone").string())));
}

TEST_F(LocalFiles, CopyAndMove) {
  put("src/a.txt", "A");
  put("src/sub/b.txt", "B");
  fs::permissions(w() / "src/a.txt", fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  fs::create_symlink(base_ / "outside", w() / "src/link");
  put("dst/old.txt", "old");

  // A directory copy skips the link and keeps permission bits.
  ASSERT_TRUE(block_on(p().copy_path("src", "copy", false)).has_value());
  EXPECT_EQ(tree_of(w() / "copy"), (std::map<std::string, std::string>{
                                       {"a.txt", "A"}, {"sub/", ""}, {"sub/b.txt", "B"}}));
  EXPECT_EQ(fs::status(w() / "copy/a.txt").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  const std::string dst = (w() / "dst").string();
  EXPECT_EQ(block_on(p().copy_path("src", "dst", false)),
            std::unexpected(Error::invalid_request("destination already exists: " + dst)));
  EXPECT_EQ(block_on(p().move_path("src", "dst", false)),
            std::unexpected(Error::invalid_request("destination already exists: " + dst)));
  EXPECT_EQ(slurp(w() / "dst/old.txt"), "old");
  // With overwrite the old directory goes whole.
  ASSERT_TRUE(block_on(p().copy_path("src", "dst", true)).has_value());
  EXPECT_FALSE(fs::exists(w() / "dst/old.txt"));
  EXPECT_EQ(slurp(w() / "dst/sub/b.txt"), "B");

  // A missing source leaves the destination.
  EXPECT_EQ(block_on(p().move_path("nope", "dst", true)), std::unexpected(Error::not_found((w() / "nope").string())));
  EXPECT_TRUE(fs::exists(w() / "dst/sub/b.txt"));

  ASSERT_TRUE(block_on(p().copy_path("src/a.txt", "one/two/a.txt", false)).has_value());
  EXPECT_EQ(slurp(w() / "one/two/a.txt"), "A");
  ASSERT_TRUE(block_on(p().move_path("one/two/a.txt", "moved.txt", false)).has_value());
  EXPECT_FALSE(fs::exists(w() / "one/two/a.txt"));
  EXPECT_EQ(slurp(w() / "moved.txt"), "A");

  struct Refusal {
    bool move;
    const char* from;
    const char* to;
    const char* message;
  };
  const Refusal refusals[] = {
      {true, "moved.txt", "./moved.txt", "source and destination must differ"},
      {false, "src", "src/", "source and destination must differ"},
      {false, "", "x", "refusing to copy an allowed environment root"},
      {false, "src", "", "destination must not be an allowed environment root"},
      {true, "src/a.txt", "", "destination must not be an allowed environment root"},
  };
  for (const auto& r : refusals) {
    auto got = block_on(r.move ? p().move_path(r.from, r.to, true) : p().copy_path(r.from, r.to, true));
    EXPECT_EQ(got, std::unexpected(Error::invalid_request(r.message))) << r.from << " -> " << r.to;
  }
}

TEST_F(LocalFiles, NestedCopyAndMoveChangeNothing) {
  put("a/b/c/f.txt", "f");
  put("a/g.txt", "g");
  const auto before = tree_of(w());
  struct Case {
    const char* from;
    const char* to;
    const char* message;
  };
  const Case cases[] = {
      {"a/b", "a", "destination must not contain the source"},
      {"a", "a/b/c", "destination must not lie inside the source"},
      {"a", "a/new", "destination must not lie inside the source"},
  };
  for (const auto& c : cases) {
    for (bool move : {false, true}) {
      auto got = block_on(move ? p().move_path(c.from, c.to, true) : p().copy_path(c.from, c.to, true));
      EXPECT_EQ(got, std::unexpected(Error::invalid_request(c.message))) << c.from << " -> " << c.to << " " << move;
      EXPECT_EQ(tree_of(w()), before);
    }
  }
}

TEST_F(LocalFiles, ScratchFiles) {
  auto named = std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider(p()).with_scratch_namespace("runs").value());
  const fs::path expected = named->canonical_scratch_path() / "runs/notes/a.txt";
  EXPECT_EQ(block_on(named->write_scratch_file("notes/a.txt", "one")), expected.string());
  EXPECT_EQ(block_on(named->write_scratch_file("notes/a.txt", "two")), expected.string());
  EXPECT_EQ(slurp(expected), "two");
  EXPECT_EQ(block_on(p().write_scratch_file("../x", "x")), std::unexpected(Error::invalid_request("../x")));
  // The scratch directory is writable with writes off.
  auto closed = std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider(p()).with_policy({}));
  EXPECT_TRUE(block_on(closed->write_scratch_file("b.txt", "b")).has_value());
}

}  // namespace
}  // namespace quorvantis::environment
