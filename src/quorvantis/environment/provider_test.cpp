#include "quorvantis/environment/provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/glob_testing.hpp"
#include "quorvantis/environment/search.hpp"

namespace quorvantis::environment {
namespace {

using async::run_local;
using testing::paths_of;

// A provider of files in a map that offers only id, list, stat and read_text (the rest refuse),
// and counts its reads. `list` answers the listing set for the path, else every key.
class MapProvider : public EnvironmentProvider {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> dirs;
  std::set<std::string> unreadable;
  std::map<std::string, std::vector<std::string>> listings;
  std::vector<std::string> reads;

  std::string id() const override { return "map"; }
  EnvironmentTask<std::string> read_text(std::string path) override {
    reads.push_back(path);
    if (unreadable.contains(path)) co_return std::unexpected(EnvironmentError::invalid_request("binary"));
    auto it = files.find(path);
    if (it == files.end()) co_return std::unexpected(EnvironmentError::not_found(path));
    co_return it->second;
  }
  EnvironmentTask<FileStat> stat(std::string path) override {
    if (dirs.contains(path)) co_return FileStat{.size = 0, .is_file = false, .is_dir = true};
    if (auto it = files.find(path); it != files.end()) co_return FileStat{.size = it->second.size(), .is_file = true};
    co_return std::unexpected(EnvironmentError::not_found(path));
  }
  EnvironmentTask<std::vector<std::string>> list(std::string path) override {
    if (auto it = listings.find(path); it != listings.end()) co_return it->second;
    std::vector<std::string> out;
    for (const auto& [k, v] : files) out.push_back(k);
    co_return out;
  }

  EnvironmentTask<std::string> read_bytes(std::string, std::uint64_t, std::optional<std::uint64_t>) override {
    co_return refuse();
  }
  EnvironmentTask<void> write_text(std::string, std::string) override { co_return refuse(); }
  EnvironmentTask<void> create_dir(std::string, bool) override { co_return refuse(); }
  EnvironmentTask<void> delete_path(std::string, bool) override { co_return refuse(); }
  EnvironmentTask<void> move_path(std::string, std::string, bool) override { co_return refuse(); }
  EnvironmentTask<void> copy_path(std::string, std::string, bool) override { co_return refuse(); }
  EnvironmentTask<std::string> write_scratch_file(std::string, std::string) override { co_return refuse(); }
  EnvironmentTask<ShellOutput> run_shell(ShellCommand) override { co_return refuse(); }
  EnvironmentTask<std::optional<std::string>> render_environment_context() override { co_return refuse(); }
  EnvironmentTask<EnvironmentState> export_state() override { co_return refuse(); }

 private:
  static std::unexpected<EnvironmentError> refuse() {
    return std::unexpected(EnvironmentError::unsupported("not offered by the test provider"));
  }
};

// Replaces glob: the default grep must search what this glob answers.
class OwnGlobProvider : public MapProvider {
 public:
  int glob_calls = 0;
  EnvironmentTask<std::vector<FileGlobMatch>> glob(std::string, std::string, FileGlobOptions) override {
    ++glob_calls;
    co_return std::vector<FileGlobMatch>{{.path = "chosen.txt"}};
  }
};

TEST(DefaultOperations, ListWithOptions) {
  MapProvider provider;
  provider.files = {{"a/node_modules/x", ""}, {"b", ""}, {"c", ""}};
  auto run = [&](FileListOptions options) { return run_local(provider.list_with_options("", options)).value(); };
  EXPECT_EQ(run({.ignore_patterns = {"x", ""}}), (FileListResult{.entries = {}, .truncated = false, .total_entries = 0}));
  EXPECT_EQ(run({.ignore_patterns = {"node_modules"}}),
            (FileListResult{.entries = {"b", "c"}, .truncated = false, .total_entries = 2}));
  EXPECT_EQ(run({.max_entries = 0}).truncated, false);
  EXPECT_EQ(run({.max_entries = 3}), (FileListResult{.entries = {"a/node_modules/x", "b", "c"}, .total_entries = 3}));
  EXPECT_EQ(run({.max_entries = 2}),
            (FileListResult{.entries = {"a/node_modules/x", "b"}, .truncated = true, .total_entries = 3}));
}

TEST(DefaultOperations, GlobReportsAndHides) {
  MapProvider provider;
  provider.listings["src"] = {"src/a.rs", "src/b.md"};
  provider.listings["lib"] = {"a.rs", "b.md"};
  EXPECT_EQ(paths_of(run_local(provider.glob("src", "*.rs", {})).value()), (std::vector<std::string>{"src/a.rs"}));
  EXPECT_EQ(paths_of(run_local(provider.glob("lib", "a.rs", {})).value()), (std::vector<std::string>{"lib/a.rs"}));
  // The relative form is what the pattern sees: "src/*.rs" does not match a.rs below src.
  EXPECT_TRUE(run_local(provider.glob("src", "src/*.rs", {})).value().empty());

  provider.listings[""] = {"x/.env", ".git/config", ".agents/skills/a.md", ".agents", "main.rs"};
  provider.dirs = {};
  EXPECT_EQ(paths_of(run_local(provider.glob("", "", {})).value()),
            (std::vector<std::string>{".agents/skills/a.md", "main.rs"}));
  provider.dirs = {".agents"};
  EXPECT_EQ(paths_of(run_local(provider.glob("", "", {})).value()),
            (std::vector<std::string>{".agents/skills/a.md", ".agents", "main.rs"}));
  EXPECT_EQ(paths_of(run_local(provider.glob("", "*.rs", {})).value()), (std::vector<std::string>{"main.rs"}));
  EXPECT_EQ(run_local(provider.glob("", "", {.include_hidden = true})).value().size(), 5u);
  EXPECT_EQ(paths_of(run_local(provider.glob("", "", {.max_results = 1})).value()),
            (std::vector<std::string>{".agents/skills/a.md"}));

  auto bad = run_local(provider.glob("missing-listing", "[ab", {}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), EnvironmentError::Kind::invalid_request);
}

TEST(DefaultOperations, GrepLimitsAndSkips) {
  MapProvider provider;
  provider.files = {{"a.txt", "hit 1\nhit 2\n"}, {"b.txt", "hit\nhit\nhit\nhit\nhit\n"}, {"c.txt", "none\n"}};
  auto hits = run_local(provider.grep("", "hit", {.max_results = 3})).value();
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].path, "a.txt");
  EXPECT_EQ(hits[1].line_number, 2u);
  EXPECT_EQ(hits[2].path, "b.txt");
  EXPECT_EQ(hits[2].line_number, 1u);
  EXPECT_EQ(provider.reads, (std::vector<std::string>{"a.txt", "b.txt"}));

  provider.reads.clear();
  provider.unreadable = {"a.txt"};
  hits = run_local(provider.grep("", "hit", {.max_files = 1})).value();
  EXPECT_EQ(provider.reads, (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(hits.size(), 5u);

  for (const char* pattern : {"(unbalanced", "a\\nb", "[\\x0a]", "\\x{0A}", "x\\012", "\\o{12}", "\\cJ", "\\N{U+000A}",
                              "a\nb"}) {
    provider.reads.clear();
    auto refused = run_local(provider.grep("", pattern, {}));
    ASSERT_FALSE(refused.has_value()) << pattern;
    EXPECT_EQ(refused.error().kind(), EnvironmentError::Kind::invalid_request) << pattern;
    EXPECT_TRUE(provider.reads.empty()) << pattern;
  }
  EXPECT_EQ(run_local(provider.grep("", "(unbalanced", {})).error().message(),
            "missing closing parenthesis at offset 11");
  // Not a line feed: "\\n" is a backslash then n, "\x0b" a vertical tab.
  for (const char* pattern : {"\\\\n", "\\x0b", "\\x{a0}", "\\0"}) {
    EXPECT_TRUE(run_local(provider.grep("", pattern, {})).has_value()) << pattern;
  }

  OwnGlobProvider own;
  own.files = {{"chosen.txt", "hit\n"}, {"other.txt", "hit\n"}};
  hits = run_local(own.grep("", "hit", {})).value();
  EXPECT_EQ(own.glob_calls, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, "chosen.txt");
}

TEST(DefaultOperations, SearchText) {
  auto regex = [](const char* p) { return search::compile_line_regex(p).value(); };
  std::vector<FileGrepMatch> hits;
  search::search_text("f", "a\nfoo\nb", regex("foo"), 1, 0, 0, hits);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0], (FileGrepMatch{.path = "f", .line_number = 2, .matching_line = "foo", .context = "a\nfoo\nb",
                                    .context_start_line = 1}));

  struct Case {
    const char* pattern;
    const char* text;
    std::size_t hits;
  };
  const Case cases[] = {
      {"foo$", "foo\n", 1},   {"foo$", "foo\r\n", 0}, {"\\s", "abc\n", 0}, {"[^a]", "a\n", 0},
      {"\\r$", "x\r\n", 1},   {"", "", 0},            {"^", "\n\n", 2},    {"b", "a\nb", 1},
  };
  for (const auto& c : cases) {
    hits.clear();
    search::search_text("f", c.text, regex(c.pattern), 0, 0, 0, hits);
    EXPECT_EQ(hits.size(), c.hits) << c.pattern;
  }

  hits.clear();
  search::search_text("f", "x\nx\nx\nx\n", regex("x"), 2, 2, 0, hits);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].context, "x\nx\nx\nx\n");
  EXPECT_EQ(hits[1].context_start_line, 1u);
  // Earlier hits count toward max_results.
  search::search_text("g", "x\n", regex("x"), 0, 0, 2, hits);
  EXPECT_EQ(hits.size(), 2u);
}

TEST(DefaultOperations, RefusalsAndLifecycle) {
  class Local : public MapProvider {
   public:
    std::string id() const override { return "local"; }
  };
  Local provider;
  EXPECT_EQ(run_local(provider.stop()).error().display(),
            "unsupported environment operation: provider local does not support explicit stop");
  EXPECT_EQ(run_local(provider.cleanup_idle()).error().display(),
            "unsupported environment operation: provider local does not support idle cleanup");
  EXPECT_EQ(run_local(provider.run_program({.program = "ls"})).error().display(),
            "unsupported environment operation: provider local does not support direct programs");
  EXPECT_EQ(provider.shell_review_context(), ShellReviewEnvironmentContext{});
  EXPECT_EQ(provider.path_match_candidates("./a\\b"), (std::vector<std::string>{"./a/b", "a/b"}));
  auto self = std::make_shared<Local>();
  EXPECT_EQ(self->process_shell_provider(self), nullptr);

  class Processes : public ProcessShellProvider {
   public:
    std::string id() const override { return "local"; }
#define REFUSE(...) co_return std::unexpected(EnvironmentError::unsupported("x"))
    EnvironmentTask<std::string> read_text(std::string) override { REFUSE(); }
    EnvironmentTask<std::string> read_bytes(std::string, std::uint64_t, std::optional<std::uint64_t>) override { REFUSE(); }
    EnvironmentTask<void> write_text(std::string, std::string) override { REFUSE(); }
    EnvironmentTask<void> create_dir(std::string, bool) override { REFUSE(); }
    EnvironmentTask<void> delete_path(std::string, bool) override { REFUSE(); }
    EnvironmentTask<void> move_path(std::string, std::string, bool) override { REFUSE(); }
    EnvironmentTask<void> copy_path(std::string, std::string, bool) override { REFUSE(); }
    EnvironmentTask<std::string> write_scratch_file(std::string, std::string) override { REFUSE(); }
    EnvironmentTask<FileStat> stat(std::string) override { REFUSE(); }
    EnvironmentTask<std::vector<std::string>> list(std::string) override { REFUSE(); }
    EnvironmentTask<ShellOutput> run_shell(ShellCommand) override { REFUSE(); }
    EnvironmentTask<std::optional<std::string>> render_environment_context() override { REFUSE(); }
    EnvironmentTask<EnvironmentState> export_state() override { REFUSE(); }
    EnvironmentTask<ShellProcessSnapshot> start_process(ShellCommand) override { REFUSE(); }
    EnvironmentTask<ShellProcessSnapshot> wait_process(std::string, std::uint64_t) override { REFUSE(); }
    EnvironmentTask<std::vector<ShellProcessSnapshot>> list_processes() override { REFUSE(); }
    EnvironmentTask<ShellProcessSnapshot> input_process(std::string, std::string, bool) override { REFUSE(); }
    EnvironmentTask<ShellProcessSnapshot> signal_process(std::string, std::int32_t) override { REFUSE(); }
    EnvironmentTask<ShellProcessSnapshot> kill_process(std::string) override { REFUSE(); }
#undef REFUSE
  };
  Processes processes;
  EXPECT_EQ(run_local(processes.start_program({.program = "ls"})).error().display(),
            "unsupported environment operation: provider local does not support direct background programs");

  auto inspected = run_local(provider.inspect_lifecycle()).value();
  EXPECT_EQ(run_local(provider.prepare()).value(), inspected);
  EXPECT_EQ(inspected.state, EnvironmentLifecycleState::ready);
  EXPECT_EQ(inspected.capabilities,
            (EnvironmentLifecycleCapabilities{.inspect = true, .prepare = true, .stop = false, .cleanup_idle = false}));
  EXPECT_EQ(inspected.provider_id, "local");
  EXPECT_FALSE(inspected.environment_id.has_value());
  EXPECT_TRUE(inspected.metadata.empty());
}

}  // namespace
}  // namespace quorvantis::environment
