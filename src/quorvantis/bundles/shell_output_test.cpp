#include "quorvantis/bundles/shell_output.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using environment::testing::ScriptedEnvironmentProvider;

constexpr std::string_view kStdoutMarker = "...(middle truncated; full output at `stdout_file_path`)...";

std::shared_ptr<ScriptedEnvironmentProvider> shell_saving_provider() {
  return std::make_shared<ScriptedEnvironmentProvider>("scripted", ScriptedEnvironmentProvider::Script{});
}

std::shared_ptr<ScriptedEnvironmentProvider> shell_failing_provider() {
  return std::make_shared<ScriptedEnvironmentProvider>(
      "scripted", ScriptedEnvironmentProvider::Script{
                      .errors = {{"write_scratch_file", environment::EnvironmentError::provider_failed("disk full")}}});
}

tools::ToolContext shell_context_with_limit(std::optional<std::uint64_t> limit) {
  tools::ToolContext tool_context;
  if (limit) {
    context::ToolRuntimeSnapshot snapshot;
    snapshot.tool_config.shell_output_truncate_limit = *limit;
    tool_context.dependencies.insert(std::move(snapshot));
  }
  return tool_context;
}

// "0123456789" repeated, cut to `count` characters.
std::string shell_digit_text(std::size_t count) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<char>('0' + i % 10));
  return out;
}

std::string shell_preview_of(const std::string& text, std::size_t head, std::string_view marker, std::size_t tail) {
  return text.substr(0, head) + "\n" + std::string(marker) + "\n" + text.substr(text.size() - tail);
}

TEST(ShellOutputTruncation, CutsPerStreamAndKeepsTheWholeStreamInALog) {
  const std::string three_bytes = "\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac";
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string expected;  // empty: unchanged
  };
  const std::string fifty_thousand = shell_digit_text(50000);
  const std::vector<Case> cases{
      {shell_digit_text(20), 20, ""},
      {shell_digit_text(21), 20, shell_preview_of(shell_digit_text(21), 10, kStdoutMarker, 10)},
      {fifty_thousand, 20000, shell_preview_of(fifty_thousand, 10000, kStdoutMarker, 10000)},
      {shell_digit_text(8), 5, shell_preview_of(shell_digit_text(8), 3, kStdoutMarker, 2)},
      {shell_digit_text(8), 1, "0\n" + std::string(kStdoutMarker) + "\n"},
      {three_bytes, 10, ""},
      {three_bytes, 9, "\u20ac\u20ac\u20ac\u20ac\u20ac\n" + std::string(kStdoutMarker) + "\n\u20ac\u20ac\u20ac\u20ac"},
  };
  const std::regex log_name("^stdout-[0-9a-f]{32}\\.log$");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    auto provider = shell_saving_provider();
    const auto cut = async::block_on(truncate_shell_output(provider, "stdout", c.text, c.limit));
    const auto log = provider->call_log();
    if (c.expected.empty()) {
      EXPECT_EQ(cut.text, c.text) << i;
      EXPECT_EQ(cut.file_path, std::nullopt) << i;
      EXPECT_TRUE(log.empty()) << i;
      continue;
    }
    EXPECT_EQ(cut.text, c.expected) << i;
    ASSERT_EQ(log.size(), 1u) << i;
    EXPECT_TRUE(std::regex_match(log[0].arguments.at(0), log_name)) << log[0].arguments.at(0);
    EXPECT_EQ(log[0].arguments.at(1), c.text) << i;
    ASSERT_TRUE(cut.file_path.has_value()) << i;
    EXPECT_NE(cut.file_path->find(log[0].arguments.at(0)), std::string::npos) << *cut.file_path;
  }
}

TEST(ShellOutputTruncation, AFailedOrImpossibleSaveSaysTheOutputIsUnavailable) {
  const std::string text = shell_digit_text(30);
  const std::string expected = shell_preview_of(text, 5, kShellStreamUnavailableMarker, 5);
  for (const auto& provider : {std::shared_ptr<environment::EnvironmentProvider>(shell_failing_provider()),
                               std::shared_ptr<environment::EnvironmentProvider>()}) {
    const auto cut = async::block_on(truncate_shell_output(provider, "stderr", text, 10));
    EXPECT_EQ(cut.text, expected);
    EXPECT_EQ(cut.file_path, std::nullopt);
  }
}

// {"stdout": "..."} of exactly `chars` compact characters.
Json stdout_result_of_size(std::size_t chars) { return Json{{"stdout", shell_digit_text(chars - 13)}}; }

TEST(ShellResultGuard, BudgetIsTheLimitButAtLeastTwentyThousand) {
  struct Case {
    std::uint64_t limit;
    std::size_t budget;
  };
  for (const auto c : {Case{5000, 20000}, Case{30000, 30000}, Case{20000, 20000}}) {
    const auto tool_context = shell_context_with_limit(c.limit);
    const Json fits = stdout_result_of_size(c.budget);
    ASSERT_EQ(tool_output_chars(fits), c.budget);
    EXPECT_EQ(async::block_on(guard_shell_result(nullptr, tool_context, "shell-exec", fits)), fits) << c.limit;
    const Json over = stdout_result_of_size(c.budget + 1);
    const Json guarded = async::block_on(guard_shell_result(nullptr, tool_context, "shell-exec", over));
    EXPECT_EQ(guarded.value("truncated", false), true) << c.limit;
    EXPECT_LE(tool_output_chars(guarded), c.budget) << c.limit;
  }
}

TEST(ShellResultGuard, SavesMarksAndShrinksStreamsAroundTheResultMarker) {
  const auto tool_context = shell_context_with_limit(std::nullopt);
  auto provider = shell_saving_provider();
  const Json value{{"command", "make"},
                   {"hint", "Earlier hint"},
                   {"stdout", shell_digit_text(30000)},
                   {"stderr", shell_digit_text(30000)},
                   {"return_code", 2}};
  const auto guarded = async::block_on(guard_shell_result(provider, tool_context, "shell-exec", value));

  const auto log = provider->call_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(std::regex_match(log[0].arguments.at(0), std::regex("^shell-exec-[0-9a-f]{32}\\.json$")));
  EXPECT_EQ(log[0].arguments.at(1), dump_tool_output(value));

  EXPECT_EQ(guarded.at("truncated"), true);
  const std::string path = guarded.at("output_file_path");
  EXPECT_NE(path.find(log[0].arguments.at(0)), std::string::npos);
  EXPECT_EQ(guarded.at("hint"), "Earlier hint. Output too large (" + std::to_string(tool_output_chars(value)) +
                                    " chars). Full shell result saved to `output_file_path`. Use `view` to inspect it.");
  const std::string marker = "\n...(middle truncated; full shell result saved in `output_file_path`)...\n";
  for (const char* stream : {"stdout", "stderr"}) {
    const std::string cut = guarded.at(stream);
    EXPECT_NE(cut.find(marker), std::string::npos) << stream;
    EXPECT_EQ(cut.substr(0, 10), "0123456789") << stream;
  }
  EXPECT_EQ(guarded.at("command"), "make");
  EXPECT_LE(tool_output_chars(guarded), 20000u);

  // Not an object: wrapped, and with nothing to shrink it becomes the minimal preview.
  const auto wrapped = async::block_on(guard_shell_result(nullptr, tool_context, "shell-exec", Json(shell_digit_text(25000))));
  EXPECT_EQ(wrapped, (Json{{"truncated", true},
                           {"hint", "Output too large (25002 chars). Failed to save full shell result; showing a "
                                    "bounded preview."}}));
}

environment::ShellOutput shell_output_of(std::string stdout_text, base::JsonObject metadata = {}) {
  environment::ShellOutput output;
  output.stdout = std::move(stdout_text);
  output.stderr = "warn";
  output.status = 3;
  output.metadata = std::move(metadata);
  return output;
}

TEST(ShellResults, ForegroundResultCarriesOnlyTheCallsOwnEnvironment) {
  const auto tool_context = shell_context_with_limit(std::nullopt);
  ShellExecArgs args;
  args.command = " echo hi ";
  args.timeout_seconds = 7;
  args.environment = std::map<std::string, std::string>{{"A", "1"}};
  // The command ran with the merged {A: 1, TOKEN: secret}; the host's TOKEN stays out of the answer.
  const auto with_argument =
      async::block_on(shell_exec_output_result(shell_output_of("hi\n"), tool_context, shell_saving_provider(), args));
  EXPECT_EQ(with_argument.value, (Json{{"command", " echo hi "},
                                       {"timeout_seconds", 7},
                                       {"environment", {{"A", "1"}}},
                                       {"cwd", nullptr},
                                       {"return_code", 3},
                                       {"stdout", "hi\n"},
                                       {"stderr", "warn"}}));
  EXPECT_FALSE(with_argument.model_content.has_value());
  EXPECT_TRUE(with_argument.metadata.empty());

  args.environment.reset();
  args.cwd = "src";
  const auto without_argument = async::block_on(shell_exec_output_result(
      shell_output_of(shell_digit_text(30), base::JsonObject{{"duration_ms", 5}}), shell_context_with_limit(10), shell_saving_provider(), args));
  EXPECT_EQ(without_argument.value.at("environment"), Json::object());
  EXPECT_EQ(without_argument.value.at("cwd"), "src");
  EXPECT_EQ(without_argument.value.at("metadata"), (Json{{"duration_ms", 5}}));
  EXPECT_TRUE(without_argument.value.contains("stdout_file_path"));
  EXPECT_FALSE(without_argument.value.contains("stderr_file_path"));
}

environment::ShellProcessSnapshot running_process_snapshot(std::string stdout_text) {
  environment::ShellProcessSnapshot snapshot;
  snapshot.process_id = "proc-1";
  snapshot.command = "sleep 1";
  snapshot.stdout = std::move(stdout_text);
  snapshot.status = environment::ShellProcessStatus::running;
  return snapshot;
}

TEST(ShellResults, ProcessResultAlwaysHasMetadataAndWritesNothingWithoutAnEnvironment) {
  const auto small = async::block_on(process_result(shell_context_with_limit(std::nullopt), running_process_snapshot("out")));
  EXPECT_EQ(small.value, (Json{{"process_id", "proc-1"},
                               {"command", "sleep 1"},
                               {"status", "running"},
                               {"stdout", "out"},
                               {"stderr", ""},
                               {"return_code", nullptr},
                               {"metadata", Json::object()}}));

  // A process shell alone (no EnvironmentHandle): nothing is saved, neither streams nor result.
  auto shell = shell_saving_provider();
  auto tool_context = shell_context_with_limit(std::nullopt);
  tool_context.dependencies.insert(ProcessShellHandle{shell});
  const auto big = async::block_on(process_result(tool_context, running_process_snapshot(shell_digit_text(100000))));
  EXPECT_EQ(shell->calls("write_scratch_file"), 0);
  EXPECT_EQ(big.value.at("truncated"), true);
  EXPECT_FALSE(big.value.contains("output_file_path"));
  EXPECT_FALSE(big.value.contains("stdout_file_path"));
  EXPECT_NE(big.value.at("hint").get<std::string>().find("Failed to save full shell result"), std::string::npos);

  // Within the result budget only the stream is cut; with an EnvironmentHandle it goes to a log.
  auto small_limit = shell_context_with_limit(1000);
  small_limit.dependencies.insert(ProcessShellHandle{shell});
  const auto unsaved = async::block_on(process_result(small_limit, running_process_snapshot(shell_digit_text(5000))));
  EXPECT_EQ(unsaved.value.at("stdout"), shell_preview_of(shell_digit_text(5000), 500, kShellStreamUnavailableMarker, 500));
  EXPECT_FALSE(unsaved.value.contains("truncated"));
  EXPECT_EQ(shell->calls("write_scratch_file"), 0);

  auto environment_provider = shell_saving_provider();
  small_limit.dependencies.insert(EnvironmentHandle{environment_provider});
  const auto saved = async::block_on(process_result(small_limit, running_process_snapshot(shell_digit_text(5000))));
  EXPECT_TRUE(saved.value.contains("stdout_file_path"));
  EXPECT_EQ(environment_provider->calls("write_scratch_file"), 1);
}

TEST(ShellResultGuard, TooBigAfterShrinkingBecomesTheMinimalPreview) {
  const auto tool_context = shell_context_with_limit(std::nullopt);
  ShellExecArgs args;
  args.command = "env";
  args.environment = std::map<std::string, std::string>{{"BIG", shell_digit_text(30000)}};
  const auto foreground =
      async::block_on(shell_exec_output_result(shell_output_of("ok"), tool_context, shell_failing_provider(), args));
  EXPECT_EQ(foreground.value,
            (Json{{"command", "env"},
                  {"return_code", 3},
                  {"truncated", true},
                  {"hint", "Output too large (30121 chars). Failed to save full shell result; showing a bounded "
                           "preview."}}));

  auto snapshot = running_process_snapshot("out");
  snapshot.status = environment::ShellProcessStatus::completed;
  snapshot.return_code = 0;
  snapshot.metadata = base::JsonObject{{"note", shell_digit_text(30000)}};
  auto provider = std::make_shared<ScriptedEnvironmentProvider>(
      "scripted", ScriptedEnvironmentProvider::Script{.scratch_path = "/scratch/result.json"});
  auto with_environment = shell_context_with_limit(std::nullopt);
  with_environment.dependencies.insert(EnvironmentHandle{provider});
  const auto process = async::block_on(process_result(with_environment, snapshot));
  EXPECT_EQ(process.value, (Json{{"process_id", "proc-1"},
                                 {"command", "sleep 1"},
                                 {"status", "completed"},
                                 {"return_code", 0},
                                 {"truncated", true},
                                 {"output_file_path", "/scratch/result.json"},
                                 {"hint", "Output too large (30130 chars). Full shell result saved to "
                                          "`output_file_path`. Use `view` to inspect it."}}));
}

}  // namespace
}  // namespace quorvantis::bundles
