#include "quorvantis/environment/types.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "quorvantis/environment/error.hpp"
#include "quorvantis/base/poisonable_mutex.hpp"

namespace quorvantis::environment {
namespace {

ShellProcessSnapshot sample_process() {
  ShellProcessSnapshot p;
  p.process_id = "process_1";
  p.command = "sleep 1";
  p.stdout = "out";
  p.stderr = "";
  p.return_code = 0;
  p.metadata = {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}};
  p.status = ShellProcessStatus::completed;
  return p;
}

template <class T>
void expect_round_trip(const T& value) {
  auto read = from_json<T>(to_json(value));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, value);
}

TEST(EnvironmentRecords, GoldenJsonAndRoundTrips) {
  FileStat stat_without_time{.size = 5, .is_file = true, .is_dir = false, .modified_unix_seconds = std::nullopt};
  FileStat stat_with_time{.size = 0, .is_file = false, .is_dir = true, .modified_unix_seconds = 1700000000};
  EXPECT_EQ(to_json(stat_without_time).dump(), R"({"is_dir":false,"is_file":true,"size":5})");
  EXPECT_EQ(to_json(stat_with_time).dump(),
            R"({"is_dir":true,"is_file":false,"modified_unix_seconds":1700000000,"size":0})");
  expect_round_trip(stat_without_time);
  expect_round_trip(stat_with_time);

  EXPECT_EQ(to_json(FileListResult{.entries = {"b", "a"}, .truncated = true, .total_entries = 3}).dump(),
            R"({"entries":["b","a"],"total_entries":3,"truncated":true})");
  EXPECT_EQ(to_json(FileListResult{}).dump(), R"({"entries":[],"total_entries":0,"truncated":false})");
  EXPECT_EQ(to_json(FileGlobMatch{.path = "src/a.rs"}).dump(), R"({"path":"src/a.rs"})");
  EXPECT_EQ(to_json(FileGrepMatch{.path = "a", .line_number = 2, .matching_line = "foo",
                                  .context = "a\nfoo\nb", .context_start_line = 1})
                .dump(),
            R"({"context":"a\nfoo\nb","context_start_line":1,"line_number":2,"matching_line":"foo","path":"a"})");

  ResourceRef bare{.id = "r", .uri = "file:///x"};
  ResourceRef with_metadata{.id = "r", .uri = "u", .metadata = {{"k", "v"}}};
  EXPECT_EQ(to_json(bare).dump(), R"({"id":"r","uri":"file:///x"})");
  EXPECT_EQ(to_json(with_metadata).dump(), R"({"id":"r","metadata":{"k":"v"},"uri":"u"})");
  expect_round_trip(bare);
  expect_round_trip(with_metadata);

  EXPECT_EQ(to_json(ShellCommand{.command = "ls"}).dump(), R"({"command":"ls"})");
  EXPECT_EQ(to_json(ShellCommand{.command = "ls", .timeout_seconds = 3, .cwd = "src",
                                 .environment = {{"B", "2"}, {"A", "1"}}})
                .dump(),
            R"({"command":"ls","cwd":"src","environment":{"A":"1","B":"2"},"timeout_seconds":3})");

  ShellOutput output{.stdout = "o", .stderr = "e", .metadata = {}, .status = -1};
  EXPECT_EQ(to_json(output).dump(), R"({"status":-1,"stderr":"e","stdout":"o"})");
  expect_round_trip(output);

  EXPECT_EQ(to_json(sample_process()).dump(),
            R"({"command":"sleep 1","metadata":{"alpha":{"b":3,"y":2},"zeta":1},"process_id":"process_1",)"
            R"("return_code":0,"status":"completed","stderr":"","stdout":"out"})");
  ShellProcessSnapshot running{.process_id = "p", .command = "c"};
  EXPECT_EQ(to_json(running).dump(), R"({"command":"c","process_id":"p","status":"running","stderr":"","stdout":""})");
  expect_round_trip(sample_process());
  expect_round_trip(running);

  EnvironmentLifecycleSnapshot lifecycle{.provider_id = "local",
                                         .state = EnvironmentLifecycleState::idle,
                                         .capabilities = {.inspect = true, .prepare = false, .stop = true,
                                                          .cleanup_idle = false}};
  EXPECT_EQ(to_json(lifecycle).dump(),
            R"({"capabilities":{"cleanup_idle":false,"inspect":true,"prepare":false,"stop":true},)"
            R"("provider_id":"local","state":"idle"})");
  lifecycle.environment_id = "env-1";
  lifecycle.category = EnvironmentLifecycleCategory::ephemeral;
  lifecycle.metadata = {{"m", true}};
  EXPECT_EQ(to_json(lifecycle).dump(),
            R"({"capabilities":{"cleanup_idle":false,"inspect":true,"prepare":false,"stop":true},)"
            R"("category":"ephemeral","environment_id":"env-1","metadata":{"m":true},"provider_id":"local",)"
            R"("state":"idle"})");
  expect_round_trip(lifecycle);
  expect_round_trip(lifecycle.capabilities);

  EnvironmentState only_id{.provider_id = "x"};
  EXPECT_EQ(to_json(only_id).dump(), R"({"provider_id":"x"})");
  expect_round_trip(only_id);
  EnvironmentState full{.provider_id = "virtual",
                        .resources = {with_metadata},
                        .processes = {sample_process()},
                        .files = {{"b.txt", "B"}, {"a.txt", "A"}},
                        .metadata = {{"provider_kind", "virtual"}}};
  EXPECT_EQ(to_json(full).dump(),
            R"({"files":{"a.txt":"A","b.txt":"B"},"metadata":{"provider_kind":"virtual"},)"
            R"("processes":[{"command":"sleep 1","metadata":{"alpha":{"b":3,"y":2},"zeta":1},)"
            R"("process_id":"process_1","return_code":0,"status":"completed","stderr":"","stdout":"out"}],)"
            R"("provider_id":"virtual","resources":[{"id":"r","metadata":{"k":"v"},"uri":"u"}]})");
  expect_round_trip(full);
}

TEST(EnvironmentRecords, ReaderCases) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {"status as a one-key object", R"({"process_id":"p","command":"c","status":{"killed":null},"stdout":"","stderr":""})",
       true, ""},
      {"unknown status name", R"({"process_id":"p","command":"c","status":"zombie","stdout":"","stderr":""})", false,
       "zombie"},
      {"repeated key", R"({"process_id":"p","process_id":"q","command":"c","status":"running","stdout":"","stderr":""})",
       false, "duplicate field `process_id`"},
      {"missing required field", R"({"process_id":"p","status":"running","stdout":"","stderr":""})", false,
       "missing field `command`"},
      {"null optional", R"({"process_id":"p","command":"c","status":"failed","stdout":"","stderr":"","return_code":null})",
       true, ""},
      {"unknown key ignored", R"({"process_id":"p","command":"c","status":"failed","stdout":"","stderr":"","x":1})",
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = base::from_json_text<ShellProcessSnapshot>(c.text);
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().message);
    if (!c.ok) {
      EXPECT_NE(read.error().message.find(c.error_part), std::string::npos) << read.error().message;
    }
  }
  EXPECT_EQ(base::from_json_text<ShellProcessSnapshot>(cases[0].text)->status, ShellProcessStatus::killed);
  EXPECT_EQ(base::from_json_text<ShellProcessSnapshot>(cases[4].text)->return_code, std::nullopt);

  auto stat = from_json<FileStat>(base::Json::parse(R"({"size":1,"is_file":true,"is_dir":false,"modified_unix_seconds":null})"));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->modified_unix_seconds, std::nullopt);
  auto missing = from_json<FileStat>(base::Json::parse(R"({"size":1,"is_file":true})"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("missing field `is_dir`"), std::string::npos);
  auto state = from_json<EnvironmentState>(base::Json::parse(R"({"provider_id":"x"})"));
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, EnvironmentState{.provider_id = "x"});
  EXPECT_FALSE(from_json<EnvironmentState>(base::Json::parse(R"({"files":{}})")).has_value());
}

std::string run_python(const std::string& script, const std::string& input) {
  const std::string path = ::testing::TempDir() + "env_state.json";
  if (FILE* f = std::fopen(path.c_str(), "w")) {
    std::fputs(input.c_str(), f);
    std::fclose(f);
  }
  const std::string command = "python3 -c '" + script + "' " + path;
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    ::pclose(p);
  }
  return out;
}

TEST(EnvironmentRecords, StateEnvelopeHasSortedKeysThroughout) {
  EnvironmentState state{.provider_id = "local",
                         .resources = {{.id = "r", .uri = "u", .metadata = {{"z", 1}, {"a", 2}}}},
                         .processes = {sample_process()},
                         .files = {{"z", "1"}, {"a", "2"}},
                         .metadata = {{"root", "/w"}, {"allowed_paths", base::Json::array({"/w"})}}};
  const base::Json envelope = state.to_json();
  ASSERT_TRUE(envelope.is_object());
  EXPECT_EQ(envelope.size(), 3u);
  EXPECT_EQ(envelope["schema"], "quorvantis.environment.state");
  EXPECT_EQ(envelope["version"], 1);
  EXPECT_EQ(envelope["payload"], to_json(state));
  EXPECT_EQ(EnvironmentState{.provider_id = "x"}.to_json().dump(),
            R"({"payload":{"provider_id":"x"},"schema":"quorvantis.environment.state","version":1})");

  // An outside reader sees every object's keys in ascending order.
  const std::string script =
      "import json,sys\n"
      "bad=[]\n"
      "def hook(pairs):\n"
      "    keys=[k for k,_ in pairs]\n"
      "    if keys!=sorted(keys): bad.append(keys)\n"
      "    return dict(pairs)\n"
      "json.load(open(sys.argv[1]),object_pairs_hook=hook)\n"
      "print(\"sorted\" if not bad else bad)\n";
  EXPECT_EQ(run_python(script, envelope.dump()), "sorted\n");
}

TEST(EnvironmentErrors, DisplayPrefixesAndProgramText) {
  const std::pair<EnvironmentError, const char*> cases[] = {
      {EnvironmentError::access_denied("a"), "environment access denied: a"},
      {EnvironmentError::not_found(""), "environment resource not found: "},
      {EnvironmentError::invalid_request("scratch namespace must be a single path segment"),
       "invalid environment request: scratch namespace must be a single path segment"},
      {EnvironmentError::unsupported("x"), "unsupported environment operation: x"},
      {EnvironmentError::provider_failed("boom"), "environment provider failed: boom"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);

  EXPECT_EQ(ProgramCommand{.program = "ls"}.display_command(), "ls");
  EXPECT_EQ((ProgramCommand{.program = "git", .args = {"commit", "-m", "two words"}}.display_command()),
            "git commit -m two words");
}

TEST(PoisonableMutex, ThrowingHolderPoisonsLaterLocks) {
  base::PoisonableMutex<int> mutex(1);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
  }
  EXPECT_FALSE(mutex.poisoned());
  EXPECT_THROW(
      {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard.has_value());
        throw std::runtime_error("task failed");
      },
      std::runtime_error);
  EXPECT_TRUE(mutex.poisoned());
  EXPECT_FALSE(mutex.lock().has_value());
  EXPECT_EQ(EnvironmentError::provider_failed(std::string(kPoisonedLockMessage)).display(),
            "environment provider failed: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quorvantis::environment
