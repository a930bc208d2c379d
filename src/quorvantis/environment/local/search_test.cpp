#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/environment/file_tree.hpp"
#include "quorvantis/environment/gitignore.hpp"
#include "quorvantis/environment/glob_testing.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/local_provider_testing.hpp"
#include "quorvantis/environment/local_search.hpp"
#include "quorvantis/environment/path.hpp"
#include "quorvantis/environment/search.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace quorvantis::environment {
namespace {

namespace fs = std::filesystem;
using Error = EnvironmentError;
using async::block_on;
using testing::paths_of;

// Standard output of a command line built by the test from its own temporary paths.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class SearchTempDir {
 public:
  SearchTempDir() {
    std::string name = (fs::temp_directory_path() / "env-search-XXXXXX").native();
    path_ = path::normalize_local_config_path(::mkdtemp(name.data()));
  }
  ~SearchTempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void put(const std::string& rel, const std::string& bytes = "x\n") const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << bytes;
  }

 private:
  fs::path path_;
};

std::shared_ptr<LocalEnvironmentProvider> provider_at(const fs::path& root) {
  return std::make_shared<LocalEnvironmentProvider>(LocalEnvironmentProvider::create(root).value().with_policy(
      {.file = {.allowed_paths = {}, .allow_read = true, .allow_write = false}, .shell = {}}));
}

std::set<std::string> sorted(std::vector<std::string> v) { return {v.begin(), v.end()}; }

TEST(Gitignore, PatternTable) {
  const auto rules = gitignore::Gitignore::parse(
      "# comment\n*.log\n!keep.log\n/top.txt\nbuild/\ndoc/**/x.md\n[abc]?.c\n\\#lit\ntrail \r\nsub/*.tmp\n");
  struct Case {
    const char* path;
    bool dir;
    bool ignored;
  };
  const Case cases[] = {
      {"a.log", false, true},         {"deep/b.log", false, true},   {"keep.log", false, false},
      {"top.txt", false, true},       {"x/top.txt", false, false},   {"build", true, true},
      {"build", false, false},        {"x/build", true, true},       {"build/inner.c", false, true},
      {"doc/x.md", false, true},      {"doc/a/b/x.md", false, true}, {"x/doc/x.md", false, false},
      {"a1.c", false, true},          {"d1.c", false, false},        {"a/1.c", false, false},
      {"#lit", false, true},          {"trail", false, true},        {"sub/a.tmp", false, true},
      {"sub/deep/a.tmp", false, false}, {"x/sub/a.tmp", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.ignored_with_parents(c.path, c.dir), c.ignored) << c.path;
}

using PathCase = std::pair<std::string, bool>;  // path, is a directory

// git's own verdicts, keyed by the path as asked (directories with a trailing "/"), under one .gitignore, in a fresh
// repository holding nothing else and outside any configuration of the host.
std::map<std::string, bool> git_ignores(const std::string& text, const std::vector<PathCase>& paths) {
  SearchTempDir dir;
  dir.put("repo/.gitignore", text);
  fs::create_directories(dir.path() / "home");
  std::string input;
  for (const auto& [p, d] : paths) input += p + (d ? "/\n" : "\n");
  dir.put("paths.txt", input);
  const std::string git = "HOME=" + quoted(dir.path() / "home") + " XDG_CONFIG_HOME= GIT_CONFIG_NOSYSTEM=1 git ";
  const std::string out = capture("cd " + quoted(dir.path() / "repo") + " && " + git + "init -q . && " + git +
                                  "check-ignore --no-index -v -n --stdin < ../paths.txt");
  std::map<std::string, bool> verdicts;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string source = line.substr(0, tab);
    // "::" is no match; a matching "!" pattern re-includes.
    const std::string pattern = source.substr(source.find(':', source.find(':') + 1) + 1);
    verdicts[line.substr(tab + 1)] = source != "::" && !pattern.starts_with('!');
  }
  return verdicts;
}

// Both the lenient parser of the search walk and the strict build of the file-tree listing answer
// as git does, with LF and with CRLF line ends.
TEST(Gitignore, AgreesWithGit) {
  if (capture("command -v git").empty()) GTEST_SKIP() << "git is not installed";
  const std::string text =
      "*.o\n!important.o\n/root-only\nlogs/\n**/cache\ndocs/**/*.tmp\nlib/**\n!lib/keep\n[Tt]emp*\n"
      "a/**/b\nwin.txt\r\n*.[ch]pp\n!src/main.cpp\nsp\\ ace \n[!a-m]x.c\nanchored/inner.txt\n";
  const std::vector<PathCase> paths = {
      {"x.o", false}, {"deep/x.o", false}, {"important.o", false}, {"root-only", false}, {"d/root-only", false},
      {"logs", true}, {"logs/a.txt", false}, {"d/logs", true}, {"logs", false}, {"cache", true},
      {"a/b/cache", true}, {"a/cache/f", false}, {"docs/x.tmp", false}, {"docs/a/b/x.tmp", false},
      {"lib/x", false}, {"lib/keep", false}, {"lib/sub", true}, {"Temp1", false}, {"temp", true},
      {"a/b", false}, {"a/x/y/b", false}, {"win.txt", false}, {"src/main.cpp", false},
      {"src/other.cpp", false}, {"x.hpp", false}, {"sp ace", false}, {"plain.txt", false},
      {"zx.c", false}, {"ax.c", false}, {"anchored/inner.txt", false}, {"d/anchored/inner.txt", false},
  };
  std::string crlf;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with('\r')) line.pop_back();
    crlf += line + "\r\n";
  }
  for (const std::string& ignore_text : {text, crlf}) {
    const auto git = git_ignores(ignore_text, paths);
    const auto parsed = gitignore::Gitignore::parse(ignore_text);
    const auto built = file_tree::build_gitignore(".", ignore_text);
    ASSERT_TRUE(built) << built.error();
    for (const auto& [p, d] : paths) {
      const std::string asked = d ? p + "/" : p;
      ASSERT_TRUE(git.contains(asked)) << asked;
      EXPECT_EQ(parsed.ignored_with_parents(p, d), git.at(asked)) << asked;
      EXPECT_EQ(built->ignored_with_parents(p, d), git.at(asked)) << asked;
    }
  }
}

TEST(LocalGrepSinkTest, OverlappingWindows) {
  std::vector<FileGrepMatch> matches;
  search::LocalGrepSink sink("f.txt", matches, 2, 0);
  auto regex = search::compile_line_regex("hit").value();
  std::string text;
  for (int i = 1; i <= 10; ++i) text += (i == 5 || i == 6 ? "hit " : "line ") + std::to_string(i) + "\n";
  SearchTempDir dir;
  dir.put("f.txt", text);
  local_io::Fd fd(::open((dir.path() / "f.txt").c_str(), O_RDONLY));
  ASSERT_EQ(search::search_file(fd.get(), regex, 2, 0, sink), 0);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].context_start_line, 3u);
  EXPECT_EQ(matches[0].context, "line 3\nline 4\nhit 5\nhit 6\nline 7\n");
  EXPECT_EQ(matches[1].context_start_line, 4u);
  EXPECT_EQ(matches[1].context, "line 4\nhit 5\nhit 6\nline 7\nline 8\n");
  EXPECT_EQ(matches[1].matching_line, "hit 6");
}

TEST(LocalListing, ListAndLimitedListing) {
  SearchTempDir dir;
  for (const char* name : {"b", ".hidden", "A"}) dir.put(std::string("l/") + name);
  for (const char* name : {"d", "a", "c", "b", "skip-me"}) dir.put(std::string("h/") + name);
  auto p = provider_at(dir.path());
  EXPECT_EQ(block_on(p->list("l")), (std::vector<std::string>{".hidden", "A", "b"}));
  EXPECT_EQ(block_on(p->list("missing")), std::unexpected(Error::not_found((dir.path() / "missing").string())));
  auto two = block_on(p->list_with_options("h", {.ignore_patterns = {"skip"}, .max_entries = 2})).value();
  EXPECT_EQ(two.entries, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(two.truncated);
  EXPECT_EQ(two.total_entries, 4u);
  auto four = block_on(p->list_with_options("h", {.ignore_patterns = {"skip"}, .max_entries = 4})).value();
  EXPECT_FALSE(four.truncated);
  EXPECT_EQ(four.entries.size(), 4u);
  auto all = block_on(p->list_with_options("h", {})).value();
  EXPECT_EQ(all.total_entries, 5u);
}

TEST(LocalListing, GlobAndGrepFixtures) {
  SearchTempDir dir;
  dir.put(".github/README.md");
  dir.put(".agents/notes.md");
  dir.put("docs/guide.md");
  dir.put("docs/skip.md");
  dir.put(".gitignore", "skip.md\n");
  dir.put("src/a.txt", "foo one\r\nbar\r\nfoo two\r\n");
  dir.put("src/b.txt", std::string("foo first\n\0foo hidden\n", 22));
  dir.put("src/c.txt", "nothing\n");
  fs::create_directories(dir.path() / "tree/sub");
  fs::create_symlink(dir.path() / "src", dir.path() / "link");
  auto p = provider_at(dir.path());

  EXPECT_EQ(sorted(paths_of(block_on(p->glob("", "**/*.md", {})).value())),
            (std::set<std::string>{".agents/notes.md", "docs/guide.md"}));
  EXPECT_EQ(sorted(paths_of(block_on(p->glob("", "**/*.md", {.include_hidden = true})).value())),
            (std::set<std::string>{".agents/notes.md", ".github/README.md", "docs/guide.md"}));
  EXPECT_EQ(sorted(paths_of(block_on(p->glob("", "**/*.md", {.include_ignored = true})).value())),
            (std::set<std::string>{".agents/notes.md", "docs/guide.md", "docs/skip.md"}));
  // Directory hits, a link root, a file root.
  EXPECT_EQ(paths_of(block_on(p->glob("tree", "**/sub", {})).value()), (std::vector<std::string>{"tree/sub"}));
  EXPECT_EQ(block_on(p->glob("link", "**/*", {})).value().size(), 0u);
  EXPECT_EQ(block_on(p->glob("src/a.txt", "**/*", {})).value().size(), 0u);
  EXPECT_EQ(block_on(p->glob("src", "*.txt", {.max_results = 1})).value().size(), 1u);

  auto crlf = block_on(p->grep("src/a.txt", "foo", {})).value();
  ASSERT_EQ(crlf.size(), 2u);
  EXPECT_EQ(crlf[0].path, "src/a.txt");
  EXPECT_EQ(crlf[0].matching_line, "foo one\r");
  EXPECT_EQ(crlf[0].context, "foo one\r\n");
  EXPECT_EQ(crlf[0].context_start_line, 1u);
  EXPECT_EQ(crlf[1].line_number, 3u);
  auto nul = block_on(p->grep("src/b.txt", "foo", {})).value();
  ASSERT_EQ(nul.size(), 1u);
  EXPECT_EQ(nul[0].matching_line, "foo first");
  EXPECT_EQ(block_on(p->grep("src", "foo", {.max_results = 1})).value().size(), 1u);
  EXPECT_EQ(block_on(p->grep("", "foo", {.include = "**/a.txt"})).value().size(), 2u);

  // A bad pattern is refused before any directory is read.
  int reads = 0;
  search::testing::set_after_read_hook([&] { ++reads; });
  auto bad = block_on(p->grep("", "(foo", {}));
  search::testing::set_after_read_hook(nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), Error::Kind::invalid_request);
  EXPECT_EQ(reads, 0);
}

// A line or an ignore rule the expression engine gives up on (its match limit) leaves the answer
// unknown: the search fails naming the pattern and the path, never counts a miss.
TEST(SearchEngineLimits, AreReportedNeverCountedAsMisses) {
  const std::string pathological = "(a+)+$";
  const std::string line = std::string(40, 'a') + "!";
  const std::string engine = base::Regex::compile(pathological)->search(line).error();
  SearchTempDir dir;
  dir.put("src/ok.txt", "a\n");
  dir.put("src/big.txt", "a\n" + line + "\n");
  auto local = provider_at(dir.path());
  auto in_memory = std::make_shared<VirtualEnvironmentProvider>(
      VirtualEnvironmentProvider::create().with_file("src/ok.txt", "a\n").with_file("src/big.txt", "a\n" + line));
  const std::vector<std::shared_ptr<EnvironmentProvider>> searchers = {local, in_memory};
  for (const auto& p : searchers) {
    EXPECT_EQ(block_on(p->grep("src", pathological, {})),
              std::unexpected(Error::invalid_request(R"(search for "(a+)+$" in src/big.txt failed: )" + engine)))
        << p->id();
  }

  // An ignore rule of the same kind: the walk cannot tell what to pass over.
  const std::string rule = "*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string name = std::string(60, 'a') + "bx";
  bool negated = false;
  bool dir_only = false;
  const std::string rule_engine =
      base::Regex::compile(*gitignore::pattern_regex(rule, negated, dir_only))->search(name).error();
  const auto unknown = Error::provider_failed(
      R"(ignore rule "*a*a*a*a*a*a*a*a*a*a*a*a*b" could not be matched against )" + name + ": " + rule_engine);
  dir.put(".gitignore", rule + "\n");
  dir.put(name + "/needle.txt", "needle\n");
  EXPECT_EQ(gitignore::Gitignore::parse(rule).ignored_with_parents(name + "/needle.txt", false),
            std::unexpected(unknown.message()));
  EXPECT_EQ(block_on(local->glob("", "**/*", {})), std::unexpected(unknown));
  EXPECT_EQ(block_on(local->grep("", "needle", {})), std::unexpected(unknown));
  EXPECT_EQ(block_on(local->grep("", "needle", {.include_ignored = true})).value().size(), 1u);
  EXPECT_EQ(block_on(local->render_environment_context()), std::unexpected(unknown));
  EXPECT_EQ(local_provider::context_file_tree_roots({dir.path(), dir.path() / name}), std::unexpected(unknown));
  auto ignoring =
      VirtualEnvironmentProvider::create().with_file(".gitignore", rule).with_file(name + "/needle.txt", "");
  EXPECT_EQ(block_on(ignoring.render_environment_context()), std::unexpected(unknown));
}

TEST(LocalListing, GitignoreOutsideARepositoryAndVanishingEntries) {
  SearchTempDir dir;
  dir.put(".gitignore", "*.log\nout/\n");
  dir.put("a.log", "needle\n");
  dir.put("a.txt", "needle\n");
  dir.put("out/x.txt", "needle\n");
  dir.put("gone/y.txt", "needle\n");
  auto p = provider_at(dir.path());
  std::set<std::string> hits;
  const auto found = block_on(p->grep("", "needle", {})).value();
  for (const auto& m : found) hits.insert(m.path);
  EXPECT_EQ(hits, (std::set<std::string>{"a.txt", "gone/y.txt"}));

  // Entries removed after the directory was read are passed over.
  bool removed = false;
  search::testing::set_after_read_hook([&] {
    if (!removed) fs::remove_all(dir.path() / "gone");
    removed = true;
  });
  auto after = block_on(p->glob("", "**/*", {}));
  search::testing::set_after_read_hook(nullptr);
  ASSERT_TRUE(after.has_value()) << after.error().display();
  EXPECT_EQ(sorted(paths_of(*after)), (std::set<std::string>{"a.txt"}));
}

// Generated trees against ripgrep: the same files and the same matching lines.
class AgainstRipgrep : public ::testing::TestWithParam<unsigned> {};

TEST_P(AgainstRipgrep, SameFilesAndLines) {
  if (capture("command -v rg").empty()) GTEST_SKIP() << "ripgrep is not installed";
  SearchTempDir dir;
  const fs::path root = dir.path() / "t";
  const fs::path home = dir.path() / "home";
  dir.put("home/.config/git/ignore", "*.glob\n");
  std::mt19937 random(GetParam());
  auto pick = [&](auto const& list) { return list[random() % list.size()]; };
  const std::vector<std::string> dirs = {"", "a", "b", "a/c", "a/c/d", ".hid", "b/.dot", "logs", "b/tmp"};
  const std::vector<std::string> names = {"f1.txt", "f2.md", "f3.cpp", "keep.log", "x.log", "y.glob",
                                          ".secret", "z.txt", "special.md", "build"};
  const std::vector<std::string> words = {"alpha", "needle", "beta", "gamma", "needle again", "delta"};
  const std::vector<std::string> ignore_lines = {"*.log", "!keep.log", "tmp/", "/f1.txt", "*.md", "!special.md",
                                                 "c/", "**/d", "z.*", "build"};
  for (const auto& d : dirs) {
    for (int i = 0; i < 4; ++i) {
      std::string text;
      const int lines = static_cast<int>(random() % 8);
      for (int l = 0; l < lines; ++l) text += pick(words) + "\n";
      dir.put("t/" + (d.empty() ? "" : d + "/") + pick(names), text);
    }
    if (random() % 2 == 0) dir.put("t/" + (d.empty() ? "" : d + "/") + ".gitignore", pick(ignore_lines) + "\n" + pick(ignore_lines) + "\n");
    if (random() % 3 == 0) dir.put("t/" + (d.empty() ? "" : d + "/") + ".ignore", pick(ignore_lines) + "\n");
  }
  // A UTF-16 file with a hit.
  dir.put("t/a/utf16.txt", std::string("\xFF\xFE" "n\0e\0e\0d\0l\0e\0\n\0", 16));

  const std::string rg = "cd " + quoted(root) + " && HOME=" + quoted(home) + " XDG_CONFIG_HOME= rg --no-require-git ";
  ::setenv("HOME", home.c_str(), 1);
  auto p = provider_at(root);
  struct Variant {
    const char* flags;
    FileGlobOptions options;
  };
  const Variant variants[] = {{"", {}}, {"--hidden ", {.include_hidden = true}}, {"--no-ignore ", {.include_ignored = true}}};
  for (const auto& v : variants) {
    SCOPED_TRACE(v.flags);
    std::set<std::string> expected;
    std::istringstream files(capture(rg + v.flags + "--files"));
    for (std::string line; std::getline(files, line);) expected.insert(line);
    std::set<std::string> got;
    const auto globbed = block_on(p->glob("", "**/*", v.options)).value();
    for (const auto& m : globbed) {
      if (fs::is_regular_file(root / m.path)) got.insert(m.path);
    }
    EXPECT_GT(expected.size(), 5u);
    EXPECT_EQ(got, expected);

    std::set<std::pair<std::string, std::uint64_t>> rg_hits;
    std::istringstream hits(capture(rg + v.flags + "-n -0 --no-heading -C2 needle"));
    for (std::string line; std::getline(hits, line);) {
      const auto nul = line.find('\0');
      if (nul == std::string::npos) continue;
      const auto colon = line.find(':', nul);
      const auto dash = line.find('-', nul);
      if (colon == std::string::npos || (dash != std::string::npos && dash < colon)) continue;
      rg_hits.emplace(line.substr(0, nul), std::stoull(line.substr(nul + 1, colon - nul - 1)));
    }
    std::set<std::pair<std::string, std::uint64_t>> our_hits;
    const auto grepped = block_on(p->grep("", "needle",
                                          {.context_lines = 2, .include_hidden = v.options.include_hidden,
                                           .include_ignored = v.options.include_ignored}))
                             .value();
    for (const auto& m : grepped) {
      our_hits.emplace(m.path, m.line_number);
    }
    EXPECT_FALSE(rg_hits.empty());
    EXPECT_EQ(our_hits, rg_hits);
  }
  ::unsetenv("HOME");
}

INSTANTIATE_TEST_SUITE_P(Seeds, AgainstRipgrep, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace quorvantis::environment
