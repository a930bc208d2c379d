#include "quorvantis/bundles/shell_process_tools.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/bundles/shell_exec.hpp"
#include "quorvantis/bundles/shell_output.hpp"
#include "quorvantis/bundles/shell_testing.hpp"
#include "quorvantis/bundles/shell_toolset.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using std::chrono::milliseconds;
using testing::LocalShell;
using tools::ToolError;

// Starts a background process through `shell_exec`; its process id.
std::string start_background_process(const LocalShell& shell, std::string command) {
  ShellExecArgs args;
  args.command = std::move(command);
  args.background = true;
  const auto started = async::block_on(shell_exec(shell.context(), std::move(args)));
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
  return started ? started->value.at("process_id").get<std::string>() : std::string();
}

tools::ToolOutcome wait_for_process(const LocalShell& shell, const std::string& id, std::uint64_t timeout_seconds) {
  return async::block_on(shell_wait(shell.context(), ShellWaitArgs{id, timeout_seconds}));
}

void expect_process_environment_error(const tools::ToolOutcome& outcome, std::string_view tool) {
  ASSERT_FALSE(outcome.has_value()) << tool;
  EXPECT_EQ(outcome.error().tool_name(), tool);
  EXPECT_NE(outcome.error().kind(), ToolError::Kind::user_error) << tool;
}

TEST(ShellWaitLocal, PollsWaitsAndNeverKillsForItsTimeout) {
  LocalShell shell;
  const auto marker = testing::unique_marker();
  const auto sleeper = start_background_process(shell, "sleep 5; : " + marker);
  const auto t0 = std::chrono::steady_clock::now();
  const auto polled = wait_for_process(shell, sleeper, 0);
  ASSERT_TRUE(polled.has_value()) << polled.error().display();
  EXPECT_EQ(polled->value.at("status"), "running");
  EXPECT_EQ(polled->value.at("return_code"), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, milliseconds(500));

  const auto past_timeout = wait_for_process(shell, sleeper, 1);
  ASSERT_TRUE(past_timeout.has_value());
  EXPECT_EQ(past_timeout->value.at("status"), "running");
  EXPECT_FALSE(past_timeout->value.at("metadata").contains("timed_out"));
  EXPECT_TRUE(testing::process_with_marker_running(marker));

  const auto quick = start_background_process(shell, "sleep 1; exit 3");
  const auto t1 = std::chrono::steady_clock::now();
  const auto finished = wait_for_process(shell, quick, 5);
  const auto waited = std::chrono::steady_clock::now() - t1;
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->value.at("status"), "failed");
  EXPECT_EQ(finished->value.at("return_code"), 3);
  EXPECT_LT(waited, milliseconds(3000));

  const auto killed = async::block_on(shell_kill(shell.context(), ProcessIdArgs{sleeper}));
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->value.at("status"), "killed");
  EXPECT_TRUE(testing::process_gone_soon(marker));
  // Killing a finished process answers what the provider answers.
  const auto again = async::block_on(shell_kill(shell.context(), ProcessIdArgs{quick}));
  const auto direct = async::block_on(shell.provider->kill_process(quick));
  ASSERT_EQ(again.has_value(), direct.has_value());
  if (again) {
    EXPECT_EQ(again->value.at("status"), base::enum_name(direct->status));
  }
}

TEST(ShellProcessToolsLocal, InputSignalAndStatus) {
  LocalShell shell;
  EXPECT_EQ(async::block_on(shell_status(shell.context(), {}))->value, (Json{{"processes", Json::array()}}));

  const auto reader = start_background_process(shell, "read x; echo got:$x");
  const auto fed = async::block_on(shell_input(shell.context(), ShellInputArgs{reader, "y", true}));
  ASSERT_TRUE(fed.has_value()) << fed.error().display();
  const auto answered = wait_for_process(shell, reader, 5);
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->value.at("stdout"), "got:y\n");
  expect_process_environment_error(async::block_on(shell_input(shell.context(), ShellInputArgs{reader, "z", false})),
                           "shell_input");

  const auto sleeper = start_background_process(shell, "sleep 30");
  const auto signalled = async::block_on(shell_signal(shell.context(), ShellSignalArgs{sleeper, 15}));
  ASSERT_TRUE(signalled.has_value()) << signalled.error().display();
  const auto ended = wait_for_process(shell, sleeper, 5);
  ASSERT_TRUE(ended.has_value());
  EXPECT_NE(ended->value.at("status"), "running");

  // Small answers are the provider's records exactly.
  const auto listed = async::block_on(shell_status(shell.context(), {}));
  ASSERT_TRUE(listed.has_value());
  const auto records = async::block_on(shell.provider->list_processes());
  ASSERT_TRUE(records.has_value());
  EXPECT_EQ(records->size(), 2u);
  EXPECT_EQ(dump_tool_output(listed->value), dump_tool_output(Json{{"processes", base::to_json(*records)}}));
}

TEST(ShellProcessToolsLocal, UnknownIdsAreEnvironmentErrorsAndMissingHandlesUserErrors) {
  LocalShell shell;
  const auto context = shell.context();
  expect_process_environment_error(async::block_on(shell_wait(context, ShellWaitArgs{"process_0", 0})), "shell_wait");
  expect_process_environment_error(async::block_on(shell_input(context, ShellInputArgs{"process_0", "y", false})),
                           "shell_input");
  expect_process_environment_error(async::block_on(shell_signal(context, ShellSignalArgs{"process_0", 15})), "shell_signal");
  expect_process_environment_error(async::block_on(shell_kill(context, ProcessIdArgs{"process_0"})), "shell_kill");

  tools::ToolContext bare;
  bare.dependencies.insert(EnvironmentHandle{shell.provider});
  const std::vector<std::pair<std::string, tools::ToolOutcome>> missing{
      {"shell_wait", async::block_on(shell_wait(bare, ShellWaitArgs{"process_0", 0}))},
      {"shell_status", async::block_on(shell_status(bare, {}))},
      {"shell_input", async::block_on(shell_input(bare, ShellInputArgs{"process_0", "y", false}))},
      {"shell_signal", async::block_on(shell_signal(bare, ShellSignalArgs{"process_0", 15}))},
      {"shell_kill", async::block_on(shell_kill(bare, ProcessIdArgs{"process_0"}))},
  };
  for (const auto& [tool, outcome] : missing) {
    ASSERT_FALSE(outcome.has_value()) << tool;
    EXPECT_EQ(outcome.error().kind(), ToolError::Kind::user_error) << tool;
    EXPECT_EQ(outcome.error().tool_name(), tool);
    EXPECT_EQ(outcome.error().message(), "ProcessShellHandle dependency is missing from ToolContext");
  }
}

// Answers every process operation with a finished process that printed 100,000 characters, as a
// local provider answers once the process has ended.
class LargeOutputProvider final : public environment::LocalEnvironmentProvider {
 public:
  explicit LargeOutputProvider(environment::LocalEnvironmentProvider base)
      : environment::LocalEnvironmentProvider(std::move(base)) {}

  static environment::ShellProcessSnapshot finished(std::string process_id) {
    environment::ShellProcessSnapshot snapshot;
    snapshot.process_id = std::move(process_id);
    snapshot.command = "yes a";
    snapshot.stdout = std::string(100000, 'a');
    snapshot.status = environment::ShellProcessStatus::completed;
    snapshot.return_code = 0;
    return snapshot;
  }

  environment::EnvironmentTask<environment::ShellProcessSnapshot> wait_process(std::string id, std::uint64_t) override {
    co_return finished(std::move(id));
  }
  environment::EnvironmentTask<std::vector<environment::ShellProcessSnapshot>> list_processes() override {
    co_return std::vector<environment::ShellProcessSnapshot>{finished("process_1")};
  }
  environment::EnvironmentTask<environment::ShellProcessSnapshot> input_process(std::string id, std::string,
                                                                                bool) override {
    co_return finished(std::move(id));
  }
  environment::EnvironmentTask<environment::ShellProcessSnapshot> signal_process(std::string id, std::int32_t) override {
    co_return finished(std::move(id));
  }
  environment::EnvironmentTask<environment::ShellProcessSnapshot> kill_process(std::string id) override {
    co_return finished(std::move(id));
  }
};

TEST(ShellProcessTools, LargeOutputIsCutInEveryAnswer) {
  base::testing::ScratchDir workspace("shell-process-tools");
  auto provider = std::make_shared<LargeOutputProvider>(
      environment::LocalEnvironmentProvider::create(workspace.path()).value());
  tools::ToolContext tool_context;
  tool_context.dependencies.insert(EnvironmentHandle{provider});
  tool_context.dependencies.insert(ProcessShellHandle{provider});

  const std::vector<std::pair<std::string, tools::ToolOutcome>> answers{
      {"shell_wait", async::block_on(shell_wait(tool_context, ShellWaitArgs{"process_1", 5}))},
      {"shell_input", async::block_on(shell_input(tool_context, ShellInputArgs{"process_1", "y", false}))},
      {"shell_signal", async::block_on(shell_signal(tool_context, ShellSignalArgs{"process_1", 15}))},
      {"shell_kill", async::block_on(shell_kill(tool_context, ProcessIdArgs{"process_1"}))},
  };
  // Cut to the stream limit with its log, then shrunk with the rest of the result to its budget.
  for (const auto& [tool, outcome] : answers) {
    ASSERT_TRUE(outcome.has_value()) << tool;
    EXPECT_LT(outcome->value.at("stdout").get<std::string>().size(), 20000u) << tool;
    EXPECT_TRUE(outcome->value.contains("stdout_file_path")) << tool;
    EXPECT_EQ(outcome->value.at("status"), "completed") << tool;
    EXPECT_LE(tool_output_chars(outcome->value), 20000u) << tool;
  }

  // The list is held to the result budget as a whole: saved, and shown as the minimal preview.
  const auto listed = async::block_on(shell_status(tool_context, {}));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->value.at("truncated"), true);
  EXPECT_TRUE(listed->value.contains("output_file_path"));
  EXPECT_LE(tool_output_chars(listed->value), 20000u);
}

TEST(ShellToolset, NameInstructionToolsAndMetadata) {
  const auto toolset = shell_tools();
  EXPECT_EQ(toolset->name(), "shell");
  EXPECT_EQ(toolset->id(), "shell");
  const auto instructions = toolset->get_instructions();
  ASSERT_EQ(instructions.size(), 1u);
  EXPECT_EQ(instructions[0].group, "shell");
  EXPECT_EQ(instructions[0].content,
            "<shell-guidelines>\n"
            "Check the runtime `<environment-context><shell-execution>` context for the active shell dialect before "
            "relying on shell-specific syntax.\n"
            "\n"
            "Large outputs may be saved to stdout_file_path, stderr_file_path, or output_file_path. When a shell "
            "command needs to create scratch files itself, write them under `$TMPDIR` rather than hard-coded "
            "`/tmp/...`; local providers map `$TMPDIR` to a provider-managed, session-scoped directory that file "
            "tools can read.\n"
            "\n"
            "<background-mode>\n"
            "Set background=true for long-running commands such as builds, servers, and test suites. Completed "
            "background processes are automatically reported in context; use shell_wait only when you need results "
            "before proceeding, and use timeout_seconds=0 to poll without blocking.\n"
            "</background-mode>\n"
            "\n"
            "Avoid:\n"
            "- find/grep for searching when glob or grep tools can do the job.\n"
            "- cat/head/tail/ls to inspect files when view and ls can do the job; bounded shell readers are "
            "acceptable when view cannot handle the file size or format.\n"
            "- cd command; use the cwd parameter instead.\n"
            "</shell-guidelines>");

  struct Expected {
    std::string name;
    std::string description;
    bool sequential;
  };
  const std::vector<Expected> expected{
      {"shell_exec", "Run a provider-scoped shell command. Set background=true for a durable background handle.", true},
      {"shell_wait", "Wait for or poll a background shell process.", true},
      {"shell_status", "List background shell process status.", false},
      {"shell_input", "Write text to a background process stdin.", true},
      {"shell_signal", "Send a Unix signal to a background process.", true},
      {"shell_kill", "Terminate and clean up a background shell process.", true},
  };
  const auto tools = toolset->get_tools();
  ASSERT_EQ(tools.size(), expected.size());
  const Json dependencies{{"context_capabilities", {"quorvantis.context.usage"}},
                          {"host_capabilities", Json::array()},
                          {"profile", "filtered"},
                          {"shell_environment", true}};
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->name(), expected[i].name);
    EXPECT_EQ(tools[i]->description(), expected[i].description);
    EXPECT_EQ(tools[i]->sequential().value_or(false), expected[i].sequential) << expected[i].name;
    EXPECT_EQ(tools[i]->strict_schema(), std::nullopt) << expected[i].name;
    Json metadata{{"auto_inherit", false}, {"bundle", "shell"}, {"quorvantis_tool_dependencies", dependencies}};
    if (i == 0) metadata["approval_required"] = true;
    EXPECT_EQ(Json(tools[i]->metadata()), metadata) << expected[i].name;
  }
}

TEST(ShellToolset, ShellExecDecodesItsFiveKeysWithDefaults) {
  auto provider = std::make_shared<environment::testing::ScriptedEnvironmentProvider>(
      "scripted", environment::testing::ScriptedEnvironmentProvider::Script{});
  tools::ToolContext tool_context;
  tool_context.dependencies.insert(EnvironmentHandle{provider});
  const auto exec = shell_tools()->get_tools().at(0);
  (void)async::block_on(exec->call(tool_context, Json{{"command", "echo hi"}, {"timeout", 5}}));
  const auto command = provider->last_shell();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->command, "echo hi");
  EXPECT_EQ(command->timeout_seconds, 180u);
  EXPECT_EQ(command->cwd, std::nullopt);
  EXPECT_EQ(Json(exec->parameters_schema().at("properties")).size(), 5u);
}

}  // namespace
}  // namespace quorvantis::bundles
