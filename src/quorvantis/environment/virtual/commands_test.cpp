// The in-memory provider's listings, glob, canned commands, simulated processes and context block.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/virtual_provider.hpp"
#include "quorvantis/environment/virtual_provider_testing.hpp"

namespace quorvantis::environment {
namespace {

using async::block_on;
using Error = EnvironmentError;
using Strings = std::vector<std::string>;

Strings matched_paths(const EnvironmentResult<std::vector<FileGlobMatch>>& matches) {
  Strings out;
  for (const auto& m : matches.value()) out.push_back(m.path);
  return out;
}

TEST(VirtualListing, ListsWholeKeysBelowThePath) {
  auto p = VirtualEnvironmentProvider::create().with_file("src/main.rs", "fn main() {}");
  ASSERT_TRUE(p.write_scratch_file_now("out.txt", "bytes").has_value());
  ASSERT_TRUE(p.create_dir_now("docs", false).has_value());
  const Strings top = {".quorvantis/scratch/out.txt", "docs", "src/main.rs"};
  EXPECT_EQ(p.list_now(""), top);
  EXPECT_EQ(p.list_now("."), top);
  EXPECT_EQ(block_on(p.list(".")), top);

  auto q = VirtualEnvironmentProvider::create().with_file("src/main.rs", "").with_file("src/lib/a.rs", "");
  struct Case {
    std::string path;
    EnvironmentResult<Strings> want;
  };
  const Case cases[] = {
      {"src", Strings{"src/lib/a.rs", "src/main.rs"}},
      {"src/", Strings{"src/lib/a.rs", "src/main.rs"}},
      {"./src", Strings{"src/lib/a.rs", "src/main.rs"}},
      {"src/lib", Strings{"src/lib/a.rs"}},
      {"missing", Strings{}},
      {"src/main.rs", Strings{}},  // a file has no entries
      {"/", std::unexpected(Error::invalid_request("/"))},
      {"../x", std::unexpected(Error::invalid_request("../x"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(q.list_now(c.path), c.want) << c.path;
    auto limited = q.list_with_options_now(c.path, {.ignore_patterns = {}, .max_entries = 1});
    if (c.want) {
      EXPECT_EQ(limited->total_entries, c.want->size()) << c.path;
    } else {
      EXPECT_EQ(limited.error(), c.want.error()) << c.path;
    }
  }
}

TEST(VirtualListing, LimitedListingKeepsTheSmallest) {
  auto p = VirtualEnvironmentProvider::create()
               .with_file("e", "")
               .with_file("c", "")
               .with_file("a", "")
               .with_file("node_modules/x.js", "")
               .with_file("lib/node_modules/y.js", "");
  ASSERT_TRUE(p.write_scratch_file_now("d", "").has_value());
  ASSERT_TRUE(p.create_dir_now("b", false).has_value());
  const FileListOptions drop_modules{.ignore_patterns = {"node_modules"}, .max_entries = 0};
  struct Case {
    std::uint64_t max_entries;
    FileListResult want;
  };
  const Strings all = {".quorvantis/scratch/d", "a", "b", "c", "e"};
  const Case cases[] = {
      {2, {.entries = {".quorvantis/scratch/d", "a"}, .truncated = true, .total_entries = 5}},
      {5, {.entries = all, .truncated = false, .total_entries = 5}},
      {0, {.entries = all, .truncated = false, .total_entries = 5}},
      {9, {.entries = all, .truncated = false, .total_entries = 5}},
  };
  for (const auto& c : cases) {
    auto options = drop_modules;
    options.max_entries = c.max_entries;
    EXPECT_EQ(p.list_with_options_now("", options), c.want) << c.max_entries;
  }
  EXPECT_EQ(p.list_with_options_now("", {.ignore_patterns = {}, .max_entries = 0})->total_entries, 7u);

  // A key that is a file and an explicit directory: once unlimited, twice (counted twice) limited.
  auto both = VirtualEnvironmentProvider::create().with_file("x", "").with_file("y", "");
  ASSERT_TRUE(both.directories->lock().value()->insert("x").second);
  EXPECT_EQ(both.list_now(""), (Strings{"x", "y"}));
  EXPECT_EQ(both.list_with_options_now("", {}), (FileListResult{.entries = {"x", "y"}, .total_entries = 2}));
  EXPECT_EQ(both.list_with_options_now("", {.ignore_patterns = {}, .max_entries = 3}),
            (FileListResult{.entries = {"x", "x", "y"}, .truncated = false, .total_entries = 3}));
  EXPECT_EQ(both.list_with_options_now("", {.ignore_patterns = {}, .max_entries = 2}),
            (FileListResult{.entries = {"x", "x"}, .truncated = true, .total_entries = 3}));
}

TEST(VirtualListing, GlobOverKeysAndImpliedDirectories) {
  auto p = VirtualEnvironmentProvider::create()
               .with_file("src/main.rs", "")
               .with_file("src/lib/a.rs", "")
               .with_file("src/readme.md", "")
               .with_file(".github/workflows/ci.yml", "")
               .with_file(".github/CODEOWNERS", "")
               .with_file(".agents", "")
               .with_file("x/.agents/skills/a.md", "")
               .with_file("x/.env", "");
  ASSERT_TRUE(p.create_dir_now("empty", false).has_value());
  struct Case {
    std::string path;
    std::string pattern;
    FileGlobOptions options;
    Strings want;
  };
  const Case cases[] = {
      {"src", "*.rs", {}, {"src/lib/a.rs", "src/main.rs"}},
      {"/src/", "*.rs", {}, {"src/lib/a.rs", "src/main.rs"}},
      {"./src", "*.rs", {}, {"src/lib/a.rs", "src/main.rs"}},
      {"src", "src", {}, {}},  // the base itself is never a match
      {"", "src", {}, {"src"}},  // an implied directory is a candidate
      {"/", "src", {}, {"src"}},
      {".", "empty", {}, {"empty"}},
      {"src", "lib", {}, {"src/lib"}},
      {".github", "*", {}, {".github/CODEOWNERS", ".github/workflows", ".github/workflows/ci.yml"}},
      {"", ".github", {}, {}},
      {"", ".github", {.max_results = 0, .include_hidden = true, .include_ignored = false}, {".github"}},
      // A file named .agents at the base is hidden; below, .agents passes only as the first segment.
      {"", ".agents", {}, {}},
      {"x", ".agents", {}, {"x/.agents"}},
      {"x", "**/*.md", {}, {"x/.agents/skills/a.md"}},
      {"x", ".env", {}, {}},
      {"", "*.rs", {.max_results = 1, .include_hidden = false, .include_ignored = false}, {"src/lib/a.rs"}},
      {"nothing", "*", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(matched_paths(p.glob_now(c.path, c.pattern, c.options)), c.want) << c.path << " " << c.pattern;

  auto dir = VirtualEnvironmentProvider::create().with_file("a.txt", "");
  ASSERT_TRUE(dir.create_dir_now(".agents", false).has_value());
  EXPECT_EQ(matched_paths(dir.glob_now("", ".agents", {})), Strings{".agents"});
  EXPECT_EQ(p.glob_now("", "[z-a]", {}).error().kind(), Error::Kind::invalid_request);

  // The interface's default grep runs over this glob and read_text.
  auto texts = VirtualEnvironmentProvider::create().with_file("src/a.rs", "one\nfn two\n").with_file("b.md", "fn");
  auto hits = block_on(texts.grep("src", "fn", {})).value();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "src/a.rs");
  EXPECT_EQ(hits[0].line_number, 2u);
}

TEST(VirtualCommands, CannedOutputsAndTheGate) {
  const ShellOutput listing{.stdout = "a\nb\n", .stderr = "warn", .metadata = {{"k", 1}}, .status = 3};
  const ShellOutput status{.stdout = " M x\n", .stderr = "", .metadata = {}, .status = 0};
  auto p = VirtualEnvironmentProvider::create()
               .with_shell_output("ls -la", listing)
               .with_shell_output("git status --short", status);
  EXPECT_EQ(p.run_shell_now({.command = "ls -la"}), listing);
  EXPECT_EQ(block_on(p.run_shell({.command = "ls -la", .timeout_seconds = 1, .cwd = "nowhere",
                                  .environment = {{"A", "1"}}})),
            listing);
  EXPECT_EQ(p.run_shell_now({.command = "ls  -la"}), std::unexpected(Error::not_found("ls  -la")));
  EXPECT_EQ(Error::not_found("ls  -la").display(), "environment resource not found: ls  -la");
  EXPECT_EQ(p.run_program_now({.program = "git", .args = {"status", "--short"}, .environment = {{"A", "1"}}}), status);
  EXPECT_EQ(block_on(p.run_program({.program = "ls", .args = {"-la"}})), listing);
  EXPECT_EQ(p.run_program_now({.program = "git", .args = {"log"}}), std::unexpected(Error::not_found("git log")));

  EnvironmentPolicy listed;
  listed.shell = {.allowed_programs = {"git"}, .allow_shell = true};
  auto gated =
      VirtualProviderTesting::create_with_policy("gated", listed).with_shell_output("git status --short", status);
  EXPECT_EQ(gated.run_shell_now({.command = "git status --short"}),
            std::unexpected(Error::access_denied("git status --short")));
  EXPECT_EQ(gated.start_process_now({.command = "git status --short"}),
            std::unexpected(Error::access_denied("git status --short")));
  EXPECT_EQ(gated.run_program_now({.program = "git", .args = {"status", "--short"}}), status);
  EXPECT_EQ(gated.run_program_now({.program = "ls", .args = {"-la"}}), std::unexpected(Error::access_denied("ls -la")));
  EXPECT_EQ(gated.run_program_now({.program = "git", .args = {"status", "--short"}, .environment = {{"A", "1"}}}),
            std::unexpected(Error::invalid_request("environment overrides are not allowed for allowlisted direct programs")));
  EnvironmentPolicy off;
  off.shell = {.allowed_programs = {}, .allow_shell = false};
  auto closed = VirtualProviderTesting::create_with_policy("closed", off);
  EXPECT_EQ(closed.start_program_now({.program = "ls", .args = {"-la"}}), std::unexpected(Error::access_denied("ls -la")));
  EXPECT_EQ(closed.run_shell_now({.command = "ls"}), std::unexpected(Error::access_denied("ls")));
}

TEST(VirtualProcesses, SimulatedRecords) {
  auto p = VirtualEnvironmentProvider::create();
  auto first = p.start_process_now({.command = "sleep 1", .timeout_seconds = 5, .cwd = "src"}).value();
  auto second = block_on(p.start_program({.program = "npm", .args = {"run", "dev"}, .environment = {{"B", "2"}}})).value();
  EXPECT_EQ(base::Json(to_json(first)),
            base::Json::parse(R"({"command":"sleep 1","metadata":{"cwd":"src","execution_mode":"shell",)"
                              R"("process_isolation":"unix_process_group","timeout_seconds":5},)"
                              R"("process_id":"process_1","status":"running","stderr":"","stdout":""})"));
  EXPECT_EQ(second.process_id, "process_2");
  EXPECT_EQ(second.command, "npm run dev");
  EXPECT_EQ(second.metadata.at("execution_mode"), "program");
  EXPECT_EQ(second.metadata.at("environment_variables"), base::Json::array({"B"}));

  EXPECT_EQ(block_on(p.wait_process("process_1", 1000)), first);
  auto input = p.input_process_now("process_1", "yes", true).value();
  EXPECT_EQ(input.metadata.at("last_input"), "yes");
  EXPECT_EQ(input.metadata.at("close_stdin"), true);
  input = p.input_process_now("process_1", "no", false).value();
  EXPECT_EQ(input.metadata.at("last_input"), "no");
  EXPECT_EQ(input.metadata.at("close_stdin"), false);
  auto signalled = p.signal_process_now("process_1", 15).value();
  EXPECT_EQ(signalled.metadata.at("last_signal"), 15);
  EXPECT_EQ(signalled.status, ShellProcessStatus::running);
  EXPECT_EQ(p.signal_process_now("process_1", -3)->metadata.at("last_signal"), -3);
  auto killed = block_on(p.kill_process("process_1")).value();
  EXPECT_EQ(killed.status, ShellProcessStatus::killed);
  EXPECT_FALSE(killed.return_code.has_value());
  EXPECT_EQ(p.wait_process_now("process_1")->status, ShellProcessStatus::killed);
  EXPECT_EQ(p.kill_process_now("process_1")->status, ShellProcessStatus::killed);
  EXPECT_EQ(p.input_process_now("process_1", "still", false)->metadata.at("last_input"), "still");

  const auto missing = std::unexpected(Error::not_found("process_99"));
  EXPECT_EQ(p.wait_process_now("process_99"), missing);
  EXPECT_EQ(p.input_process_now("process_99", "", false), missing);
  EXPECT_EQ(p.signal_process_now("process_99", 1), missing);
  EXPECT_EQ(p.kill_process_now("process_99"), missing);
  EXPECT_EQ(p.wait_process_now("1"), std::unexpected(Error::not_found("1")));

  for (int i = 0; i < 9; ++i) ASSERT_TRUE(p.start_process_now({.command = "true"}).has_value());
  Strings ids;
  const auto listed = block_on(p.list_processes()).value();
  for (const auto& s : listed) ids.push_back(s.process_id);
  EXPECT_EQ(ids, (Strings{"process_1", "process_10", "process_11", "process_2", "process_3", "process_4", "process_5",
                          "process_6", "process_7", "process_8", "process_9"}));

  VirtualProviderTesting::poison(p, VirtualProviderTesting::Collection::processes);
  EXPECT_EQ(p.start_process_now({.command = "true"}),
            std::unexpected(Error::provider_failed("poisoned lock: another task failed inside")));
}

TEST(VirtualProcesses, ConcurrentStartsGetDistinctIds) {
  auto p = VirtualEnvironmentProvider::create();
  std::vector<std::string> ids(16);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] { ids[i] = p.start_process_now({.command = std::to_string(i)}).value().process_id; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 16u);
  EXPECT_EQ(p.list_processes_now()->size(), 16u);
}

TEST(VirtualContext, Blocks) {
  EXPECT_EQ(block_on(VirtualEnvironmentProvider::create().render_environment_context()).value(),
            "<environment-context>\n"
            "  <file-system>\n"
            "    <provider-id>virtual</provider-id>\n"
            "    <default-directory>.</default-directory>\n"
            "    <file-trees>\n"
            "    </file-trees>\n"
            "  </file-system>\n"
            "  <shell-execution>\n"
            "  </shell-execution>\n"
            "</environment-context>");
  auto p = VirtualEnvironmentProvider::create("mem").with_file("src/main.rs", "").with_file("README.md", "");
  ASSERT_TRUE(p.create_dir_now("empty", false).has_value());
  EXPECT_EQ(p.render_environment_context_now().value(),
            "<environment-context>\n"
            "  <file-system>\n"
            "    <provider-id>mem</provider-id>\n"
            "    <default-directory>.</default-directory>\n"
            "    <file-trees>\n"
            "      <directory path=\".\">\n"
            "src/main.rs\n"
            "README.md\n"
            "      </directory>\n"
            "    </file-trees>\n"
            "  </file-system>\n"
            "  <shell-execution>\n"
            "  </shell-execution>\n"
            "</environment-context>");

  const auto review = p.shell_review_context();
  EXPECT_EQ(review.allowed_paths, Strings{"."});
  EXPECT_EQ(review.default_cwd, ".");
  EXPECT_EQ(review.shell_platform, "virtual");
  EXPECT_FALSE(review.shell_executable.has_value());
}

}  // namespace
}  // namespace quorvantis::environment
