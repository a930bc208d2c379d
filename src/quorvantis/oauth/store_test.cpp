#include "quorvantis/oauth/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/oauth/oauth_testing.hpp"

namespace quorvantis::oauth {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::ScratchDir;
using namespace std::chrono_literals;

using test_support::read_file;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

OAuthProviderRecord minimal_record(std::string access_token = "at-1") {
  OAuthProviderRecord record;
  record.issuer = "https://issuer.example.test";
  record.client_id = "client-1";
  record.token_endpoint = "https://issuer.example.test/oauth/token";
  record.tokens.access_token = std::move(access_token);
  return record;
}

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AuthFileText, GoldenBytesKeyOrderAndOmissions) {
  AuthFile file;
  OAuthProviderRecord full = minimal_record();
  full.revoke_endpoint = "https://issuer.example.test/oauth/revoke";
  full.base_url = "https://backend.example.test/codex";
  full.scopes = {"openid", "email"};
  full.tokens.id_token = "id.jwt.x";
  full.tokens.refresh_token = "rt-1";
  full.account.email = "ann@example.test";
  full.account.chatgpt_account_id = "acct-1";
  full.account.chatgpt_account_is_fedramp = true;
  full.last_refresh_at = base::parse_rfc3339("2026-01-02T03:04:05.250Z");
  file.providers["codex"] = full;
  file.providers["bare"] = minimal_record();
  EXPECT_EQ(auth_file_text(file), R"({
  "version": 1,
  "providers": {
    "bare": {
      "type": "oauth2",
      "issuer": "https://issuer.example.test",
      "client_id": "client-1",
      "token_endpoint": "https://issuer.example.test/oauth/token",
      "tokens": {
        "access_token": "at-1"
      },
      "account": {
        "chatgpt_account_is_fedramp": false
      }
    },
    "codex": {
      "type": "oauth2",
      "issuer": "https://issuer.example.test",
      "client_id": "client-1",
      "token_endpoint": "https://issuer.example.test/oauth/token",
      "revoke_endpoint": "https://issuer.example.test/oauth/revoke",
      "base_url": "https://backend.example.test/codex",
      "scopes": [
        "openid",
        "email"
      ],
      "tokens": {
        "id_token": "id.jwt.x",
        "access_token": "at-1",
        "refresh_token": "rt-1"
      },
      "account": {
        "email": "ann@example.test",
        "chatgpt_account_id": "acct-1",
        "chatgpt_account_is_fedramp": true
      },
      "last_refresh_at": "2026-01-02T03:04:05.250Z"
    }
  }
}
)");
  EXPECT_EQ(auth_file_text(AuthFile{}), "{\n  \"version\": 1\n}\n");
  EXPECT_EQ(parse_auth_file(auth_file_text(file)), file);
}

TEST(AuthFileText, ReadingRules) {
  const std::string record = R"({"issuer": "i", "client_id": "c", "token_endpoint": "t", "tokens": {"access_token": "a"}})";
  struct Case {
    std::string title;
    std::string text;
    std::string outcome;  // the text written back, or the error's display
  };
  const std::vector<Case> cases = {
      {"version kept, defaults filled, unknown keys dropped",
       R"({"version": 7, "extra": 1, "providers": {"p": {"issuer": "i", "client_id": "c", "token_endpoint": "t",
          "tokens": {"access_token": "a", "x": 2}, "scopes": [], "unknown": true}}})",
       "{\n  \"version\": 7,\n  \"providers\": {\n    \"p\": {\n      \"type\": \"oauth2\",\n      \"issuer\": \"i\",\n"
       "      \"client_id\": \"c\",\n      \"token_endpoint\": \"t\",\n      \"tokens\": {\n        \"access_token\": \"a\"\n"
       "      },\n      \"account\": {\n        \"chatgpt_account_is_fedramp\": false\n      }\n    }\n  }\n}\n"},
      {"no version, no providers", "{}", "{\n  \"version\": 1\n}\n"},
      {"a provider name twice keeps the last record",
       R"({"providers": {"p": {"bad": 1}, "p": )" + record + "}}", "version 1, providers p"},
      {"missing tokens", R"({"providers": {"p": {"issuer": "i", "client_id": "c", "token_endpoint": "t"}}})",
       "json error: missing field `tokens`"},
      {"missing issuer", R"({"providers": {"p": {"client_id": "c", "token_endpoint": "t", "tokens": {"access_token": "a"}}}})",
       "json error: missing field `issuer`"},
      {"a record key twice", R"({"providers": {"p": {"issuer": "i", "issuer": "j"}}})",
       "json error: duplicate field `issuer`"},
      {"a token key twice", R"({"providers": {"p": {"tokens": {"access_token": "a", "access_token": "b"}}}})",
       "json error: duplicate field `access_token`"},
      {"a top-level key twice", R"({"version": 1, "version": 1})", "json error: duplicate field `version`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto file = parse_auth_file(c.text);
    if (c.outcome.starts_with("json error")) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().display(), c.outcome);
    } else if (c.outcome == "version 1, providers p") {
      ASSERT_TRUE(file) << file.error().display();
      EXPECT_EQ(file->providers.at("p").issuer, "i");
    } else {
      ASSERT_TRUE(file) << file.error().display();
      EXPECT_EQ(auth_file_text(*file), c.outcome);
    }
  }
}

TEST(OAuthStore, SiblingNames) {
  struct Case {
    std::string file;
    std::string lock;
    std::string temporary;
  };
  const std::vector<Case> cases = {
      {"auth.json", "auth.json.lock", "auth.json.tmp"},
      {"creds", "creds.lock", "creds.json.tmp"},
      {".auth", ".auth.lock", ".auth.json.tmp"},
      {"a.b.c", "a.b.c.lock", "a.b.json.tmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const OAuthStore store(fs::path("/d") / c.file);
    EXPECT_EQ(store.lock_path(), fs::path("/d") / c.lock);
    EXPECT_EQ(store.temporary_path(), fs::path("/d") / c.temporary);
  }
  // An extension that is not UTF-8 is replaced.
  EXPECT_EQ(lock_path_for("/d/a.\xff"), fs::path("/d/a.lock"));
}

TEST(OAuthStore, DefaultPaths) {
  {
    const ScopedEnv file("QUORVANTIS_OAUTH_AUTH_FILE", std::nullopt);
    const ScopedEnv home("HOME", "/home/ann");
    EXPECT_EQ(default_auth_path(), fs::path("/home/ann/.quorvantis/auth.json"));
    EXPECT_EQ(OAuthStore::default_store().lock_path(), fs::path("/home/ann/.quorvantis/auth.json.lock"));
  }
  {
    const ScopedEnv file("QUORVANTIS_OAUTH_AUTH_FILE", std::nullopt);
    const ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(default_auth_dir(), fs::path("./.quorvantis"));
    EXPECT_EQ(default_auth_path(), fs::path("./.quorvantis/auth.json"));
  }
  {
    const ScopedEnv file("QUORVANTIS_OAUTH_AUTH_FILE", "relative/creds");
    EXPECT_EQ(default_auth_path(), fs::path("relative/creds"));
    EXPECT_EQ(OAuthStore::default_store().lock_path(), fs::path("relative/creds.lock"));
  }
}

TEST(OAuthStore, ReadingCreatesNoFileAndWritingIsPrivate) {
  const ScratchDir scratch("oauth-store");
  const ScopedUmask umask(022);
  const OAuthStore store(scratch.path() / "nested" / "dir" / "auth.json");
  auto missing = store.get_provider("codex");
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(fs::exists(store.path()));
  EXPECT_TRUE(fs::exists(store.lock_path()));
  EXPECT_EQ(mode_of(store.path().parent_path()), 0700u);
  EXPECT_EQ(mode_of(scratch.path() / "nested"), 0755u);

  ASSERT_TRUE(store.set_provider("codex", minimal_record()));
  ASSERT_TRUE(store.set_provider("other", minimal_record("at-2")));
  EXPECT_EQ(mode_of(store.path()), 0600u);
  EXPECT_FALSE(fs::exists(store.temporary_path()));
  auto file = store.load();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->providers.size(), 2u);
  EXPECT_EQ(file->providers.at("other").tokens.access_token, "at-2");

  // A file made readable by others is made private again when read.
  ::chmod(store.path().c_str(), 0644);
  ASSERT_TRUE(store.load());
  EXPECT_EQ(mode_of(store.path()), 0600u);
}

TEST(OAuthStore, EnvironmentFileInAMissingDirectory) {
  const ScratchDir scratch("oauth-store");
  const ScopedUmask umask(022);
  const auto path = scratch.path() / "made" / "creds";
  const ScopedEnv file("QUORVANTIS_OAUTH_AUTH_FILE", path.string());
  ASSERT_TRUE(OAuthStore::default_store().set_provider("codex", minimal_record()));
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_TRUE(fs::exists(scratch.path() / "made" / "creds.lock"));
}

TEST(OAuthStore, FailuresLeaveTheFileAlone) {
  const ScratchDir scratch("oauth-store");
  // A malformed file is never overwritten.
  {
    const OAuthStore store(scratch.path() / "broken.json");
    write_file(store.path(), "{\"providers\": {\"p\": {}}}");
    const auto written = store.set_provider("codex", minimal_record());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), OAuthError::Kind::json);
    EXPECT_EQ(read_file(store.path()), "{\"providers\": {\"p\": {}}}");
  }
  // Only a missing file reads as empty: a path that cannot be looked at is an error.
  {
    write_file(scratch.path() / "plain", "x");
    const OAuthStore store(scratch.path() / "plain" / "auth.json");
    const auto loaded = store.load_unlocked();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), OAuthError::Kind::io);
    EXPECT_EQ(loaded.error().path(), store.path());
  }
  // A failed rename names the auth file and leaves what stood there.
  {
    const OAuthStore store(scratch.path() / "taken.json");
    fs::create_directories(store.path() / "inside");
    const auto saved = store.save_unlocked(AuthFile{});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), OAuthError::Kind::io);
    EXPECT_EQ(saved.error().path(), store.path());
    EXPECT_TRUE(fs::is_directory(store.path() / "inside"));
  }
  // A stale temporary, even a link elsewhere, is replaced and never written through.
  {
    const OAuthStore store(scratch.path() / "linked.json");
    write_file(scratch.path() / "target", "keep");
    fs::create_symlink(scratch.path() / "target", store.temporary_path());
    ASSERT_TRUE(store.set_provider("codex", minimal_record()));
    EXPECT_EQ(read_file(scratch.path() / "target"), "keep");
    EXPECT_EQ(mode_of(store.path()), 0600u);
  }
}

TEST(OAuthStore, AnotherHolderOfTheLockBlocksWrites) {
  const ScratchDir scratch("oauth-store");
  const OAuthStore store(scratch.path() / "auth.json");
  ASSERT_TRUE(store.load());  // creates the lock file
  // flock(1) holds the lock while `cat` waits for the end of its input.
  FILE* holder = ::popen(("exec flock " + store.lock_path().string() + " cat").c_str(), "w");
  ASSERT_NE(holder, nullptr);
  const int probe = ::open(store.lock_path().c_str(), O_RDWR);
  bool held = false;
  for (int i = 0; i < 500 && !held; ++i) {
    if (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
      ::flock(probe, LOCK_UN);
      std::this_thread::sleep_for(10ms);
    } else {
      held = true;
    }
  }
  ::close(probe);
  ASSERT_TRUE(held);
  auto writing = std::async(std::launch::async, [&] { return store.set_provider("codex", minimal_record()); });
  EXPECT_EQ(writing.wait_for(200ms), std::future_status::timeout);
  ::pclose(holder);
  ASSERT_EQ(writing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writing.get());
  EXPECT_TRUE(store.get_provider("codex").value());
}

TEST(OAuthStore, TwoProcessesKeepEachOthersProviders) {
  const ScratchDir scratch("oauth-store");
  const OAuthStore store(scratch.path() / "auth.json");
  constexpr int kWrites = 20;
  std::vector<pid_t> children;
  for (const char* prefix : {"a", "b"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      bool ok = true;
      for (int i = 0; i < kWrites; ++i) ok = ok && store.set_provider(prefix + std::to_string(i), minimal_record()).has_value();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto file = store.load();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->providers.size(), 2u * kWrites);
}

}  // namespace
}  // namespace quorvantis::oauth
