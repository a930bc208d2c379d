#include "quorvantis/bundles/list_glob.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/bundles/tool_call_testing.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using environment::EnvironmentError;
using environment::testing::ScriptedEnvironmentProvider;
using tools::ToolError;

// The scripted provider, with the listing and glob options kept and their answers replaceable.
class ListingProvider : public ScriptedEnvironmentProvider {
 public:
  ListingProvider() : ScriptedEnvironmentProvider("scripted", Script{}) {}

  std::optional<environment::FileListResult> listing;
  std::optional<std::vector<environment::FileGlobMatch>> globbed;
  std::vector<environment::FileListOptions> list_options;
  std::vector<environment::FileGlobOptions> glob_options;

  environment::EnvironmentTask<environment::FileListResult> list_with_options(
      std::string path, environment::FileListOptions options) override {
    {
      // Parallel calls record from several workers; tests read the lists once the calls ended.
      std::lock_guard lock(options_mutex_);
      list_options.push_back(options);
    }
    auto listed = co_await ScriptedEnvironmentProvider::list_with_options(std::move(path), std::move(options));
    if (listing && listed) co_return *listing;
    co_return listed;
  }
  environment::EnvironmentTask<std::vector<environment::FileGlobMatch>> glob(
      std::string path, std::string pattern, environment::FileGlobOptions options) override {
    {
      std::lock_guard lock(options_mutex_);
      glob_options.push_back(options);
    }
    auto found = co_await ScriptedEnvironmentProvider::glob(std::move(path), std::move(pattern), options);
    if (globbed && found) co_return *globbed;
    co_return found;
  }

  std::vector<std::string> stats() const {
    std::vector<std::string> paths;
    for (const auto& call : call_log()) {
      if (call.operation == "stat") paths.push_back(call.arguments.at(0));
    }
    return paths;
  }

 private:
  std::mutex options_mutex_;
};

using testing::granted_tool_context;

tools::ToolOutcome call_listing(const tools::ToolPtr& tool, std::shared_ptr<environment::EnvironmentProvider> provider,
                                Json arguments, context::ToolConfig config = {}) {
  return testing::call_granted_tool(*tool, std::move(provider), std::move(arguments), std::move(config));
}

environment::FileListResult listing_of(std::vector<std::string> entries) {
  environment::FileListResult result;
  result.total_entries = entries.size();
  result.entries = std::move(entries);
  return result;
}

TEST(ListGlobHelpers, ListedEntryPath) {
  struct Case {
    std::string base, entry, expected;
  };
  const std::vector<Case> cases = {
      {"", "SKILL.md", "SKILL.md"},
      {".", "a/SKILL.md", "a/SKILL.md"},
      {"skills/", "a/SKILL.md", "skills/a/SKILL.md"},
      {"skills//", "a/SKILL.md", "skills/a/SKILL.md"},
      {"skills\\", "a/SKILL.md", "skills/a/SKILL.md"},
      {"skills", "skills/a/SKILL.md", "skills/a/SKILL.md"},
      {"skills/", "skills\\a\\SKILL.md", "skills\\a\\SKILL.md"},
      {"skills", "skills", "skills"},
      {"skills", "skillset/SKILL.md", "skills/skillset/SKILL.md"},
      {"skills", "/SKILL.md", "skills//SKILL.md"},
      {"skills", "\\SKILL.md", "skills/\\SKILL.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed_entry_path(c.base, c.entry), c.expected) << c.base << " + " << c.entry;
  }
}

TEST(ListGlobHelpers, IsSkillDocument) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SKILL.md", true},       {"a/SKILL.md", true},  {"a\\SKILL.md", true},    {"a/skill.md", false},
      {"SKILL.MD", false},      {"a/SKILL.md.bak", false}, {"SKILL.md/", false}, {"xSKILL.md", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_skill_document(path), expected) << path;
  Json object{{"system-reminder", "old"}};
  add_skill_document_reminder(object);
  EXPECT_EQ(object, Json({{"system-reminder", std::string(kSkillDocumentReminder)}}));
  EXPECT_EQ(kSkillDocumentReminder.size(), 231u);
}

TEST(ListGlobHelpers, ArgumentSchemas) {
  EXPECT_EQ(ls_tool()->definition().parameters,
            Json::parse(R"({"title":"ListArgs","type":"object","properties":{)"
                        R"("path":{"type":"string","description":"Directory relative path.","default":"."},)"
                        R"("ignore":{"type":["array","null"],"items":{"type":"string"},)"
                        R"("description":"Glob patterns to ignore.","default":null},)"
                        R"("max_entries":{"type":"integer","format":"int",)"
                        R"("description":"Maximum number of entries to return. Use -1 for unlimited.","default":500}}})"));
  EXPECT_EQ(glob_tool()->definition().parameters,
            Json::parse(R"({"title":"GlobArgs","type":"object","required":["pattern"],"properties":{)"
                        R"("pattern":{"type":"string","description":"Ripgrep-style glob pattern to match files and directories."},)"
                        R"("root":{"type":"string","description":"Logical root to search from.","default":"."},)"
                        R"("include_hidden":{"type":"boolean","default":false,"description":"Include hidden dot paths such as .git, .venv, and .env. The search root's direct .agents child is always visible."},)"
                        R"("include_ignored":{"type":"boolean","default":false,"description":"Include files ignored by .gitignore and nested ignore files."},)"
                        R"("max_results":{"type":"integer","format":"int","default":500,)"
                        R"("description":"Maximum number of results to return. Use -1 for unlimited."}}})"));
}

TEST(LsTool, SkillScanStatsOnlySkillDocumentsUntilAFileIsFound) {
  struct Case {
    std::string name;
    std::string path;
    std::vector<std::string> entries;
    std::vector<std::string> files;  // a path ending in "/" is a directory
    std::vector<std::string> stats;
    bool reminder;
  };
  const std::vector<Case> cases = {
      {"root", ".", {"README.md", "SKILL.md", "z/SKILL.md"}, {"SKILL.md"}, {"SKILL.md"}, true},
      {"relative entry", "skills/", {"a/SKILL.md"}, {"skills/a/SKILL.md"}, {"skills/a/SKILL.md"}, true},
      {"prefixed entry", "skills", {"skills/a/SKILL.md"}, {"skills/a/SKILL.md"}, {"skills/a/SKILL.md"}, true},
      {"directory and missing passed over", ".", {"d/SKILL.md", "m/SKILL.md", "skill.md", "f/SKILL.md", "g/SKILL.md"},
       {"d/SKILL.md/", "f/SKILL.md", "g/SKILL.md"}, {"d/SKILL.md", "m/SKILL.md", "f/SKILL.md"}, true},
      {"only a directory", ".", {"d/SKILL.md", "SKILL.md.bak"}, {"d/SKILL.md/"}, {"d/SKILL.md"}, false},
  };
  for (const auto& c : cases) {
    auto provider = std::make_shared<ListingProvider>();
    for (const auto& file : c.files) {
      if (file.ends_with('/')) {
        ASSERT_TRUE(provider->files().create_dir_now(file.substr(0, file.size() - 1), true).has_value()) << c.name;
      } else {
        ASSERT_TRUE(provider->files().write_text_now(file, "x").has_value()) << c.name;
      }
    }
    ASSERT_TRUE(provider->files().create_dir_now("skills", true).has_value());
    provider->listing = listing_of(c.entries);
    const auto result = call_listing(ls_tool(), provider, {{"path", c.path}});
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    EXPECT_EQ(provider->stats(), c.stats) << c.name;
    EXPECT_EQ(result->value.contains("system-reminder"), c.reminder) << c.name;
  }
}

TEST(LsTool, LimitsAndIgnoreReachTheProviderAndAreEchoed) {
  struct Case {
    Json arguments;
    std::uint64_t sent_max;
    Json echoed_max;
  };
  const std::vector<Case> cases = {
      {{{"max_entries", -1}}, 0, -1},
      {{{"max_entries", 0}}, 0, 0},
      {{{"max_entries", 7}}, 7, 7},
      {Json::object(), 500, 500},
  };
  for (const auto& c : cases) {
    auto provider = std::make_shared<ListingProvider>();
    provider->listing = listing_of({"a", "b"});
    Json arguments = c.arguments;
    arguments["ignore"] = nullptr;
    const auto result = call_listing(ls_tool(), provider, arguments);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    ASSERT_EQ(provider->list_options.size(), 1u);
    EXPECT_EQ(provider->list_options[0].max_entries, c.sent_max) << c.arguments.dump();
    EXPECT_TRUE(provider->list_options[0].ignore_patterns.empty());
    // Not truncated: no truncation keys.
    EXPECT_EQ(result->value, Json({{"path", "."}, {"ignore", Json::array()}, {"max_entries", c.echoed_max},
                                   {"entries", {"a", "b"}}}));
  }

  auto provider = std::make_shared<ListingProvider>();
  const auto refused = call_listing(ls_tool(), provider, {{"max_entries", -2}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ToolError::feedback("ls", "max_entries must be greater than or equal to -1"));
  EXPECT_EQ(provider->total_calls(), 0);

  provider->listing = listing_of({"a", "b"});
  provider->listing->truncated = true;
  provider->listing->total_entries = 9;
  const auto truncated = call_listing(ls_tool(), provider, {{"root", "src"}, {"ignore", {"*.log"}}});
  ASSERT_TRUE(truncated.has_value()) << truncated.error().display();
  EXPECT_EQ(provider->list_options.at(0).ignore_patterns, std::vector<std::string>{"*.log"});
  EXPECT_EQ(truncated->value, Json({{"path", "src"}, {"ignore", {"*.log"}}, {"max_entries", 500},
                                    {"entries", {"a", "b"}}, {"truncated", true}, {"total_entries", 9},
                                    {"showing", 2}}));
}

Json listing_full_result(bool glob) {
  Json items = Json::array();
  for (int i = 0; i < 12; ++i) {
    const std::string path = fmt::format("dir/entry-{:02}.txt", i);
    items.push_back(glob ? Json{{"path", path}} : Json(path));
  }
  if (glob) return Json{{"root", "dir"}, {"pattern", "**/*.txt"}, {"matches", items}};
  return Json{{"path", "dir"}, {"ignore", Json::array()}, {"max_entries", 500}, {"entries", items}};
}

std::expected<Json, ToolError> guard_listing(bool glob, Json full, std::size_t budget,
                                             std::shared_ptr<environment::EnvironmentProvider> provider) {
  if (glob) return async::block_on(guard_glob_output(std::move(full), "glob", budget, std::move(provider)));
  return async::block_on(guard_ls_output(std::move(full), "ls", budget, std::move(provider)));
}

TEST(ListGlobGuard, ExactlyTheBudgetStaysWholeOneByteMoreGivesThePreview) {
  const std::string ls_golden =
      R"({"entries":["dir/entry-00.txt","dir/entry-01.txt","dir/entry-02.txt","dir/entry-03.txt"],)"
      R"("note":"Output too large (284 chars). Full results saved to output_file_path.",)"
      R"("output_file_path":"/scratch/out.json","path":"dir","showing":4,"total_entries":12,"truncated":true})";
  const std::string glob_golden =
      R"({"matches":[{"path":"dir/entry-00.txt"},{"path":"dir/entry-01.txt"},{"path":"dir/entry-02.txt"},)"
      R"({"path":"dir/entry-03.txt"},{"path":"dir/entry-04.txt"},{"path":"dir/entry-05.txt"},{"path":"dir/entry-06.txt"}],)"
      R"("note":"Output too large (383 chars). Full results saved to output_file_path.",)"
      R"("output_file_path":"/scratch/out.json","showing":7,"total_matches":12,"truncated":true})";
  for (const bool glob : {false, true}) {
    auto provider = std::make_shared<ScriptedEnvironmentProvider>("scripted", ScriptedEnvironmentProvider::Script{});
    provider->script.scratch_path = "/scratch/out.json";
    const Json full = listing_full_result(glob);
    const std::string full_text = dump_tool_output(full);
    const auto whole = guard_listing(glob, full, full_text.size(), provider);
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*whole, full);
    EXPECT_EQ(provider->calls("write_scratch_file"), 0);

    const auto preview = guard_listing(glob, full, full_text.size() - 1, provider);
    ASSERT_TRUE(preview.has_value()) << preview.error().display();
    EXPECT_EQ(dump_tool_output(*preview), glob ? glob_golden : ls_golden);
    EXPECT_LE(dump_tool_output(*preview).size(), full_text.size() - 1);
    ASSERT_EQ(provider->call_log().size(), 1u);
    EXPECT_EQ(provider->call_log()[0].arguments.at(1), full_text);
    EXPECT_TRUE(provider->call_log()[0].arguments.at(0).starts_with(glob ? "glob-" : "ls-"));
  }
}

TEST(ListGlobGuard, SkeletonOverTheBudgetFailsAndAFailedScratchWriteIsNoted) {
  for (const bool glob : {false, true}) {
    auto provider = std::make_shared<ScriptedEnvironmentProvider>("scripted", ScriptedEnvironmentProvider::Script{});
    Json full = listing_full_result(glob);
    add_skill_document_reminder(full);
    const auto tiny = guard_listing(glob, full, 40, provider);
    ASSERT_FALSE(tiny.has_value());
    const std::string skeleton = glob ? R"({"matches":[],"showing":0,"total_matches":12,"truncated":true})"
                                      : R"({"entries":[],"showing":0,"total_entries":12,"truncated":true})";
    EXPECT_EQ(tiny.error(), ensure_preview_fits(glob ? "glob" : "ls", Json::parse(skeleton), 40).error());
    EXPECT_EQ(tiny.error().kind(), ToolError::Kind::execution);
    EXPECT_EQ(tiny.error().message(),
              fmt::format("filesystem_output_truncate_limit (40) is too small for the minimum {} response ({} bytes)",
                          glob ? "glob" : "ls", skeleton.size()));

    provider->script.errors.emplace("write_scratch_file", EnvironmentError::provider_failed("disk full"));
    const std::size_t full_bytes = tool_output_bytes(full);
    const std::size_t budget = full_bytes - 1;
    const auto preview = guard_listing(glob, full, budget, provider);
    ASSERT_TRUE(preview.has_value()) << preview.error().display();
    EXPECT_FALSE(preview->contains("output_file_path"));
    EXPECT_EQ(preview->at("note"), fmt::format("Output too large ({} chars). Failed to save scratch file; showing "
                                               "truncated preview.",
                                               full_bytes));
    EXPECT_EQ(preview->at("system-reminder"), std::string(kSkillDocumentReminder));
    const auto& items = preview->at(glob ? "matches" : "entries");
    EXPECT_EQ(preview->at("showing"), items.size());
    ASSERT_GT(items.size(), 0u);
    EXPECT_LT(items.size(), 12u);
    const auto& all = full.at(glob ? "matches" : "entries");
    EXPECT_EQ(items, Json(Json::array_t(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(items.size()))));
    // One more item would not have fitted.
    Json grown = *preview;
    grown[glob ? "matches" : "entries"].push_back(all.at(items.size()));
    grown["showing"] = items.size() + 1;
    EXPECT_GT(tool_output_bytes(grown), budget);
  }
}

TEST(GlobTool, RootChecksLimitsAndEmptyResults) {
  auto provider = std::make_shared<ListingProvider>();
  const auto refused = call_listing(glob_tool(), nullptr, {{"pattern", "*"}, {"root", "a\nb"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            ToolError::feedback("glob", "root must be a single directory path. For multiple directories, issue "
                                        "parallel tool calls with one root per call, or use a shared parent root "
                                        "with a narrower file pattern."));
  for (const std::string& root : {std::string("a\rb"), std::string("a\0b", 3)}) {
    const auto also = call_listing(glob_tool(), provider, {{"pattern", "*"}, {"root", root}});
    ASSERT_FALSE(also.has_value());
    EXPECT_EQ(also.error().kind(), ToolError::Kind::feedback);
  }
  EXPECT_EQ(provider->total_calls(), 0);

  ASSERT_TRUE(provider->files().create_dir_now("my dir\tx", true).has_value());
  const auto spaced = call_listing(glob_tool(), provider, {{"pattern", "*.none"}, {"path", "my dir\tx"}});
  ASSERT_TRUE(spaced.has_value()) << spaced.error().display();
  EXPECT_EQ(spaced->value, Json({{"root", "my dir\tx"}, {"pattern", "*.none"}, {"matches", Json::array()}}));

  const struct {
    std::int64_t given;
    std::uint64_t sent;
  } limits[] = {{-1, 0}, {0, 0}, {3, 3}};
  for (const auto& limit : limits) {
    provider->glob_options.clear();
    ASSERT_TRUE(call_listing(glob_tool(), provider,
                             {{"pattern", "*"}, {"max_results", limit.given}, {"include_hidden", true}})
                    .has_value());
    ASSERT_EQ(provider->glob_options.size(), 1u);
    EXPECT_EQ(provider->glob_options[0].max_results, limit.sent);
    EXPECT_TRUE(provider->glob_options[0].include_hidden);
    EXPECT_FALSE(provider->glob_options[0].include_ignored);
  }
  const int before = provider->total_calls();
  const auto below = call_listing(glob_tool(), provider, {{"pattern", "*"}, {"max_results", -2}});
  ASSERT_FALSE(below.has_value());
  EXPECT_EQ(below.error(), ToolError::feedback("glob", "max_results must be greater than or equal to -1"));
  EXPECT_EQ(provider->total_calls(), before);
}

TEST(LsTool, TheSeventeenthCallWaitsForAPermit) {
  auto provider = std::make_shared<ListingProvider>();
  provider->listing = listing_of({"a"});
  provider->hold("list_with_options");
  // The spawned calls run on the tool: it must outlive them.
  const auto tool = ls_tool();
  const auto run_ls = [&] {
    return async::spawn(tool->call(granted_tool_context(provider), Json::object()));
  };
  const auto wait_for = [](auto done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
  };
  std::vector<async::JoinHandle<tools::ToolOutcome>> first;
  for (std::size_t i = 0; i < kLsConcurrencyPermits; ++i) first.push_back(run_ls());
  ASSERT_TRUE(wait_for([&] { return provider->calls("list_with_options") == 16; }));
  EXPECT_EQ(ls_concurrency_limit().available_permits(), 0u);

  // A waiting call that is dropped leaves without a permit.
  auto dropped = run_ls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  dropped.abort();
  ASSERT_TRUE(wait_for([&] { return dropped.is_finished(); }));
  auto seventeenth = run_ls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(provider->calls("list_with_options"), 16);
  EXPECT_FALSE(seventeenth.is_finished());

  provider->release("list_with_options");
  ASSERT_TRUE(wait_for([&] { return seventeenth.is_finished(); }));
  EXPECT_EQ(provider->calls("list_with_options"), 17);
  for (auto& call : first) ASSERT_TRUE(wait_for([&] { return call.is_finished(); }));
  EXPECT_EQ(ls_concurrency_limit().available_permits(), kLsConcurrencyPermits);
}

TEST(GlobTool, FindsSkillDocumentsUnderAgentsOnTheLocalProvider) {
  base::testing::ScratchDir workspace("list-glob");
  std::filesystem::create_directories(workspace.path() / ".agents/skills/x");
  std::ofstream(workspace.path() / ".agents/skills/x/SKILL.md") << "# x\n";
  auto created = environment::LocalEnvironmentProvider::create(workspace.path());
  ASSERT_TRUE(created.has_value()) << created.error().display();
  const auto provider = std::make_shared<environment::LocalEnvironmentProvider>(std::move(*created));
  const auto result = call_listing(glob_tool(), provider, {{"pattern", "**/SKILL.md"}});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value, Json({{"root", "."},
                                 {"pattern", "**/SKILL.md"},
                                 {"matches", {{{"path", ".agents/skills/x/SKILL.md"}}}},
                                 {"system-reminder", std::string(kSkillDocumentReminder)}}));
}

}  // namespace
}  // namespace quorvantis::bundles
