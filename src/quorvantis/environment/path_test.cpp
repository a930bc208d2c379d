#include "quorvantis/environment/path.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "quorvantis/environment/policy.hpp"

namespace quorvantis::environment {
namespace {

namespace fs = std::filesystem;

TEST(PathTexts, Normalisation) {
  const std::pair<const char*, const char*> normalized[] = {
      {"./src/a.rs", "src/a.rs"}, {"\\src\\a", "src/a"}, {"/abs/x", "abs/x"}, {"././a", "./a"},
      {".", "."},                 {"a//b/", "a//b/"},     {"", ""},
  };
  for (const auto& [in, out] : normalized) EXPECT_EQ(path::normalize_str_path(in), out) << in;

  const std::pair<const char*, const char*> accepted[] = {{"./docs\\a.md", "docs/a.md"}, {"a/./b", "a/./b"},
                                                          {"", ""}, {"..a/b..", "..a/b.."}};
  for (const auto& [in, out] : accepted) EXPECT_EQ(path::normalize_requested_path(in), out) << in;
  for (const char* refused : {"../a", "/etc", "a\\..\\b", "\\x", "a/.."}) {
    EXPECT_EQ(path::normalize_requested_path(refused), std::unexpected(EnvironmentError::invalid_request(refused)))
        << refused;
  }
}

TEST(PathTexts, ScratchNames) {
  struct Case {
    const char* name;
    bool namespace_rule;
    const char* result;  // or the error message
    bool ok;
  };
  const Case cases[] = {
      {"", false, "scratch filename must be non-empty", false},
      {"./", false, "scratch filename must be non-empty", false},
      {".quorvantis/scratch/x", false, "scratch filename must be relative to the provider scratch directory", false},
      {".quorvantis/scratch", false, "scratch filename must be relative to the provider scratch directory", false},
      {".quorvantis/scratchy", false, ".quorvantis/scratchy", true},
      {"notes/a.txt", false, "notes/a.txt", true},
      {"../x", false, "../x", false},
      {"a/b", true, "scratch namespace must be a single path segment", false},
      {"job-1", true, "job-1", true},
      {"", true, "scratch filename must be non-empty", false},
  };
  for (const auto& c : cases) {
    auto got = c.namespace_rule ? path::normalize_scratch_namespace(c.name) : path::normalize_scratch_filename(c.name);
    if (c.ok) {
      EXPECT_EQ(got, c.result) << c.name;
    } else {
      EXPECT_EQ(got, std::unexpected(EnvironmentError::invalid_request(c.result))) << c.name;
    }
  }
  EXPECT_TRUE(path::is_scratch_path("./.quorvantis/scratch/a"));
  EXPECT_FALSE(path::is_scratch_path(".quorvantis/scratchy"));
}

TEST(PathTexts, LogicalHelpers) {
  EXPECT_EQ(path::logical_ancestors("a/b/c"), (std::vector<std::string>{"a/b", "a"}));
  EXPECT_EQ(path::logical_ancestors("a/b/"), (std::vector<std::string>{"a/b", "a"}));
  EXPECT_TRUE(path::logical_ancestors("a").empty());
  EXPECT_EQ(path::parent_path("a/b/c"), "a/b");
  EXPECT_EQ(path::parent_path("a/"), "a");
  EXPECT_EQ(path::parent_path("/a"), "");
  EXPECT_EQ(path::parent_path("a"), std::nullopt);

  EXPECT_EQ(path::join_logical_path("", "x"), "x");
  EXPECT_EQ(path::join_logical_path(".", "./x"), "./x");
  EXPECT_EQ(path::join_logical_path("src//", "a"), "src/a");
  EXPECT_EQ(path::join_logical_path("/", "a"), "/a");

  const std::tuple<const char*, const char*, bool> contains[] = {
      {"", "x", true}, {"src", "src", true}, {"src", "src/a", true}, {"src", "srcx", false}, {"src", "sr", false}};
  for (const auto& [base, p, want] : contains) EXPECT_EQ(path::path_contains(base, p), want) << base << " " << p;

  EXPECT_EQ(path::strip_path_prefix("src", "src/a/b"), "a/b");
  EXPECT_EQ(path::strip_path_prefix("src", "src"), "src");
  EXPECT_EQ(path::strip_path_prefix("src", "srcx/a"), "srcx/a");
  EXPECT_EQ(path::strip_path_prefix("", "a"), "a");

  EXPECT_EQ(path::replace_logical_prefix("a", "a", "b"), "b");
  EXPECT_EQ(path::replace_logical_prefix("a/x/y", "a", "b/"), "b/x/y");
  EXPECT_EQ(path::replace_logical_prefix("a/x", "a", ""), "x");
  EXPECT_EQ(path::replace_logical_prefix("ax", "a", "b"), "ax");

  const std::pair<const char*, bool> hidden[] = {
      {".agents", true},  {".agents/skills/a.md", true}, {"x/.agents", false}, {".env", false},
      {"a/.git/config", false}, {".", true},             {"./a/b", true},      {"a/./b", true},
      {".a", false},      {"a/..", false},
  };
  for (const auto& [p, want] : hidden) EXPECT_EQ(path::include_path(p, false), want) << p;
  EXPECT_TRUE(path::include_path(".env", true));

  EXPECT_TRUE(list_ignore_match({"node_modules"}, "a/node_modules/x"));
  EXPECT_TRUE(list_ignore_match({"a"}, "cat"));
  EXPECT_TRUE(list_ignore_match({""}, "anything"));
  EXPECT_FALSE(list_ignore_match({"A"}, "cat"));
  EXPECT_FALSE(list_ignore_match({}, "cat"));
}

TEST(PathGlobDialect, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "src/main.rs", true},
      {"src/*.rs", "src/a.rs", true},
      {"src/*.rs", "src/x/a.rs", false},
      {"src/*.rs", "lib/src/a.rs", false},
      {"/*.rs", "a.rs", true},
      {"/*.rs", "src/a.rs", false},
      {"**/test", "test", true},
      {"**/test", "a/b/test", true},
      {"**/test", "a/b/test/x", false},
      {"", "anything/at/all", true},
      {"", ".hidden", true},
      {"**", "a/b", true},
      {"foo{,.txt}", "foo.txt", true},
      {"foo{,.txt}", "foo", false},
      {"*.{rs,toml}", "Cargo.toml", true},
      {"*.{rs,toml}", "a.md", false},
      {"{src,lib}/**/*.{c,h}", "lib/x/y/z.h", true},
      {"a{b{c,d},e}f", "abdf", true},
      {"a{b{c,d},e}f", "aef", true},
      {"a{}b", "ab", true},
      {"[ab].txt", "a.txt", true},
      {"[ab].txt", "c.txt", false},
      {"[!ab].txt", "c.txt", true},
      {"[^ab].txt", "a.txt", false},
      {"[a-c]x", "bx", true},
      {"[]]x", "]x", true},
      {"a[/]b", "a/b", false},
      {"?.rs", "é.rs", true},
      {"?.rs", "ab.rs", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"\\*.rs", "*.rs", true},
      {"\\*.rs", "x.rs", true},  // PathGlob folds "\" to "/": the pattern is "/*.rs".
      {"a**b", "axyb", true},
      {"a**b", "a/b", false},
      {"src/**", "src/a/b", true},
      {"src/**", "src", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"**/*", "x", true},
      {"./src/*.rs", "src/a.rs", true},
      {"./", "a", false},
      {"/", "a", true},
      {"/", "a/b", false},
      {"*", "a/b", true},
      {"Test", "test", false},
  };
  for (const auto& c : cases) {
    auto glob = PathGlob::compile(c.pattern);
    ASSERT_TRUE(glob.has_value()) << c.pattern << ": " << glob.error().display();
    EXPECT_EQ(glob->is_match(c.path), c.match) << c.pattern << " on " << c.path;
  }

  // compile_glob itself honours escapes.
  auto escaped = path::compile_glob("\\*.rs");
  ASSERT_TRUE(escaped.has_value());
  EXPECT_TRUE(escaped->is_match("*.rs"));
  EXPECT_FALSE(escaped->is_match("x.rs"));
  auto escaped_brace = path::compile_glob("\\{a,b\\}");
  ASSERT_TRUE(escaped_brace.has_value());
  EXPECT_TRUE(escaped_brace->is_match("{a,b}"));

  const std::pair<const char*, const char*> errors[] = {
      {"src/[ab", "error parsing glob 'src/[ab': unclosed character class; missing ']'"},
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}'"},
      {"a}b", "error parsing glob 'a}b': unopened alternate group; missing '{'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
  };
  for (const auto& [pattern, message] : errors) {
    EXPECT_EQ(PathGlob::compile(pattern), std::unexpected(EnvironmentError::invalid_request(message))) << pattern;
  }
  EXPECT_FALSE(path::compile_glob("a\\").has_value());
  EXPECT_FALSE(path::compile_glob("{a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}{o,p}{q,r}{s,t}{u,v}").has_value());
}

// Brace groups are bounded three ways: nesting depth (32), alternatives (1024), and expanded
// text (1 MiB, or the pattern's own size when longer).
TEST(PathGlobDialect, BraceLimits) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '{') + "a" + std::string(depth, '}'); };
  const auto pairs = [](std::size_t groups, std::size_t tail) {
    std::string text;
    for (std::size_t i = 0; i < groups; ++i) text += "{a,b}";
    return text + std::string(tail, 'x');
  };
  struct Case {
    std::string pattern;
    std::string path;  // a path it matches, or empty when it is refused
    std::string_view reason;
  };
  const Case cases[] = {
      {nested(32), "a", ""},
      {nested(33), "", "alternate groups nested too deeply"},
      {std::string(100'000, '{'), "", "alternate groups nested too deeply"},
      {pairs(10, 1000), std::string(10, 'b') + std::string(1000, 'x'), ""},
      {pairs(11, 0), "", "too many alternatives"},
      {pairs(10, 2000), "", "alternatives too long when expanded"},
      {std::string(2'000'000, 'x'), std::string(2'000'000, 'x'), ""},
      {"{" + std::string(600'000, 'y') + "," + std::string(600'000, 'z') + "}" + std::string(600'000, 'w'), "",
       "alternatives too long when expanded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 80));
    auto glob = path::compile_glob(c.pattern);
    if (c.reason.empty()) {
      ASSERT_TRUE(glob.has_value()) << glob.error().display();
      EXPECT_TRUE(glob->is_match(c.path));
    } else {
      ASSERT_FALSE(glob.has_value());
      EXPECT_EQ(glob.error(), EnvironmentError::invalid_request(
                                  fmt::format("error parsing glob '{}': {}", c.pattern, c.reason)));
    }
  }
}

TEST(PathPatterns, UserPatterns) {
  EXPECT_EQ(path::matches_path_pattern("src/a.rs", "re:\\.rs$"), true);
  EXPECT_EQ(path::matches_path_pattern("src/a.rsx", "re:\\.rs$"), false);
  EXPECT_EQ(path::matches_path_pattern("src/a.rs", "  *.rs\t"), true);
  EXPECT_EQ(path::matches_path_pattern("src/a.rs", "  re:^src/ "), true);
  auto bad = path::matches_path_pattern("a", "re:(");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), EnvironmentError::Kind::invalid_request);
  EXPECT_EQ(bad.error().message(), "missing closing parenthesis at offset 1");
  EXPECT_EQ(path::matches_path_pattern("dir/\xff\xfe.rs", "re:\\.rs$"), true);
  EXPECT_EQ(path::matches_path_pattern("dir/\xff\xfe.rs", "re:^dir/..\\.rs$"), false);
  EXPECT_EQ(path::matches_path_pattern("src/x", "[ab"),
            std::unexpected(EnvironmentError::invalid_request("error parsing glob '[ab': unclosed character class; "
                                                              "missing ']'")));
}

TEST(ProviderVisiblePaths, ContainmentAndCandidates) {
  EXPECT_TRUE(path::is_provider_visible_absolute_path("/x"));
  EXPECT_TRUE(path::is_provider_visible_absolute_path("\\\\server\\share"));
  EXPECT_TRUE(path::is_provider_visible_absolute_path("C:\\Work"));
  EXPECT_FALSE(path::is_provider_visible_absolute_path("C:"));
  EXPECT_FALSE(path::is_provider_visible_absolute_path("1:/x"));
  EXPECT_FALSE(path::is_provider_visible_absolute_path(""));
  EXPECT_FALSE(path::is_provider_visible_absolute_path("a/b"));

  EXPECT_TRUE(path::provider_visible_path_contains_for_platform("/", "/anything", false));
  EXPECT_TRUE(path::provider_visible_path_contains_for_platform("/repo/", "/repo", false));
  EXPECT_FALSE(path::provider_visible_path_contains_for_platform("/repo", "/repox", false));
  EXPECT_FALSE(path::provider_visible_path_contains_for_platform("repo", "repo/a", false));

  ShellReviewEnvironmentContext windows{.allowed_paths = {}, .default_cwd = "C:\\Proj", .shell_platform = "Windows"};
  ShellReviewEnvironmentContext linux_ctx = windows;
  linux_ctx.shell_platform = "linux";
  EXPECT_TRUE(path::provider_visible_path_allowed_by_context(windows, "c:/proj/a.txt"));
  EXPECT_FALSE(path::provider_visible_path_allowed_by_context(linux_ctx, "c:/proj/a.txt"));
  EXPECT_FALSE(path::provider_visible_path_allowed_by_context(windows, "proj/a.txt"));
  ShellReviewEnvironmentContext allowed{.allowed_paths = {"/data", "/tmp/x"}};
  EXPECT_TRUE(path::provider_visible_path_allowed_by_context(allowed, "/tmp/x/y"));
  EXPECT_FALSE(path::provider_visible_path_allowed_by_context(allowed, "/tmp/xy"));

  EXPECT_EQ(path::path_match_candidates("./a\\b"), (std::vector<std::string>{"./a/b", "a/b"}));
  EXPECT_EQ(path::path_match_candidates("a/b"), (std::vector<std::string>{"a/b"}));
  EXPECT_TRUE(path::path_match_candidates("").empty());

  struct Case {
    std::optional<std::string> cwd;
    const char* path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"/repo", "src/a.rs", {"/repo/src/a.rs"}},
      {"/repo", ".", {"/repo"}},
      {"/repo/", "", {"/repo"}},
      {"/", "src/a.rs", {"/src/a.rs"}},
      {"/repo", "/x/", {"/x"}},
      {"/repo", "\\x\\y", {"/x/y"}},
      {std::nullopt, "src", {}},
      {"relative", "src", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> list;
    path::push_shell_review_context_path_candidates(list, {.default_cwd = c.cwd}, c.path);
    EXPECT_EQ(list, c.want) << c.path;
  }
}

TEST(HostPaths, RequestsAndDisplay) {
  EXPECT_EQ(path::absolute_request_path("/etc/hosts"), fs::path("/etc/hosts"));
  for (const char* refused : {"etc/hosts", "/etc/../x", "/etc/./x", ""}) {
    EXPECT_EQ(path::absolute_request_path(refused), std::unexpected(EnvironmentError::invalid_request(refused)));
  }
  EXPECT_EQ(path::display_local_path(fs::path("/a/\xff/b\\c")), "/a/\xef\xbf\xbd/b/c");

  std::vector<fs::path> list;
  path::push_unique_path(list, "/a/b");
  path::push_unique_path(list, "/a//b");
  path::push_unique_path(list, "/a/c");
  EXPECT_EQ(list.size(), 2u);
}

std::string realpath_m(const fs::path& p) {
  std::string out;
  const std::string command = "realpath -m '" + p.string() + "'";
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, f) != nullptr) out += buffer;
    ::pclose(f);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(HostPaths, ConfigPathsAgreeWithRealpath) {
  const fs::path root = fs::path(::testing::TempDir()) / ("env-config-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "real" / "sub");
  fs::create_directory_symlink(root / "real", root / "link");
  const fs::path cases[] = {
      root / "real" / "sub",
      root / "real" / "missing" / "deeper",
      root / "link" / "sub" / "missing",
      root / "link" / "missing" / "deeper",
      root / "nothing" / "at" / "all",
  };
  for (const auto& p : cases) EXPECT_EQ(path::normalize_local_config_path(p).string(), realpath_m(p)) << p;

  const fs::path cwd = fs::current_path();
  fs::current_path(root / "link");
  EXPECT_EQ(path::normalize_local_config_path("sub/x/y"), root / "real" / "sub" / "x" / "y");
  fs::current_path(cwd);
  fs::remove_all(root);
}

TEST(FilePolicyRules, Permits) {
  FilePolicy policy{.allowed_paths = {"src"}, .allow_read = true, .allow_write = true};
  EXPECT_TRUE(policy.permits("src", AccessMode::read));
  EXPECT_TRUE(policy.permits("src/a", AccessMode::write));
  EXPECT_FALSE(policy.permits("srcx", AccessMode::read));
  EXPECT_FALSE(policy.permits("./src/a", AccessMode::read));
  policy.allow_write = false;
  EXPECT_FALSE(policy.permits("src/a", AccessMode::write));
  EXPECT_TRUE(policy.permits("src/a", AccessMode::read));
  FilePolicy open{.allowed_paths = {}, .allow_read = true, .allow_write = false};
  EXPECT_TRUE(open.permits("anything", AccessMode::read));
  EXPECT_FALSE(open.permits("anything", AccessMode::write));
  EXPECT_FALSE(FilePolicy{}.permits("x", AccessMode::read));
}

}  // namespace
}  // namespace quorvantis::environment
