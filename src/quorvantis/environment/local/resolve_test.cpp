#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "quorvantis/environment/local/fs.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/local_provider_testing.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {
namespace {

namespace fs = std::filesystem;

class Workspace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "env-resolve-XXXXXX").native();
    base_ = path::normalize_local_config_path(::mkdtemp(name.data()));
    fs::create_directories(base_ / "w" / "src" / "other");
    fs::create_directories(base_ / "w" / "secret");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "w" / "src" / "a.rs") << "fn main() {}";
    std::ofstream(base_ / "w" / "secret" / "key") << "k";
    std::ofstream(base_ / "outside" / "file") << "outside bytes";
    fs::create_symlink(base_ / "outside", base_ / "w" / "out");
    fs::create_symlink(base_ / "w" / "src", base_ / "w" / "in");
    provider_.emplace(LocalEnvironmentProvider::create(base_ / "w").value().with_policy(
        {.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true}, .shell = {}}));
  }
  void TearDown() override {
    local_io::testing::set_use_hook(nullptr);
    local_io::testing::force_walk_fallback(false);
    provider_.reset();
    fs::remove_all(base_);
  }

  const LocalEnvironmentProvider& provider() const { return *provider_; }
  fs::path w() const { return base_ / "w"; }

  fs::path base_;
  std::optional<LocalEnvironmentProvider> provider_;
};

using Error = EnvironmentError;

TEST_F(Workspace, RequestTable) {
  const auto& p = provider();
  struct Case {
    std::string request;
    AccessMode mode;
    std::optional<fs::path> resolved;  // none: refused with `error`
    Error error = Error::access_denied("");
  };
  const Case cases[] = {
      {"", AccessMode::read, w()},
      {".", AccessMode::read, w()},
      {"a\\b", AccessMode::write, w() / "a/b"},
      {"src/../x", AccessMode::read, std::nullopt, Error::invalid_request("src/../x")},
      {"../x", AccessMode::read, std::nullopt, Error::invalid_request("../x")},
      {(w() / "src/a.rs").string(), AccessMode::read, w() / "src/a.rs"},
      {"/etc/hosts", AccessMode::read, std::nullopt, Error::access_denied("/etc/hosts")},
      {"out/file", AccessMode::read, std::nullopt, Error::access_denied("out/file")},
      {"out/file", AccessMode::write, std::nullopt, Error::access_denied("out/file")},
      {"in/a.rs", AccessMode::read, w() / "src/a.rs"},
      {"in/a.rs", AccessMode::write, std::nullopt, Error::access_denied("in/a.rs")},
      {"in", AccessMode::write, std::nullopt, Error::access_denied("in")},
  };
  for (const auto& c : cases) {
    auto got = p.resolve_provider_path(c.request, c.mode);
    if (c.resolved) {
      EXPECT_EQ(got, *c.resolved) << c.request << (got ? "" : got.error().display());
    } else {
      EXPECT_EQ(got, std::unexpected(c.error)) << c.request;
    }
  }
  auto absolute = p.resolve_request_path_with_logical_path((w() / "src/a.rs").string());
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->logical, "src/a.rs");
  EXPECT_EQ(p.resolve_request_path_with_logical_path(".")->logical, "");

  // The policy is asked after the roots: /etc/hosts is refused even with reading off.
  auto closed = LocalEnvironmentProvider(p).with_policy({.file = {.allowed_paths = {"src"}, .allow_read = true}});
  EXPECT_EQ(closed.resolve_provider_path("secret/key", AccessMode::read), std::unexpected(Error::access_denied("secret/key")));
  EXPECT_EQ(closed.resolve_provider_path("src/a.rs", AccessMode::write), std::unexpected(Error::access_denied("src/a.rs")));
  // The raw scratch path stays writable with writes off.
  const fs::path scratch_file = closed.scratch_dir_path() / "note.txt";
  EXPECT_EQ(closed.resolve_provider_path(scratch_file.string(), AccessMode::write),
            path::normalize_local_config_path(scratch_file));
}

TEST_F(Workspace, PolicyFollowsWhereLinksLead) {
  fs::create_symlink("../secret", w() / "src" / "l");
  fs::create_symlink("other", w() / "src" / "o");
  auto p = LocalEnvironmentProvider(provider()).with_policy(
      {.file = {.allowed_paths = {"src"}, .allow_read = true, .allow_write = true}});
  EXPECT_EQ(p.resolve_provider_path("src/l/key", AccessMode::read), std::unexpected(Error::access_denied("src/l/key")));
  EXPECT_EQ(p.resolve_provider_path("src/l/new", AccessMode::write), std::unexpected(Error::access_denied("src/l/new")));
  EXPECT_EQ(p.resolve_provider_search_root("src/l/"), std::unexpected(Error::access_denied("src/l/")));
  EXPECT_EQ(p.resolve_provider_path("src/o", AccessMode::read), w() / "src/other");
}

TEST_F(Workspace, LinksAboveTheRootAndEntries) {
  // The workspace reached through a link above it: writes go through.
  fs::create_directory_symlink(base_, base_ / "alias");
  const auto& p = provider();
  const std::string through_alias = (base_ / "alias" / "w" / "src" / "new.txt").string();
  EXPECT_EQ(p.resolve_provider_path(through_alias, AccessMode::write), w() / "src/new.txt");

  // The entry resolver keeps a final link; a search root that is a link yields nothing.
  EXPECT_EQ(p.resolve_provider_entry_path("in"), w() / "in");
  EXPECT_EQ(p.resolve_provider_entry_path("out"), w() / "out");
  EXPECT_EQ(p.resolve_provider_entry_path("out/file"), std::unexpected(Error::access_denied("out/file")));
  EXPECT_EQ(p.resolve_provider_entry_path(""), std::unexpected(Error::access_denied("")));  // The root's parent.
  EXPECT_EQ(p.resolve_provider_search_root("in").value(), std::nullopt);
  EXPECT_EQ(p.resolve_provider_search_root("src").value(), w() / "src");
  EXPECT_EQ(p.resolve_provider_search_root("missing").value(), w() / "missing");
}

TEST_F(Workspace, ScratchPaths) {
  const auto& p = provider();
  const fs::path canonical = path::normalize_local_config_path(p.scratch_dir_path());
  EXPECT_EQ(p.resolve_scratch_relative_path("notes/a.txt", AccessMode::write), canonical / "notes/a.txt");
  EXPECT_EQ(p.resolve_scratch_relative_path("", AccessMode::write), canonical);
  EXPECT_EQ(p.resolve_scratch_relative_path("../x", AccessMode::write), std::unexpected(Error::invalid_request("../x")));
  fs::create_directory_symlink(base_ / "outside", p.scratch_dir_path() / "leak");
  const std::string shown = (canonical / "leak/f").string();
  EXPECT_EQ(p.resolve_scratch_relative_path("leak/f", AccessMode::read), std::unexpected(Error::access_denied(shown)));
  EXPECT_EQ(p.resolve_scratch_relative_path("leak/f", AccessMode::write), std::unexpected(Error::access_denied(shown)));

  EXPECT_EQ(p.scratch_file_relative_path("a.txt"), "a.txt");
  auto named = LocalEnvironmentProvider(p).with_scratch_namespace("run-1").value();
  EXPECT_EQ(named.scratch_file_relative_path("a.txt"), "run-1/a.txt");
  EXPECT_EQ(named.scratch_file_relative_path(""), std::unexpected(Error::invalid_request("scratch filename must be non-empty")));
}

TEST_F(Workspace, MatchCandidates) {
  EXPECT_EQ(provider().path_match_candidates("./src\\a.rs"),
            (std::vector<std::string>{"./src/a.rs", "src/a.rs", (w() / "src/a.rs").string()}));
  EXPECT_EQ(provider().path_match_candidates("../x"), (std::vector<std::string>{"../x"}));
}

// A directory on the checked path is swapped for a link to outside between the checks and the use.
class ConfinedRace : public Workspace, public ::testing::WithParamInterface<bool> {};

TEST_P(ConfinedRace, SwappedLinkIsRefusedAtUse) {
  local_io::testing::force_walk_fallback(GetParam());
  const auto& p = provider();
  fs::create_directories(w() / "d");
  std::ofstream(w() / "d" / "file") << "inside";
  struct stat before {};
  ASSERT_EQ(::stat((base_ / "outside" / "file").c_str(), &before), 0);

  auto swap = [&] {
    local_io::testing::set_use_hook([&] {
      if (fs::is_symlink(w() / "d")) return;
      fs::rename(w() / "d", w() / "d-moved");
      fs::create_directory_symlink(base_ / "outside", w() / "d");
    });
  };
  auto restore = [&] {
    local_io::testing::set_use_hook(nullptr);
    fs::remove(w() / "d");
    fs::rename(w() / "d-moved", w() / "d");
  };
  auto at = [&](const char* request, AccessMode mode) {
    auto resolved = p.resolve_provider_path(request, mode).value();
    return local_io::confine(p.effective_allowed_paths, resolved).value();
  };

  struct Step {
    const char* name;
    std::function<int()> run;
  };
  const Step steps[] = {
      {"open for read", [&] { auto fd = local_io::open_confined(at("d/file", AccessMode::read), O_RDONLY); return fd ? 0 : fd.error(); }},
      {"open for write",
       [&] {
         auto fd = local_io::open_confined(at("d/file", AccessMode::write), O_WRONLY | O_TRUNC | O_CREAT, 0644);
         return fd ? 0 : fd.error();
       }},
      {"mkdir", [&] { return local_io::mkdir_confined(at("d/new", AccessMode::write), 0755); }},
      {"unlink", [&] { return local_io::unlink_confined(at("d/file", AccessMode::write), 0); }},
      {"rename", [&] { return local_io::rename_confined(at("d/file", AccessMode::write), at("moved", AccessMode::write), 0); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    swap();
    const int error = step.run();
    restore();
    EXPECT_TRUE(local_io::is_confinement_error(error)) << error << " " << std::strerror(error);
  }
  struct stat after {};
  ASSERT_EQ(::stat((base_ / "outside" / "file").c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_FALSE(fs::exists(base_ / "outside" / "new"));
  // Without a swap the same calls work.
  auto fd = local_io::open_confined(at("d/file", AccessMode::read), O_RDONLY);
  EXPECT_TRUE(fd.has_value());
}

INSTANTIATE_TEST_SUITE_P(BothWays, ConfinedRace, ::testing::Values(false, true));

}  // namespace
}  // namespace quorvantis::environment
