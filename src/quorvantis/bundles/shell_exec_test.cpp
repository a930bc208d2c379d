#include "quorvantis/bundles/shell_exec.hpp"

#include <cstdlib>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/base/uuid.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/shell_review.hpp"
#include "quorvantis/bundles/shell_testing.hpp"
#include "quorvantis/core/cancellation_race.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using environment::ShellProcessSnapshot;
using environment::ShellProcessStatus;
using environment::testing::ScriptedEnvironmentProvider;
using std::chrono::milliseconds;
using tools::ToolError;
using testing::LocalShell;
using testing::process_gone_soon;
using testing::process_with_marker_running;
using testing::unique_marker;

ShellExecArgs shell_exec_args(std::string command, std::uint64_t timeout_seconds = 30, bool background = false) {
  ShellExecArgs args;
  args.command = std::move(command);
  args.timeout_seconds = timeout_seconds;
  args.background = background;
  return args;
}

tools::ToolOutcome run_shell_exec(const tools::ToolContext& tool_context, ShellExecArgs args) {
  return async::block_on(shell_exec(tool_context, std::move(args)));
}

// Runs the call until `drop_after` passes, then abandons it; true when it was abandoned.
bool drop_call_after(const tools::ToolContext& tool_context, ShellExecArgs args, milliseconds drop_after) {
  core::CancellationToken drop;
  std::thread dropper([drop, drop_after] {
    std::this_thread::sleep_for(drop_after);
    drop.cancel();
  });
  const auto outcome = async::block_on(core::race_cancellation(drop, shell_exec(tool_context, std::move(args))));
  dropper.join();
  return !outcome.has_value();
}

TEST(ShellExecLocal, BlankCommandsAreFeedbackAndSurroundingSpacesAreKept) {
  LocalShell shell;
  for (const char* blank : {"", "   ", " \n\t \n"}) {
    const auto refused = run_shell_exec(shell.context(), shell_exec_args(blank));
    ASSERT_FALSE(refused.has_value()) << blank;
    EXPECT_EQ(refused.error().kind(), ToolError::Kind::feedback);
    EXPECT_EQ(refused.error().message(),
              "command must not be empty. Provide a shell command string, or skip shell_exec if there is no command "
              "to run.");
  }
  EXPECT_TRUE(shell.review->records().empty());

  const auto ran = run_shell_exec(shell.context(), shell_exec_args("  echo hi  "));
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  EXPECT_EQ(ran->value.at("command"), "  echo hi  ");
  EXPECT_EQ(ran->value.at("stdout"), "hi\n");
  EXPECT_EQ(ran->value.at("return_code"), 0);
  EXPECT_EQ(ran->value.at("metadata").at("process_status"), "completed");
  ASSERT_EQ(shell.review->records().size(), 1u);
  EXPECT_EQ(shell.review->records()[0].request.command, "  echo hi  ");
}

TEST(ShellExecLocal, ArgumentsOverrideTheSnapshotAndOnlyTheyAreEchoed) {
  LocalShell shell;
  auto args = shell_exec_args("echo A=$A B=$B");
  args.environment = std::map<std::string, std::string>{{"A", "1"}};
  const auto ran = run_shell_exec(shell.context({{"A", "0"}, {"B", "2"}, {"TOKEN", "secret"}}), args);
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  EXPECT_EQ(ran->value.at("stdout"), "A=1 B=2\n");
  EXPECT_EQ(ran->value.at("environment"), (Json{{"A", "1"}}));
  ASSERT_EQ(shell.review->records().size(), 1u);
  EXPECT_EQ(shell.review->records()[0].request.environment_keys, (std::vector<std::string>{"A", "B", "TOKEN"}));
}

TEST(ShellExecLocal, ZeroTimeoutKillsAtTheFirstPollAndSaysSo) {
  LocalShell shell(milliseconds(0), milliseconds(1000));
  const auto ran = run_shell_exec(shell.context(), shell_exec_args("printf x >&2; sleep 5", 0));
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  EXPECT_EQ(ran->value.at("stderr"), "x\nshell command timed out");
  EXPECT_EQ(ran->value.at("metadata").at("timed_out"), true);
  EXPECT_EQ(ran->value.at("metadata").at("timeout_seconds"), 0);
  EXPECT_EQ(ran->value.at("metadata").at("process_status"), "killed");
}

TEST(ShellExecLocal, CancellingTheRunWhilePollingKillsTheProcess) {
  LocalShell shell;
  const auto marker = unique_marker();
  auto tool_context = shell.context();
  std::thread canceller([token = tool_context.cancellation_token] {
    std::this_thread::sleep_for(milliseconds(300));
    token.cancel();
  });
  const auto ran = run_shell_exec(tool_context, shell_exec_args("sleep 5; : " + marker));
  canceller.join();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error().kind(), ToolError::Kind::cancelled);
  EXPECT_EQ(ran.error().message(), "agent run cancellation requested");
  EXPECT_TRUE(process_gone_soon(marker));
}

TEST(ShellExecLocal, AnAbandonedCallLeavesNoProcess) {
  {
    // Dropped while the provider is still starting the process: the start task kills it.
    LocalShell shell(milliseconds(300), milliseconds(0));
    const auto marker = unique_marker();
    EXPECT_TRUE(drop_call_after(shell.context(), shell_exec_args("sleep 5; : " + marker), milliseconds(50)));
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_TRUE(process_gone_soon(marker));
  }
  {
    // Dropped while polling.
    LocalShell shell;
    const auto marker = unique_marker();
    EXPECT_TRUE(drop_call_after(shell.context(), shell_exec_args("sleep 5; : " + marker), milliseconds(300)));
    EXPECT_TRUE(process_gone_soon(marker));
  }
}

TEST(ShellExecLocal, ABackgroundProcessOutlivesItsCall) {
  LocalShell shell;
  const auto marker = unique_marker();
  const auto ran = run_shell_exec(shell.context(), shell_exec_args("sleep 5; : " + marker, 30, true));
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  EXPECT_EQ(ran->value.at("status"), "running");
  EXPECT_EQ(ran->value.at("command"), "sleep 5; : " + marker);
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_TRUE(process_with_marker_running(marker));
  const auto killed = async::block_on(shell.provider->kill_process(ran->value.at("process_id")));
  EXPECT_TRUE(killed.has_value());
  EXPECT_TRUE(process_gone_soon(marker));
}

TEST(ShellExecPolling, DeadlinesSaturateAtTheClocksEnd) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  EXPECT_EQ(process_polling_deadline(now, 5), now + std::chrono::seconds(5));
  EXPECT_EQ(process_polling_deadline(now, std::numeric_limits<std::uint64_t>::max()), std::nullopt);
  EXPECT_EQ(process_polling_deadline(Clock::time_point::max() - std::chrono::seconds(2), 5), std::nullopt);

  // A model's largest timeout runs a quick command to its end rather than timing it out at once.
  LocalShell shell;
  auto started = async::block_on(shell.provider->start_process({"echo done", std::nullopt, std::nullopt, {}}));
  ASSERT_TRUE(started.has_value());
  const auto tool_context = shell.context();
  const auto finished = async::block_on(wait_process_polling(shell.provider, "shell_exec", started->process_id,
                                                             std::numeric_limits<std::uint64_t>::max(), tool_context,
                                                             true));
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_EQ(finished->status, ShellProcessStatus::completed);
  EXPECT_EQ(finished->stdout, "done\n");

  // Past the deadline of an injected clock without kill_on_timeout: the running snapshot, untouched.
  auto sleeping = async::block_on(shell.provider->start_process({"sleep 5", std::nullopt, std::nullopt, {}}));
  ASSERT_TRUE(sleeping.has_value());
  int reads = 0;
  const auto jumping_clock = [&reads] { return Clock::time_point() + std::chrono::hours(reads++ == 0 ? 0 : 1); };
  const auto waited = async::block_on(
      wait_process_polling(shell.provider, "shell_wait", sleeping->process_id, 60, tool_context, false, jumping_clock));
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->status, ShellProcessStatus::running);
  EXPECT_FALSE(waited->metadata.contains("timed_out"));
  (void)async::block_on(shell.provider->kill_process(sleeping->process_id));
}

TEST(ShellExecProviders, ChoiceFollowsModePlatformAndHandles) {
  const auto scripted = [](std::optional<std::string> platform) {
    ScriptedEnvironmentProvider::Script script;
    script.review.shell_platform = std::move(platform);
    return std::make_shared<ScriptedEnvironmentProvider>("scripted", std::move(script));
  };
  {
    auto provider = scripted("virtual");
    tools::ToolContext tool_context;
    tool_context.dependencies.insert(EnvironmentHandle{provider});
    tool_context.dependencies.insert(ProcessShellHandle{provider});
    (void)run_shell_exec(tool_context, shell_exec_args("echo hi"));
    EXPECT_EQ(provider->calls("run_shell"), 1);
    EXPECT_EQ(provider->calls("start_process"), 0);
  }
  {
    auto provider = scripted("linux");
    tools::ToolContext tool_context;
    tool_context.dependencies.insert(EnvironmentHandle{provider});
    (void)run_shell_exec(tool_context, shell_exec_args("echo hi"));
    EXPECT_EQ(provider->calls("run_shell"), 1);

    const auto background = run_shell_exec(tool_context, shell_exec_args("echo hi", 30, true));
    ASSERT_FALSE(background.has_value());
    EXPECT_EQ(background.error().kind(), ToolError::Kind::user_error);
    EXPECT_EQ(background.error().message(), "ProcessShellHandle dependency is missing from ToolContext");
    EXPECT_EQ(provider->calls("start_process"), 0);
  }
  {
    const auto foreground = run_shell_exec(tools::ToolContext{}, shell_exec_args("echo hi"));
    ASSERT_FALSE(foreground.has_value());
    EXPECT_EQ(foreground.error().kind(), ToolError::Kind::user_error);
    EXPECT_EQ(foreground.error().message(), "EnvironmentHandle host capability is missing from ToolContext");
  }
}

TEST(ShellExecSnapshots, OutputsAndTimeoutMarks) {
  struct Case {
    ShellProcessStatus status;
    std::optional<std::int32_t> return_code;
    std::int32_t expected;
  };
  for (const auto& c : {Case{ShellProcessStatus::completed, std::nullopt, 0},
                        Case{ShellProcessStatus::failed, std::nullopt, -1},
                        Case{ShellProcessStatus::killed, std::nullopt, -1}, Case{ShellProcessStatus::failed, 7, 7},
                        Case{ShellProcessStatus::killed, 0, 0}}) {
    ShellProcessSnapshot snapshot;
    snapshot.process_id = "process_9";
    snapshot.stdout = "out";
    snapshot.status = c.status;
    snapshot.return_code = c.return_code;
    snapshot.metadata = base::JsonObject{{"mode", "shell"}};
    const auto output = shell_output_from_snapshot(snapshot);
    EXPECT_EQ(output.status, c.expected);
    EXPECT_EQ(output.stdout, "out");
    EXPECT_EQ(Json(output.metadata), (Json{{"mode", "shell"},
                                           {"process_id", "process_9"},
                                           {"process_status", base::enum_name(c.status)}}));
  }

  for (const auto& [before, after] : std::vector<std::pair<std::string, std::string>>{
           {"x", "x\nshell command timed out"}, {"", "shell command timed out"}, {"x\n", "x\nshell command timed out"}}) {
    ShellProcessSnapshot snapshot;
    snapshot.stderr = before;
    snapshot.metadata = base::JsonObject{{"timed_out", false}};
    mark_process_timed_out(snapshot, 3);
    EXPECT_EQ(snapshot.stderr, after);
    EXPECT_EQ(Json(snapshot.metadata), (Json{{"timed_out", true}, {"timeout_seconds", 3}}));
  }
}

}  // namespace
}  // namespace quorvantis::bundles
