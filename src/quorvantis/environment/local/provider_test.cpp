#include "quorvantis/environment/local_provider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {
namespace {

namespace fs = std::filesystem;

// Taken before any test points TMPDIR elsewhere.
const fs::path kTestTmp = ::testing::TempDir();

// A fresh directory for one test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string name = (kTestTmp / "env-local-XXXXXX").native();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Points TMPDIR elsewhere for one scope.
class TmpdirOverride {
 public:
  explicit TmpdirOverride(const char* value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value, 1);
  }
  ~TmpdirOverride() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LocalProviderConstruction, ScratchInTheTemporaryDirectory) {
  TempDir tmp;
  TempDir workspace;
  TmpdirOverride over(tmp.path().c_str());
  auto provider = LocalEnvironmentProvider::create(workspace.path()).value();
  const fs::path scratch = provider.scratch_dir_path();
  EXPECT_EQ(scratch.parent_path(), tmp.path());
  EXPECT_TRUE(std::regex_match(scratch.filename().string(), std::regex("quorvantis-scratch-[A-Za-z0-9]{6}")));
  struct stat status {};
  ASSERT_EQ(::stat(scratch.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(workspace.path() / ".quorvantis"));
  EXPECT_EQ(provider.root, path::normalize_local_config_path(workspace.path()));
  EXPECT_EQ(provider.allowed_paths, std::vector<fs::path>{provider.root});
  EXPECT_EQ(provider.effective_allowed_paths,
            (std::vector<fs::path>{provider.root, path::normalize_local_config_path(scratch)}));
  EXPECT_EQ(provider.policy.file, (FilePolicy{.allowed_paths = {}, .allow_read = true, .allow_write = false}));
  EXPECT_EQ(provider.policy.shell, (ShellPolicy{.allowed_programs = {}, .allow_shell = false}));
  EXPECT_EQ(provider.max_read_bytes, 8388608u);
  EXPECT_EQ(provider.max_output_bytes, 1048576u);
  EXPECT_EQ(provider.max_finished_processes, 64u);
}

TEST(LocalProviderConstruction, WorkspaceFallback) {
  TmpdirOverride over("/nonexistent-tmp-for-env-tests");
  {
    TempDir workspace;
    auto provider = LocalEnvironmentProvider::create(workspace.path()).value();
    const fs::path tmp = workspace.path() / ".quorvantis" / "tmp";
    EXPECT_EQ(read_file(tmp / ".gitignore"), "*\n");
    EXPECT_EQ(provider.scratch_dir_path().parent_path(), tmp);
    // Nothing but the ignore file and the scratch directory is left in tmp.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp)) ++entries;
    EXPECT_EQ(entries, 2u);
  }
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    std::string part;  // expected inside the combined message, "{}" standing for the workspace
  };
  const Case cases[] = {
      {"other gitignore content kept",
       [](const fs::path& w) {
         fs::create_directories(w / ".quorvantis/tmp");
         std::ofstream(w / ".quorvantis/tmp/.gitignore") << "keep me\n";
       },
       ""},
      {"gitignore is a directory",
       [](const fs::path& w) { fs::create_directories(w / ".quorvantis/tmp/.gitignore"); },
       "invalid environment request: workspace tmp .gitignore is not a regular file: {}/.quorvantis/tmp/.gitignore"},
      {"gitignore is a link",
       [](const fs::path& w) {
         fs::create_directories(w / ".quorvantis/tmp");
         std::ofstream(w / "target") << "*\n";
         fs::create_symlink(w / "target", w / ".quorvantis/tmp/.gitignore");
       },
       "invalid environment request: workspace tmp .gitignore is not a regular file: {}/.quorvantis/tmp/.gitignore"},
      {".quorvantis is a link",
       [](const fs::path& w) {
         fs::create_directories(w / "elsewhere");
         fs::create_directory_symlink(w / "elsewhere", w / ".quorvantis");
       },
       "environment access denied: workspace tmp directory must not be a symlink: {}/.quorvantis"},
      {".quorvantis is a file", [](const fs::path& w) { std::ofstream(w / ".quorvantis") << "x"; },
       "invalid environment request: workspace tmp path is not a directory: {}/.quorvantis"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir workspace;
    c.prepare(workspace.path());
    auto provider = LocalEnvironmentProvider::create(workspace.path());
    if (c.part.empty()) {
      ASSERT_TRUE(provider.has_value()) << provider.error().display();
      EXPECT_EQ(read_file(workspace.path() / ".quorvantis/tmp/.gitignore"), "keep me\n");
      continue;
    }
    ASSERT_FALSE(provider.has_value());
    std::string part = c.part;
    part.replace(part.find("{}"), 2, workspace.path().string());
    const std::string message = provider.error().display();
    EXPECT_TRUE(message.starts_with("environment provider failed: failed to create local scratch in the OS temporary "
                                    "directory (environment provider failed: "))
        << message;
    EXPECT_NE(message.find("); workspace fallback also failed (" + part + ")"), std::string::npos) << message;
  }
}

TEST(LocalProviderConstruction, BothWaysFailing) {
  TmpdirOverride over("/nonexistent-tmp-for-env-tests");
  TempDir base;
  std::ofstream(base.path() / "file") << "x";
  auto provider = LocalEnvironmentProvider::create(base.path() / "file" / "workspace");
  ASSERT_FALSE(provider.has_value());
  EXPECT_EQ(provider.error().kind(), EnvironmentError::Kind::provider_failed);
  EXPECT_TRUE(provider.error().message().starts_with("failed to create local scratch in the OS temporary directory ("));
  EXPECT_TRUE(provider.error().message().ends_with(
      "workspace fallback also failed (environment provider failed: Not a directory (os error 20))"))
      << provider.error().message();
}

TEST(LocalProviderConstruction, ConcurrentFallbackCreators) {
  TmpdirOverride over("/nonexistent-tmp-for-env-tests");
  TempDir workspace;
  std::vector<std::optional<EnvironmentResult<LocalEnvironmentProvider>>> results(6);
  std::vector<std::thread> threads;
  for (auto& slot : results) threads.emplace_back([&] { slot.emplace(LocalEnvironmentProvider::create(workspace.path())); });
  for (auto& t : threads) t.join();
  std::set<fs::path> scratches;
  for (auto& r : results) {
    ASSERT_TRUE(r->has_value()) << r->error().display();
    scratches.insert((*r)->scratch_dir_path());
  }
  EXPECT_EQ(scratches.size(), results.size());
  const fs::path tmp = workspace.path() / ".quorvantis/tmp";
  EXPECT_EQ(read_file(tmp / ".gitignore"), "*\n");
  for (const auto& entry : fs::directory_iterator(tmp)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".gitignore-")) << entry.path();
  }
}

TEST(LocalProviderConstruction, AllowedRoots) {
  TempDir workspace;
  fs::create_directories(workspace.path() / "a");
  auto provider = LocalEnvironmentProvider::create(workspace.path()).value();
  const fs::path root = provider.root;
  const fs::path scratch = path::normalize_local_config_path(provider.scratch_dir_path());

  provider.rebuild_allowed_paths_with_managed_roots({root / "a", root, root / "a", "/opt/data"});
  EXPECT_EQ(provider.allowed_paths, (std::vector<fs::path>{root / "a", root, "/opt/data"}));
  provider.rebuild_allowed_paths_with_managed_roots({root / "a"});
  EXPECT_EQ(provider.allowed_paths, (std::vector<fs::path>{root / "a", root}));
  provider.rebuild_allowed_paths_with_managed_roots({});
  EXPECT_EQ(provider.allowed_paths, std::vector<fs::path>{root});
  provider.rebuild_allowed_paths_with_managed_roots({scratch});
  EXPECT_EQ(provider.effective_allowed_paths, (std::vector<fs::path>{scratch, root}));

  EXPECT_EQ(std::move(provider).with_scratch_namespace("a/b").error(),
            EnvironmentError::invalid_request("scratch namespace must be a single path segment"));
  auto named = LocalEnvironmentProvider::create(workspace.path()).value().with_scratch_namespace("./job-1");
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->scratch_namespace, "job-1");
}

TEST(LocalProviderConstruction, ExportState) {
  TempDir workspace;
  auto provider = LocalEnvironmentProvider::create(workspace.path()).value().with_id("workspace");
  const std::string root = provider.root.string();
  auto state = async::run_local(provider.export_state()).value();
  EXPECT_EQ(state.to_json().dump(),
            R"({"payload":{"metadata":{"allowed_paths":[")" + root + R"("],"provider_kind":"local","root":")" + root +
                R"("},"provider_id":"workspace"},"schema":"quorvantis.environment.state","version":1})");
  auto shared = std::make_shared<LocalEnvironmentProvider>(std::move(provider));
  EXPECT_EQ(shared->process_shell_provider(shared).get(), shared.get());
}

TEST(LocalProviderConstruction, ScratchGoesWithTheLastCopy) {
  TempDir workspace;
  auto provider = std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider::create(workspace.path()).value());
  const fs::path scratch = provider->scratch_dir_path();
  fs::create_directories(scratch / "sub");
  std::ofstream(scratch / "sub" / "f") << "x";
  fs::create_directory_symlink(workspace.path(), scratch / "link-out");
  std::ofstream(workspace.path() / "kept") << "y";
  auto copy = std::make_unique<LocalEnvironmentProvider>(*provider);
  provider.reset();
  EXPECT_TRUE(fs::exists(scratch));
  copy.reset();
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_TRUE(fs::exists(workspace.path() / "kept"));  // The link was removed, not followed.
}

TEST(LocalExecutionLimiterRules, BoundWithoutQueue) {
  auto limiter = LocalExecutionLimiter::create();
  std::vector<LocalExecutionPermit> permits;
  for (int i = 0; i < 8; ++i) permits.push_back(limiter->try_acquire().value());
  EXPECT_EQ(limiter->active(), 8u);
  EXPECT_EQ(limiter->try_acquire().error().display(),
            "environment provider failed: local process concurrency limit exhausted (maximum 8)");
  permits.pop_back();
  EXPECT_TRUE(limiter->try_acquire().has_value());
  permits.clear();
  EXPECT_EQ(limiter->active(), 0u);
}

TEST(LocalIo, MapIoError) {
  EXPECT_EQ(local_io::map_io_error("/x/\xff", ENOENT), EnvironmentError::not_found("/x/\xef\xbf\xbd"));
  EXPECT_EQ(local_io::map_io_error("/x", EACCES), EnvironmentError::access_denied("/x"));
  EXPECT_EQ(local_io::map_io_error("/x", EPERM), EnvironmentError::access_denied("/x"));
  EXPECT_EQ(local_io::map_io_error("/x", ENOSPC),
            EnvironmentError::provider_failed("No space left on device (os error 28)"));
}

}  // namespace
}  // namespace quorvantis::environment
