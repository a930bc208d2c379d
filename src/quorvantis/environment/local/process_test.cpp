// The local provider's background processes, over real shells.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/local_provider_testing.hpp"
#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/process_testing.hpp"

namespace quorvantis::environment {
namespace {

namespace fs = std::filesystem;
using Error = EnvironmentError;
using Status = ShellProcessStatus;
using async::block_on;
using testing::process_gone;
using testing::zombie_children;
using namespace std::chrono_literals;

pid_t pid_of(const ShellProcessSnapshot& s) { return std::stoi(s.process_id.substr(std::string("process_").size())); }

// Whether the process has exited (a zombie nobody reaped yet).
bool exited_unreaped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return line.find(") Z ") != std::string::npos;
}

void wait_until_exited(pid_t pid) {
  for (int i = 0; i < 500 && !exited_unreaped(pid); ++i) std::this_thread::sleep_for(5ms);
}

class LocalProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (fs::temp_directory_path() / "env-proc-XXXXXX").native();
    base_ = path::normalize_local_config_path(::mkdtemp(name.data()));
    fs::create_directories(base_ / "w" / "src");
    fs::create_directories(base_ / "home");
    // Login shells read the user's profile: an empty home keeps the host's start-up files out.
    home_.emplace("HOME", (base_ / "home").string());
    EnvironmentPolicy open{.file = {.allowed_paths = {}, .allow_read = true, .allow_write = true},
                           .shell = {.allowed_programs = {}, .allow_shell = true}};
    provider_ = std::make_shared<LocalEnvironmentProvider>(
        LocalEnvironmentProvider::create(base_ / "w").value().with_policy(std::move(open)));
    limiter_ = provider_->limiter;
  }
  void TearDown() override {
    provider_.reset();
    EXPECT_EQ(limiter_->active(), 0u);
    fs::remove_all(base_);
    EXPECT_EQ(zombie_children(), std::vector<int>());
  }
  ShellProcessSnapshot start(std::string command, std::optional<std::uint64_t> timeout = std::nullopt) {
    return block_on(provider_->start_process({.command = std::move(command), .timeout_seconds = timeout})).value();
  }
  ShellProcessSnapshot wait(const std::string& id, std::uint64_t seconds = 10) {
    return block_on(provider_->wait_process(id, seconds)).value();
  }

  fs::path base_;
  std::optional<testing::ScopedEnv> home_;
  std::shared_ptr<LocalEnvironmentProvider> provider_;
  std::shared_ptr<LocalExecutionLimiter> limiter_;
};

TEST_F(LocalProcesses, LifecycleAndFinalSnapshots) {
  auto running = start("echo early; sleep 30");
  EXPECT_TRUE(std::regex_match(running.process_id, std::regex("process_[0-9]+")));
  EXPECT_EQ(running.status, Status::running);
  EXPECT_EQ(running.metadata.at("execution_mode"), "shell");
  EXPECT_EQ(running.metadata.at("process_isolation"), "unix_process_group");
  EXPECT_EQ(running.metadata.at("output_limit_bytes_per_stream"), 1048576);
  auto program = block_on(provider_->start_program({.program = "sh", .args = {"-c", "exit 2"}, .cwd = "src"})).value();
  EXPECT_EQ(program.command, "sh -c exit 2");
  EXPECT_EQ(program.metadata.at("execution_mode"), "program");
  EXPECT_EQ(program.metadata.at("cwd"), "src");
  auto ok = start("printf done");
  auto doomed = start("sleep 30");

  EXPECT_EQ(wait(running.process_id, 0).stdout, "");  // a running process shows no output yet
  EXPECT_EQ(wait(running.process_id, 0).status, Status::running);
  auto finished = wait(ok.process_id);
  EXPECT_EQ(finished.status, Status::completed);
  EXPECT_EQ(finished.return_code, 0);
  EXPECT_EQ(finished.stdout, "done");
  EXPECT_EQ(finished.metadata.at("stdout_bytes"), 4);
  auto failed = wait(program.process_id);
  EXPECT_EQ(failed.status, Status::failed);
  EXPECT_EQ(failed.return_code, 2);

  auto signalled = block_on(provider_->signal_process(doomed.process_id, SIGKILL)).value();
  signalled = wait(doomed.process_id);
  EXPECT_EQ(signalled.status, Status::failed);
  EXPECT_FALSE(signalled.return_code.has_value());

  auto killed = block_on(provider_->kill_process(running.process_id)).value();
  EXPECT_EQ(killed.status, Status::killed);
  EXPECT_EQ(killed.stdout, "early\n");
  EXPECT_EQ(block_on(provider_->kill_process(running.process_id)), killed);
  EXPECT_TRUE(process_gone(pid_of(running)));

  // Listed in byte order of the ids.
  const auto listed = block_on(provider_->list_processes()).value();
  std::vector<std::string> ids;
  for (const auto& s : listed) ids.push_back(s.process_id);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.size(), 4u);

  for (const std::string id : {"process_0", "nope"}) {
    EXPECT_EQ(block_on(provider_->wait_process(id, 0)).error(), Error::not_found(id));
    EXPECT_EQ(block_on(provider_->input_process(id, "x", false)).error(), Error::not_found(id));
    EXPECT_EQ(block_on(provider_->signal_process(id, 15)).error(), Error::not_found(id));
    EXPECT_EQ(block_on(provider_->kill_process(id)).error(), Error::not_found(id));
  }
  for (const int bad : {0, 32}) {
    EXPECT_EQ(block_on(provider_->signal_process(ok.process_id, bad)).error(),
              Error::invalid_request("unsupported Unix signal: " + std::to_string(bad)));
  }
  // A finished group's id may be someone else's by now: nothing is sent.
  EXPECT_EQ(block_on(provider_->signal_process(ok.process_id, SIGTERM)).error(),
            Error::provider_failed("No such process (os error 3)"));
  EXPECT_EQ(block_on(provider_->wait_process("x", UINT64_MAX)).error(),
            Error::invalid_request("timeout_seconds exceeds the supported duration"));
}

TEST_F(LocalProcesses, DeadlinesAreEnforcedAtRefreshes) {
  // Every start reaps the table: the quick one must still run when the last one starts, and
  // nothing refreshes the last one before it is killed.
  auto slow = start("sleep 30", 1);
  auto quick = start("sleep 0.6; exit 3", 1);
  auto untimed = start("exit 4");
  wait_until_exited(pid_of(quick));
  wait_until_exited(pid_of(untimed));
  std::this_thread::sleep_for(1100ms);
  // Nothing refreshed the table: the slow one still runs past its deadline.
  EXPECT_FALSE(exited_unreaped(pid_of(slow)));
  EXPECT_EQ(::kill(pid_of(slow), 0), 0);
  auto late = wait(slow.process_id, 0);
  EXPECT_EQ(late.status, Status::killed);
  EXPECT_EQ(late.metadata.at("timed_out"), true);
  // Its own exit came first, but it is noticed after the deadline: killed, with its code.
  auto early = wait(quick.process_id, 0);
  EXPECT_EQ(early.status, Status::killed);
  EXPECT_EQ(early.return_code, 3);
  EXPECT_EQ(early.metadata.at("timed_out"), true);
  // kill_process on an exited, unrefreshed process likewise records killed with its code.
  auto killed = block_on(provider_->kill_process(untimed.process_id)).value();
  EXPECT_EQ(killed.status, Status::killed);
  EXPECT_EQ(killed.return_code, 4);
  EXPECT_FALSE(killed.metadata.contains("timed_out"));

  // A positive wait returns as soon as the process ends.
  auto soon = start("sleep 0.2");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(wait(soon.process_id, 20).status, Status::completed);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  auto running = start("sleep 30");
  EXPECT_EQ(wait(running.process_id, 1).status, Status::running);
  (void)block_on(provider_->kill_process(running.process_id));
}

TEST_F(LocalProcesses, StandardInput) {
  auto cat = start("cat");
  auto fed = block_on(provider_->input_process(cat.process_id, "hello", false)).value();
  EXPECT_EQ(fed.status, Status::running);
  ASSERT_TRUE(block_on(provider_->input_process(cat.process_id, "", true)).has_value());
  auto done = wait(cat.process_id);
  EXPECT_EQ(done.status, Status::completed);
  EXPECT_EQ(done.stdout, "hello\n\n");
  EXPECT_EQ(block_on(provider_->input_process(cat.process_id, "more", false)).error(),
            Error::invalid_request("stdin is closed for process: " + cat.process_id));

  // A reader that is gone: EPIPE, never SIGPIPE, whatever the host's disposition.
  struct sigaction previous {};
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &defaults, &previous);
  auto gone = start("exec 0<&-; sleep 30");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(block_on(provider_->input_process(gone.process_id, "x", false)).error(),
            Error::provider_failed("Broken pipe (os error 32)"));
  ::sigaction(SIGPIPE, &previous, nullptr);
  (void)block_on(provider_->kill_process(gone.process_id));
}

TEST_F(LocalProcesses, StalledInputStallsNothingElse) {
  provider_->stdin_write_timeout = 1500ms;
  auto sleeper = start("sleep 1000");
  const std::string big(1 << 20, 'x');
  const auto t0 = std::chrono::steady_clock::now();
  auto writing = std::async(std::launch::async, [&] { return block_on(provider_->input_process(sleeper.process_id, big, false)); });
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(writing.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(block_on(provider_->list_processes()).has_value());
  EXPECT_EQ(block_on(provider_->run_shell({.command = "echo free"}))->stdout, "free\n");
  EXPECT_EQ(writing.wait_for(0ms), std::future_status::timeout);  // the others did not wait for it
  auto refused = writing.get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(refused.error(), Error::provider_failed("standard input of process " + sleeper.process_id +
                                                    " accepted no more data within 1500 ms"));
  // Standard input stays open.
  provider_->stdin_write_timeout = 50ms;
  EXPECT_EQ(block_on(provider_->input_process(sleeper.process_id, "y", false)).error().message(),
            "standard input of process " + sleeper.process_id + " accepted no more data within 50 ms");
  EXPECT_EQ(block_on(provider_->kill_process(sleeper.process_id))->status, Status::killed);
}

TEST_F(LocalProcesses, LeaderReapedElsewhere) {
  auto lost = start("exit 3");
  wait_until_exited(pid_of(lost));
  ASSERT_TRUE(testing::reap_leader(*provider_, lost.process_id).has_value());
  auto snapshot = wait(lost.process_id, 0);
  EXPECT_EQ(snapshot.status, Status::failed);
  EXPECT_FALSE(snapshot.return_code.has_value());
  EXPECT_EQ(block_on(provider_->run_shell({.command = "echo still"}))->stdout, "still\n");
  EXPECT_EQ(limiter_->active(), 0u);
}

TEST_F(LocalProcesses, AGroupWhoseLeaderWasReapedElsewhereGetsNoSignal) {
  // The leader exits and leaves a member of its group behind. Once someone else has reaped the
  // leader, the group's id is no longer known to be ours: nothing may be sent to it.
  auto lost = start("sleep 30 > /dev/null 2>&1 & exit 3");
  const pid_t group = pid_of(lost);
  wait_until_exited(group);
  ASSERT_TRUE(testing::reap_leader(*provider_, lost.process_id).has_value());
  ASSERT_TRUE(testing::group_alive(group));

  EXPECT_EQ(block_on(provider_->signal_process(lost.process_id, SIGTERM)).error(),
            Error::provider_failed("No child processes (os error 10)"));
  auto recorded = wait(lost.process_id, 0);
  EXPECT_EQ(recorded.status, Status::failed);
  EXPECT_EQ(recorded.metadata.at("process_group_cleanup_failed"), true);
  EXPECT_EQ(block_on(provider_->kill_process(lost.process_id)), recorded);
  EXPECT_TRUE(testing::group_alive(group));
  ::killpg(group, SIGKILL);
}

TEST_F(LocalProcesses, PruningAndPermits) {
  auto a = start("true");
  auto b = start("true");
  wait(a.process_id);
  wait(b.process_id);
  provider_->max_finished_processes = 1;
  // Equal completion times: the smaller id goes first.
  const auto at = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::set_completed_at(*provider_, a.process_id, at).has_value());
  ASSERT_TRUE(testing::set_completed_at(*provider_, b.process_id, at).has_value());
  const auto listed = block_on(provider_->list_processes()).value();
  EXPECT_EQ(listed.size(), 2u);  // taken before pruning
  const std::string kept = std::max(a.process_id, b.process_id);
  const std::string pruned = std::min(a.process_id, b.process_id);
  EXPECT_TRUE(block_on(provider_->wait_process(kept, 0)).has_value());
  EXPECT_EQ(block_on(provider_->wait_process(pruned, 0)).error(), Error::not_found(pruned));

  std::vector<ShellProcessSnapshot> sleepers;
  for (int i = 0; i < 8; ++i) sleepers.push_back(start("sleep 30"));
  const auto exhausted = Error::provider_failed("local process concurrency limit exhausted (maximum 8)");
  EXPECT_EQ(block_on(provider_->start_process({.command = "true"})).error(), exhausted);
  EXPECT_EQ(block_on(provider_->run_shell({.command = "true"})).error(), exhausted);
  EXPECT_EQ(block_on(provider_->run_program({.program = "true"})).error(), exhausted);
  (void)block_on(provider_->kill_process(sleepers[0].process_id));
  EXPECT_TRUE(block_on(provider_->run_shell({.command = "true"})).has_value());
  for (const auto& s : sleepers) (void)block_on(provider_->kill_process(s.process_id));
}

TEST(LocalProcessTable, PrunesOldestCompletions) {
  LocalProcessTable table;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 65; ++i) {
    auto entry = std::make_unique<LocalShellProcess>();
    entry->completed = ShellProcessSnapshot{};
    // Two entries share the oldest time: the smaller id goes.
    entry->completed_at = t0 + std::chrono::seconds(i < 2 ? 0 : i);
    table["process_" + std::to_string(100 + i)] = std::move(entry);
  }
  table["process_99"] = std::make_unique<LocalShellProcess>();  // running: never pruned
  process::prune_completed_processes(table, 64);
  EXPECT_EQ(table.size(), 65u);
  EXPECT_FALSE(table.contains("process_100"));
  EXPECT_TRUE(table.contains("process_101"));
  EXPECT_TRUE(table.contains("process_99"));
}

TEST_F(LocalProcesses, ReleasingTheLastCopyEndsStubbornGroups) {
  auto stubborn = start("trap '' TERM; sleep 30 & sleep 30; wait");
  const pid_t group = pid_of(stubborn);
  std::this_thread::sleep_for(100ms);
  auto copy = std::make_shared<LocalEnvironmentProvider>(*provider_);
  provider_.reset();
  EXPECT_TRUE(testing::group_alive(group));  // a copy still holds the table
  const auto t0 = std::chrono::steady_clock::now();
  copy.reset();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);  // TERM was ignored: KILL after the grace
  for (int i = 0; i < 100 && testing::group_alive(group); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(testing::group_alive(group));
  EXPECT_EQ(limiter_->active(), 0u);
}

// Run under strace by the test below: a signal to a finished process sends nothing.
TEST_F(LocalProcesses, DISABLED_SignalAfterCompletion) {
  auto done = start("exit 0");
  wait(done.process_id);
  std::cout << "group " << pid_of(done) << std::endl;
  EXPECT_EQ(block_on(provider_->signal_process(done.process_id, SIGTERM)).error(),
            Error::provider_failed("No such process (os error 3)"));
}

TEST(LocalProcessSignals, NothingIsSentToAFinishedGroup) {
  if (std::system("strace -f -qq -o /dev/null true > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "strace is missing or may not trace here";
  }
  char exe[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const fs::path trace = fs::temp_directory_path() / ("signal-trace-" + std::to_string(::getpid()));
  const fs::path out = trace.string() + ".out";
  // The leak checker cannot run under a tracer; the traced run is not the one that checks leaks.
  const std::string command = "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" "
                              "strace -f -qq -e trace=kill,wait4 -o " + trace.string() + " " + exe +
                              " --gtest_also_run_disabled_tests"
                              " --gtest_filter=LocalProcesses.DISABLED_SignalAfterCompletion > " +
                              out.string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream printed(out);
  std::string text((std::istreambuf_iterator<char>(printed)), std::istreambuf_iterator<char>());
  std::smatch found;
  ASSERT_TRUE(std::regex_search(text, found, std::regex("group ([0-9]+)"))) << text;
  std::ifstream traced(trace);
  std::string calls((std::istreambuf_iterator<char>(traced)), std::istreambuf_iterator<char>());
  // The group got its clean-up SIGKILL when its end was recorded, while the leader was not yet
  // reaped (so its id was still ours), and no SIGTERM afterwards.
  const std::string group = found[1].str();
  const auto clean_up = calls.find("kill(-" + group + ", SIGKILL)");
  EXPECT_NE(clean_up, std::string::npos) << calls;
  std::smatch reaped;
  ASSERT_TRUE(std::regex_search(calls, reaped, std::regex("wait4[^\n]*\\) = " + group + "\n")))
      << calls;
  EXPECT_LT(clean_up, static_cast<std::size_t>(reaped.position(0))) << calls;
  EXPECT_EQ(calls.find("kill(-" + group + ", SIGTERM)"), std::string::npos) << calls;
  fs::remove(trace);
  fs::remove(out);
}

}  // namespace
}  // namespace quorvantis::environment
