#include "quorvantis/bundles/grep.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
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
using environment::FileGrepMatch;
using environment::testing::ScriptedEnvironmentProvider;
using tools::ToolError;

// The scripted provider answering grep with the given matches, its options kept.
class GrepProvider : public ScriptedEnvironmentProvider {
 public:
  explicit GrepProvider(std::vector<FileGrepMatch> matches = {})
      : ScriptedEnvironmentProvider("scripted", Script{}), matches(std::move(matches)) {}
  std::vector<FileGrepMatch> matches;
  std::vector<environment::FileGrepOptions> options;

  environment::EnvironmentTask<std::vector<FileGrepMatch>> grep(std::string path, std::string pattern,
                                                                environment::FileGrepOptions given) override {
    options.push_back(given);
    auto found = co_await ScriptedEnvironmentProvider::grep(std::move(path), std::move(pattern), given);
    if (!found) co_return found;
    co_return matches;
  }
};

tools::ToolOutcome call_grep(std::shared_ptr<environment::EnvironmentProvider> provider, Json arguments,
                             context::ToolConfig config = {}) {
  return testing::call_granted_tool(*grep_tool(), std::move(provider), std::move(arguments), std::move(config));
}

FileGrepMatch grep_hit(std::string path, std::uint64_t line, std::string text, std::string context = "ctx\n") {
  return FileGrepMatch{std::move(path), line, std::move(text), std::move(context), line > 1 ? line - 1 : 1};
}

// The full answer of one match in a.txt whose context is padded to make it `bytes` long.
std::vector<FileGrepMatch> grep_answer_of_size(std::size_t bytes) {
  FileGrepMatch match = grep_hit("a.txt", 1, "hit", "");
  const Json bare{{"root", "."}, {"pattern", "hit"}, {"matches", {environment::to_json(match)}}};
  match.context = std::string(bytes - tool_output_bytes(bare), 'x');
  return {match};
}

Json reduced_of(const std::vector<FileGrepMatch>& matches, std::size_t line_max = 300) {
  Json simplified = Json::array();
  for (const auto& match : matches) simplified.push_back(simplify_grep_match(environment::to_json(match), line_max));
  return Json{{"root", "."}, {"pattern", "hit"}, {"matches", simplified}, {"system", std::string(kGrepContextDroppedNote)}};
}

TEST(GrepTool, SmallAnswerIsWhole) {
  auto provider = std::make_shared<GrepProvider>(std::vector{grep_hit("a.txt", 3, "hit", "b\nhit\nc\n")});
  const auto result = call_grep(provider, {{"pattern", "hit"}, {"path", "src"}, {"unknown", 1}});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->value, Json({{"root", "src"},
                                 {"pattern", "hit"},
                                 {"matches", {{{"path", "a.txt"},
                                               {"line_number", 3},
                                               {"matching_line", "hit"},
                                               {"context", "b\nhit\nc\n"},
                                               {"context_start_line", 2}}}}}));
  ASSERT_EQ(provider->options.size(), 1u);
  const auto& options = provider->options[0];
  EXPECT_EQ(options.include, std::optional<std::string>("**/*"));
  EXPECT_EQ(options.context_lines, 2u);
  EXPECT_EQ(options.max_results, 100u);
  EXPECT_EQ(options.max_matches_per_file, 20u);
  EXPECT_EQ(options.max_files, 50u);
}

TEST(GrepTool, TheFullAnswerIsKeptWithinTheBudgetAndThresholdThenReduced) {
  struct Case {
    std::string name;
    std::size_t full_bytes;
    context::ToolConfig config;
    bool whole;
  };
  context::ToolConfig low_threshold;
  low_threshold.grep_truncation_threshold = 1000;
  const std::vector<Case> cases = {
      {"exactly the budget", 20000, {}, true},
      {"one byte more", 20001, {}, false},
      {"exactly a lower threshold", 1000, low_threshold, true},
      {"over a lower threshold", 1001, low_threshold, false},
  };
  for (const auto& c : cases) {
    const auto matches = grep_answer_of_size(c.full_bytes);
    auto provider = std::make_shared<GrepProvider>(matches);
    const auto result = call_grep(provider, {{"pattern", "hit"}}, c.config);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    if (c.whole) {
      EXPECT_EQ(tool_output_bytes(result->value), c.full_bytes) << c.name;
      EXPECT_FALSE(result->value.contains("system")) << c.name;
    } else {
      EXPECT_EQ(result->value, reduced_of(matches)) << c.name;
    }
    EXPECT_EQ(provider->calls("write_scratch_file"), 0) << c.name;
  }
}

TEST(GrepTool, AReducedAnswerOverTheBudgetIsSavedAndPreviewed) {
  std::vector<FileGrepMatch> matches;
  for (int i = 0; i < 300; ++i) matches.push_back(grep_hit(fmt::format("f{}.txt", i), 7, std::string(100, 'h')));
  auto provider = std::make_shared<GrepProvider>(matches);
  provider->script.scratch_path = "/scratch/grep.json";
  const auto result = call_grep(provider, {{"pattern", "hit"}, {"max_results", -1}});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const std::string reduced_text = dump_tool_output(reduced_of(matches));
  ASSERT_GT(reduced_text.size(), 20000u);
  const Json& preview = result->value;
  EXPECT_EQ(preview.at("total_matches"), 300);
  EXPECT_EQ(preview.at("system"),
            fmt::format("Output too large ({} chars). Full results saved to scratch file. Use view to read it.",
                        reduced_text.size()));
  EXPECT_EQ(preview.at("output_file_path"), "/scratch/grep.json");
  EXPECT_EQ(preview.at("showing"), preview.at("matches").size());
  EXPECT_GT(preview.at("matches").size(), 0u);
  EXPECT_EQ(preview.at("matches").at(0), simplify_grep_match(environment::to_json(matches[0]), 300));
  EXPECT_LE(tool_output_bytes(preview), 20000u);
  ASSERT_EQ(provider->calls("write_scratch_file"), 1);
  for (const auto& call : provider->call_log()) {
    if (call.operation == "write_scratch_file") {
      EXPECT_TRUE(call.arguments.at(0).starts_with("grep-") && call.arguments.at(0).ends_with(".json"));
      EXPECT_EQ(call.arguments.at(1), reduced_text);
    }
  }
}

TEST(GrepTool, LongLinesAreCutInTheReducedAnswer) {
  std::string line;
  for (int i = 0; i < 301; ++i) line += "\xc3\xa9";  // 301 characters of two bytes each
  auto matches = grep_answer_of_size(30000);
  matches.push_back(grep_hit("b.txt", 2, line));
  auto provider = std::make_shared<GrepProvider>(matches);
  const auto result = call_grep(provider, {{"pattern", "hit"}});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto& cut = result->value.at("matches").at(1).at("matching_line").get_ref<const std::string&>();
  EXPECT_EQ(cut, line.substr(0, 600) + "...");
}

TEST(GrepTool, SkillDocumentMatchesAddTheReminderAtEveryStage) {
  const std::string reminder(kSkillDocumentReminder);
  struct Case {
    std::string name;
    std::string path;
    std::size_t lines;
    std::size_t line_bytes;
    std::string stage_key;  // a key only that stage has
    bool reminder;
  };
  const std::vector<Case> cases = {
      {"full", "docs/skills/x/SKILL.md", 1, 10, "", true},
      {"reduced", "docs/skills/x/SKILL.md", 1, 25000, "system", true},
      {"preview", "docs/skills/x/SKILL.md", 400, 100, "total_matches", true},
      {"lower case name", "docs/skills/x/skill.md", 1, 10, "", false},
  };
  for (const auto& c : cases) {
    std::vector<FileGrepMatch> matches;
    for (std::size_t i = 0; i < c.lines; ++i) {
      matches.push_back(grep_hit(c.path, i + 1, std::string(c.line_bytes, 'h'), std::string(c.line_bytes, 'c')));
    }
    auto provider = std::make_shared<GrepProvider>(matches);
    const auto result = call_grep(provider, {{"pattern", "hit"}, {"max_results", -1}});
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().display();
    if (!c.stage_key.empty()) {
      EXPECT_TRUE(result->value.contains(c.stage_key)) << c.name;
    }
    EXPECT_EQ(result->value.contains("system-reminder"), c.reminder) << c.name;
    if (c.reminder) {
      EXPECT_EQ(result->value.at("system-reminder"), reminder) << c.name;
    }
    EXPECT_EQ(provider->calls("stat"), 0) << c.name;
  }
}

TEST(GrepTool, ArgumentChecks) {
  for (const std::string& root : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    const auto refused = call_grep(nullptr, {{"pattern", "x"}, {"root", root}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              ToolError::feedback("grep", "root must be a single directory path. For multiple directories, issue "
                                          "parallel tool calls with one root per call, or use a shared parent root "
                                          "with a narrower file pattern."));
  }
  EXPECT_EQ(call_grep(nullptr, {{"pattern", "x"}}).error(),
            ToolError::user_error("grep", "EnvironmentHandle host capability is missing from ToolContext"));

  struct Case {
    Json arguments;
    std::optional<std::string> feedback;
    std::uint64_t context_lines = 2, max_results = 100, per_file = 20, files = 50;
  };
  const std::vector<Case> cases = {
      {{{"context_lines", 0}}, std::nullopt, 0},
      {{{"context_lines", -1}}, "context_lines must be greater than or equal to 0"},
      {{{"max_results", -1}, {"max_matches_per_file", -1}, {"max_files", -1}}, std::nullopt, 2, 0, 0, 0},
      {{{"max_results", 0}, {"max_matches_per_file", 0}, {"max_files", 0}}, std::nullopt, 2, 0, 0, 0},
      {{{"max_results", -2}, {"max_matches_per_file", -2}}, "max_results must be greater than or equal to -1"},
      {{{"max_matches_per_file", -2}, {"max_files", -2}}, "max_matches_per_file must be greater than or equal to -1"},
      {{{"max_files", -2}}, "max_files must be greater than or equal to -1"},
  };
  for (const auto& c : cases) {
    auto provider = std::make_shared<GrepProvider>();
    Json arguments = c.arguments;
    arguments["pattern"] = "(a|b)+";
    const auto result = call_grep(provider, arguments);
    if (c.feedback) {
      ASSERT_FALSE(result.has_value()) << c.arguments.dump();
      EXPECT_EQ(result.error(), ToolError::feedback("grep", *c.feedback));
      EXPECT_EQ(provider->total_calls(), 0);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.arguments.dump() << ": " << result.error().display();
    ASSERT_EQ(provider->options.size(), 1u);
    EXPECT_EQ(provider->call_log().at(0).arguments.at(1), "(a|b)+");
    const auto& options = provider->options[0];
    EXPECT_EQ(options.context_lines, c.context_lines) << c.arguments.dump();
    EXPECT_EQ(options.max_results, c.max_results) << c.arguments.dump();
    EXPECT_EQ(options.max_matches_per_file, c.per_file) << c.arguments.dump();
    EXPECT_EQ(options.max_files, c.files) << c.arguments.dump();
  }
}

TEST(GrepTool, ArgumentSchema) {
  const Json schema = grep_tool()->definition().parameters;
  EXPECT_EQ(schema.at("required"), Json({"pattern"}));
  const Json& properties = schema.at("properties");
  EXPECT_EQ(properties.at("include"), Json({{"type", "string"},
                                            {"default", "**/*"},
                                            {"description", "Ripgrep-style glob pattern used to select files."}}));
  EXPECT_EQ(properties.at("context_lines"), Json({{"type", "integer"},
                                                  {"format", "int"},
                                                  {"default", 2},
                                                  {"description", "Context lines before and after matches."}}));
  EXPECT_EQ(properties.at("max_files").at("default"), 50);
  EXPECT_EQ(properties.at("max_matches_per_file").at("default"), 20);
  EXPECT_EQ(properties.at("max_results").at("description"), "Maximum total matches. Use -1 for unlimited.");
  EXPECT_EQ(properties.at("root").at("default"), ".");
  EXPECT_EQ(properties.size(), 9u);
}

TEST(GrepTool, AnOversizedSearchLeavesTheReducedAnswerInAScratchFile) {
  base::testing::ScratchDir workspace("grep");
  {
    std::ofstream file(workspace.path() / "notes.txt");
    for (int i = 0; i < 400; ++i) file << "needle " << std::string(80, 'a' + i % 26) << "\n";
  }
  const auto provider = testing::writable_local_provider(workspace.path());
  const auto result = call_grep(provider, {{"pattern", "needle"}, {"max_results", -1}, {"max_matches_per_file", -1}});
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_TRUE(result->value.contains("output_file_path")) << result->value.dump();
  EXPECT_EQ(result->value.at("total_matches"), 400);
  const auto saved =
      async::block_on(provider->read_text(result->value.at("output_file_path").get<std::string>()));
  ASSERT_TRUE(saved.has_value()) << saved.error().display();
  const Json reduced = Json::parse(*saved);
  EXPECT_EQ(*saved, dump_tool_output(reduced));
  EXPECT_EQ(reduced.at("system"), std::string(kGrepContextDroppedNote));
  ASSERT_EQ(reduced.at("matches").size(), 400u);
  EXPECT_EQ(reduced.at("matches").at(0),
            Json({{"path", "notes.txt"}, {"line_number", 1}, {"matching_line", "needle " + std::string(80, 'a')}}));
}

}  // namespace
}  // namespace quorvantis::bundles
