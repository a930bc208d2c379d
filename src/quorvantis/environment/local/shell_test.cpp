#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/local_provider_testing.hpp"
#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/process_testing.hpp"
#include "quorvantis/environment/shell.hpp"

namespace quorvantis::environment {
namespace {

namespace fs = std::filesystem;
using Error = EnvironmentError;
using async::block_on;
using namespace std::chrono_literals;

// Fails the command when its shell does not lead a process group of its own.
constexpr std::string_view kGroupProbe =
    "read -r _ _ _ _ g _ < /proc/$$/stat; [ \"$g\" = \"$$\" ] || echo NOT-A-GROUP-LEADER >&2; ";

using testing::process_gone;
using testing::zombie_children;

using testing::ScopedEnv;

class LocalShell : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "env-shell-XXXXXX").native();
    base_ = path::normalize_local_config_path(::mkdtemp(name.data()));
    fs::create_directories(w() / "sub");
    std::ofstream(w() / "file.txt") << "x";
    shell_.emplace("SHELL", GetParam());
    // Login shells read the user's profile: an empty home keeps the host's start-up files out.
    fs::create_directories(base_ / "home");
    home_.emplace("HOME", (base_ / "home").string());
    provider_ = make(open_policy());
  }
  void TearDown() override {
    provider_.reset();
    // An abandoned caller's body runs on to its end on the blocking pool: it must have ended, done
    // with its process group and with the environment it read, before the next test sets another.
    for (int i = 0; i < 1000 && !async::shared_runtime().blocking().idle(); ++i) std::this_thread::sleep_for(10ms);
    fs::remove_all(base_);
    EXPECT_EQ(zombie_children(), std::vector<int>());
  }
  static EnvironmentPolicy open_policy() {
    return {.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true},
            .shell = {.allowed_programs = {}, .allow_shell = true}};
  }
  std::shared_ptr<LocalEnvironmentProvider> make(EnvironmentPolicy policy) {
    if (!provider_) {
      return std::make_shared<LocalEnvironmentProvider>(
          LocalEnvironmentProvider::create(w()).value().with_policy(std::move(policy)));
    }
    return std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider(*provider_).with_policy(std::move(policy)));
  }
  fs::path w() const { return base_ / "w"; }
  ShellOutput run(const std::string& command, std::optional<std::uint64_t> timeout = std::nullopt) {
    return block_on(provider_->run_shell({.command = std::string(kGroupProbe) + command, .timeout_seconds = timeout}))
        .value();
  }

  fs::path base_;
  std::optional<ScopedEnv> shell_;
  std::optional<ScopedEnv> home_;
  std::shared_ptr<LocalEnvironmentProvider> provider_;
};

TEST_P(LocalShell, StatusOutputAndTimeouts) {
  struct Case {
    std::string command;
    std::optional<std::uint64_t> timeout;
    std::int32_t status;
    std::string stdout_text;
    std::string stderr_text;
    base::JsonObject metadata_subset;
  };
  const std::string limit = std::to_string(LocalEnvironmentProvider::kDefaultMaxOutputBytes);
  const std::string over = std::to_string(LocalEnvironmentProvider::kDefaultMaxOutputBytes + 1);
  const std::vector<Case> cases = {
      {"echo hi; exit 3", std::nullopt, 3, "hi\n", "", {{"stdout_bytes", 3}, {"stdout_truncated", false}}},
      {"kill -9 $$", std::nullopt, -1, "", "", {}},
      {"trap 'exit 7' TERM; sleep 5 & wait", 2, 7, "", "shell command timed out",
       {{"timed_out", true}, {"timeout_seconds", 2}}},
      {"head -c " + limit + " /dev/zero", std::nullopt, 0, std::string(1048576, '\0'), "",
       {{"stdout_bytes", 1048576}, {"stdout_captured_bytes", 1048576}, {"stdout_truncated", false}}},
      {"head -c " + over + " /dev/zero", std::nullopt, 0, std::string(1048576, '\0'), "",
       {{"stdout_bytes", 1048577}, {"stdout_captured_bytes", 1048576}, {"stdout_truncated", true}}},
      {"sleep 5", 1, -1, "", "shell command timed out", {{"timed_out", true}}},
      {"printf err >&2; sleep 5", 2, -1, "", "err\nshell command timed out", {{"timed_out", true}}},
      {"echo err >&2; sleep 5", 2, -1, "", "err\nshell command timed out", {{"timed_out", true}}},
  };
  // Run together: the timeouts then cost their second once.
  std::vector<std::future<ShellOutput>> runs;
  for (const auto& c : cases) runs.push_back(std::async(std::launch::async, [&] { return run(c.command, c.timeout); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.command);
    const ShellOutput out = runs[i].get();
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.stdout, c.stdout_text);
    EXPECT_EQ(out.stderr, c.stderr_text);
    for (const auto& [key, value] : c.metadata_subset) EXPECT_EQ(out.metadata.at(key), value) << key;
    EXPECT_EQ(out.metadata.contains("timed_out"), c.metadata_subset.contains("timed_out"));
  }
}

TEST_P(LocalShell, TimeLimitsAndCutCharacters) {
  auto timed = block_on(provider_->run_shell({.command = "sleep 5", .timeout_seconds = 0})).value();
  EXPECT_EQ(timed.stderr, "shell command timed out");
  EXPECT_EQ(timed.metadata.at("timeout_seconds"), 0);
  EXPECT_EQ(block_on(provider_->run_shell({.command = "true", .timeout_seconds = UINT64_MAX})),
            std::unexpected(Error::invalid_request("timeout_seconds exceeds the supported duration")));
  provider_->max_output_bytes = 4;
  auto cut = run("printf 'abc\\303\\251'");
  EXPECT_EQ(cut.stdout, "abc\uFFFD");
  EXPECT_EQ(cut.metadata.at("stdout_captured_bytes"), 4);
  EXPECT_EQ(cut.metadata.at("stdout_bytes"), 5);
}

TEST_P(LocalShell, GroupEndsWithTheLeader) {
  auto background = run("sleep 100 & echo $!");
  EXPECT_TRUE(process_gone(std::stoi(background.stdout)));

  // A descendant in a session of its own keeps stdout open: the reader misses its budget.
  const auto start = std::chrono::steady_clock::now();
  auto held = run("setsid sleep 5 & sleep 0.3");
  EXPECT_EQ(held.stdout, "");
  EXPECT_EQ(held.metadata.at("stdout_drain_timed_out"), true);
  EXPECT_EQ(held.metadata.at("stdout_truncated"), true);
  EXPECT_EQ(held.metadata.at("stdout_bytes"), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);

  // TERM ignored: SIGKILL after the grace period.
  const auto t0 = std::chrono::steady_clock::now();
  auto stubborn = run("trap '' TERM; sleep 5", 1);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(stubborn.status, -1);
  EXPECT_GE(took, 1200ms);
  EXPECT_LT(took, 2000ms);
}

TEST_P(LocalShell, AbandonedCallerEndsTheGroup) {
  const fs::path pid_file = w() / "pid";
  // The cancelled coroutine still clears its slot in the signal as it ends: the signal outlives it.
  std::promise<void> ended;
  boost::asio::cancellation_signal signal;
  auto executor = async::shared_runtime().executor();
  boost::asio::co_spawn(executor,
                        provider_->run_shell({.command = "echo $$ > pid.tmp; mv pid.tmp pid; sleep 30"}),
                        boost::asio::bind_cancellation_slot(
                            signal.slot(), [&ended](std::exception_ptr, const EnvironmentResult<ShellOutput>&) {
                              ended.set_value();
                            }));
  for (int i = 0; i < 300 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(pid_file));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  const auto t0 = std::chrono::steady_clock::now();
  std::promise<void> emitted;
  boost::asio::post(executor, [&] {
    signal.emit(boost::asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() - t0 < 2s) std::this_thread::sleep_for(5ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 400ms);
  // The coroutine ends at once; its body goes on to reap the leader (awaited in TearDown).
  ended.get_future().wait();
}

TEST_P(LocalShell, PolicyCwdAndPermits) {
  auto closed = make({});
  auto listed = make({.file = {}, .shell = {.allowed_programs = {"echo"}, .allow_shell = true}});
  struct Case {
    std::shared_ptr<LocalEnvironmentProvider> provider;
    std::variant<ShellCommand, ProgramCommand> command;
    EnvironmentResult<std::string> want;  // stdout
  };
  const std::string sub = (w() / "sub").string();
  const std::string file = (w() / "file.txt").string();
  const std::vector<Case> cases = {
      {closed, ShellCommand{.command = "ls -la"}, std::unexpected(Error::access_denied("ls -la"))},
      {closed, ProgramCommand{.program = "ls", .args = {"-la"}}, std::unexpected(Error::access_denied("ls -la"))},
      {listed, ShellCommand{.command = "echo a"}, std::unexpected(Error::access_denied("echo a"))},
      {listed, ProgramCommand{.program = "echo", .args = {"a", "b c"}}, "a b c\n"},
      {listed, ProgramCommand{.program = "/bin/echo", .args = {"a"}}, std::unexpected(Error::access_denied("/bin/echo a"))},
      {listed, ProgramCommand{.program = "echo", .environment = {{"X", "1"}}},
       std::unexpected(Error::invalid_request("environment overrides are not allowed for allowlisted direct programs"))},
      {listed, ProgramCommand{.program = ""}, std::unexpected(Error::access_denied(""))},
      {provider_, ProgramCommand{.program = ""}, std::unexpected(Error::invalid_request("program must not be empty"))},
      {provider_, ShellCommand{.command = "pwd", .cwd = "sub"}, sub + "\n"},
      {provider_, ProgramCommand{.program = "pwd", .cwd = "sub/"}, sub + "\n"},
      {provider_, ShellCommand{.command = "pwd", .cwd = "file.txt"},
       std::unexpected(Error::invalid_request("shell cwd is not a directory: " + file))},
      {provider_, ProgramCommand{.program = "pwd", .cwd = "file.txt"},
       std::unexpected(Error::invalid_request("program cwd is not a directory: " + file))},
      {provider_, ShellCommand{.command = "pwd", .cwd = "../x"}, std::unexpected(Error::invalid_request("../x"))},
      {provider_, ProgramCommand{.program = "no-such-program-here"},
       std::unexpected(Error::provider_failed("No such file or directory (os error 2)"))},
  };
  for (const auto& c : cases) {
    auto got = std::visit(
        [&](const auto& command) -> EnvironmentResult<std::string> {
          EnvironmentResult<ShellOutput> out;
          if constexpr (std::is_same_v<std::decay_t<decltype(command)>, ShellCommand>) {
            out = block_on(c.provider->run_shell(command));
          } else {
            out = block_on(c.provider->run_program(command));
          }
          if (!out) return base::forward_error(out);
          return out->stdout;
        },
        c.command);
    EXPECT_EQ(got, c.want) << (got ? *got : got.error().display());
  }

  std::vector<LocalExecutionPermit> held;
  for (int i = 0; i < 8; ++i) held.push_back(provider_->limiter->try_acquire().value());
  EXPECT_EQ(block_on(provider_->run_shell({.command = "true"})),
            std::unexpected(Error::provider_failed("local process concurrency limit exhausted (maximum 8)")));
  held.pop_back();
  EXPECT_TRUE(block_on(provider_->run_shell({.command = "true"})).has_value());
}

TEST_P(LocalShell, EnvironmentAndStdin) {
  const std::string scratch = path::display_local_path(provider_->shell_scratch_dir_path().value());
  auto temp = block_on(provider_->run_shell({.command = "echo \"$TMPDIR|$TMP|$TEMP\"", .environment = {{"TMPDIR", "/custom"}}}));
  EXPECT_EQ(temp.value().stdout, "/custom|" + scratch + "|" + scratch + "\n");

  // Standard input is empty: a reader of it ends at once.
  const auto t0 = std::chrono::steady_clock::now();
  auto cat = run("cat", 5);
  EXPECT_EQ(cat.status, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);

  // Host variables whose names look like credentials stay out unless the command sets them or the
  // provider opts in; the rest of the host's environment is inherited.
  struct Planted {
    const char* name;
    bool inherited;
  };
  const Planted planted_names[] = {
      {"OPENAI_API_KEY", false},         {"AWS_SECRET_ACCESS_KEY", false}, {"GITHUB_TOKEN", false},
      {"DB_PASSWORD", false},            {"GOOGLE_CREDENTIALS_FILE", false}, {"my_api_key", false},
      {"SlackBotToken", false},          {"QV_PLAIN_SETTING", true},
  };
  std::vector<std::unique_ptr<ScopedEnv>> planted;
  for (const auto& variable : planted_names) {
    planted.push_back(std::make_unique<ScopedEnv>(variable.name, std::string("planted-") + variable.name));
  }
  const auto env_of = [](const std::shared_ptr<LocalEnvironmentProvider>& provider, ShellCommand command) {
    command.command = "env";
    return block_on(provider->run_shell(std::move(command))).value().stdout;
  };
  const std::string plain = env_of(provider_, {});
  const std::string given = env_of(provider_, {.environment = {{"GITHUB_TOKEN", "given"}}});
  auto opted_in = std::make_shared<LocalEnvironmentProvider>(
      LocalEnvironmentProvider(*provider_).with_credential_variables_inherited(true));
  const std::string opted = env_of(opted_in, {});
  for (const auto& variable : planted_names) {
    const std::string line = std::string(variable.name) + "=planted-" + variable.name + "\n";
    EXPECT_EQ(plain.find(line) != std::string::npos, variable.inherited) << variable.name;
    EXPECT_NE(opted.find(line), std::string::npos) << variable.name;
  }
  EXPECT_NE(given.find("GITHUB_TOKEN=given\n"), std::string::npos);
  EXPECT_EQ(given.find("AWS_SECRET_ACCESS_KEY="), std::string::npos);
  // A program started without a shell is held to the same rule.
  auto program = block_on(provider_->run_program({.program = "env", .environment = {{"DB_PASSWORD", "given"}}}));
  EXPECT_NE(program.value().stdout.find("DB_PASSWORD=given\n"), std::string::npos);
  EXPECT_EQ(program.value().stdout.find("planted-GITHUB_TOKEN"), std::string::npos);
  planted.clear();

  // A program is looked up on the child's own PATH.
  fs::create_directories(w() / "bin");
  std::ofstream(w() / "bin" / "hello") << "#!/bin/sh\necho hello from bin\n";
  fs::permissions(w() / "bin" / "hello", fs::perms::owner_all);
  auto found = block_on(provider_->run_program(
      {.program = "hello", .environment = {{"PATH", (w() / "bin").string() + ":/usr/bin:/bin"}}}));
  EXPECT_EQ(found.value().stdout, "hello from bin\n");
}

TEST_P(LocalShell, ReaderFailures) {
  shell::testing::fail_reader_start(true);
  auto unstarted = block_on(provider_->run_shell({.command = "sleep 5"}));
  shell::testing::fail_reader_start(false);
  ASSERT_FALSE(unstarted.has_value());
  EXPECT_TRUE(unstarted.error().message().starts_with("blocking environment task failed: ")) << unstarted.error().display();
  EXPECT_EQ(provider_->limiter->active(), 0u);

  shell::testing::fail_reader_reads(EIO);
  auto broken = block_on(provider_->run_shell({.command = "echo x"}));
  shell::testing::fail_reader_reads(0);
  EXPECT_EQ(broken, std::unexpected(Error::provider_failed("Input/output error (os error 5)")));
}

INSTANTIATE_TEST_SUITE_P(Shells, LocalShell, ::testing::Values("/bin/dash", "/bin/bash"),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

TEST(ShellCommandLine, ExecutableAndFirstArgument) {
  const fs::path dir = fs::temp_directory_path() / ("env-cmd-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Case {
    std::optional<std::string> shell;
    std::string program;
    std::string flag;
  };
  const Case cases[] = {
      {std::nullopt, "/bin/sh", "-lc"},
      {"/x/CMD", "/x/CMD", "/C"},
      {"/x/Cmd.exe", "/x/Cmd.exe", "/C"},
      {"/x/cmdx", "/x/cmdx", "-lc"},
      {"", "", "-lc"},
  };
  for (const auto& c : cases) {
    ScopedEnv shell("SHELL", c.shell);
    auto command = shell::local_shell_command("echo hi");
    EXPECT_EQ(command.program, c.program);
    EXPECT_EQ(command.args, (std::vector<std::string>{c.flag, "echo hi"}));
  }
  // A script standing in for the shell sees "/C".
  std::ofstream(dir / "CMD") << "#!/bin/sh\nprintf '%s|' \"$@\"\n";
  fs::permissions(dir / "CMD", fs::perms::owner_all);
  ScopedEnv shell("SHELL", (dir / "CMD").string());
  auto provider = std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider::create(dir).value().with_policy(
      {.file = {}, .shell = {.allowed_programs = {}, .allow_shell = true}}));
  EXPECT_EQ(block_on(provider->run_shell({.command = "dir"})).value().stdout, "/C|dir|");
  auto review = provider->shell_review_context();
  EXPECT_EQ(review.shell_executable, (dir / "CMD").string());
  EXPECT_EQ(review.shell_platform, "linux");
  {
    ScopedEnv unset("SHELL", std::nullopt);
    EXPECT_EQ(provider->shell_review_context().shell_executable, std::nullopt);
    EXPECT_EQ(provider->shell_review_context().default_cwd, path::display_local_path(provider->root));
  }
  provider.reset();
  fs::remove_all(dir);
}

TEST(ShellMetadata, ProcessMetadataAndSignals) {
  EXPECT_EQ(base::Json(shell::shell_process_metadata(
                {.command = "x", .timeout_seconds = 5, .cwd = "./src", .environment = {{"B", "1"}, {"A", "2"}}}))
                .dump(),
            R"({"cwd":"./src","environment_variables":["A","B"],"execution_mode":"shell",)"
            R"("process_isolation":"unix_process_group","timeout_seconds":5})");
  EXPECT_EQ(base::Json(shell::program_process_metadata({.program = "p"})).dump(),
            R"({"execution_mode":"program","process_isolation":"unix_process_group"})");
  shell::GroupChild none;
  for (int signal : {0, 32, -1}) {
    EXPECT_EQ(shell::signal_process_group(none, signal),
              std::unexpected(Error::invalid_request("unsupported Unix signal: " + std::to_string(signal))));
  }
}

}  // namespace
}  // namespace quorvantis::environment
