#include "quorvantis/bundles/filesystem_toolset.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/bundles/tool_call_testing.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;

constexpr std::string_view kFilesystemToolMetadata =
    R"({"auto_inherit":false,"bundle":"first_party","quorvantis_tool_dependencies":{"context_capabilities":[],)"
    R"("host_capabilities":["quorvantis.environment"],"profile":"strict","shell_environment":false}})";

TEST(FilesystemToolset, ToolsFlagsAndMetadata) {
  const auto toolset = filesystem_tools();
  EXPECT_EQ(toolset->name(), "filesystem");
  EXPECT_EQ(toolset->id(), std::optional<std::string>("filesystem"));
  struct Expected {
    std::string name, description;
    bool sequential;
  };
  const std::vector<Expected> expected = {
      {"view",
       "Read a provider-scoped file. Text reads support pagination and truncation metadata; image, video, and audio "
       "files are loaded through the active environment and either attached for native model media support or "
       "analyzed by the configured fallback client.",
       false},
      {"ls", "List provider-scoped file entries.", false},
      {"write", "Write a provider-scoped UTF-8 text file.", true},
      {"edit", "Perform exact string replacement in files.", true},
      {"multi_edit", "Perform multiple exact replacements in one file.", true},
      {"glob", "Find provider-scoped paths with ripgrep-style glob semantics.", false},
      {"grep", "Search provider-scoped text files with ripgrep regex semantics.", false},
      {"mkdir", "Create directories through a host/provider operation envelope.", true},
      {"delete", "Delete files or directories through a host/provider operation envelope.", true},
      {"move", "Move files or directories through a host/provider operation envelope.", true},
      {"copy", "Copy files through a host/provider operation envelope.", true},
      {"resource_ref", "Create a stable provider-scoped resource reference for a path.", false},
  };
  const auto tools = toolset->get_tools();
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->name(), expected[i].name);
    EXPECT_EQ(tools[i]->description(), std::optional<std::string>(expected[i].description)) << expected[i].name;
    EXPECT_EQ(tools[i]->sequential().value_or(false), expected[i].sequential) << expected[i].name;
    EXPECT_EQ(tools[i]->strict_schema(), std::nullopt) << expected[i].name;
    EXPECT_EQ(base::dump_json(Json(tools[i]->metadata())), kFilesystemToolMetadata) << expected[i].name;
    EXPECT_EQ(tools[i]->name(), kEnvironmentToolNames[i]);
  }
  // Nothing is cached: every call builds new tools.
  EXPECT_NE(filesystem_tools()->get_tools()[0], tools[0]);
}

TEST(FilesystemToolset, Guidelines) {
  const auto instructions = filesystem_tools()->get_instructions();
  const std::vector<std::tuple<std::string, std::string, std::size_t, std::size_t>> expected = {
      {"view", "view-guidelines", 966, 7},         {"ls", "ls-guidelines", 336, 4},
      {"write", "write-guidelines", 397, 5},       {"edit", "edit-guidelines", 556, 6},
      {"multi_edit", "multi-edit-guidelines", 571, 6}, {"glob", "glob-guidelines", 953, 8},
      {"grep", "grep-guidelines", 955, 8},         {"delete", "delete-guidelines", 432, 5},
      {"resource_ref", "resource-ref-guidelines", 360, 3},
  };
  ASSERT_EQ(instructions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [group, element, length, rules] = expected[i];
    const auto& content = instructions[i].content;
    EXPECT_EQ(instructions[i].group, group);
    EXPECT_EQ(content.size(), length) << group;
    std::vector<std::string> lines;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), rules + 4) << group;
    EXPECT_EQ(lines.front(), "<" + element + ">") << group;
    EXPECT_EQ(lines[1], "<best-practices>") << group;
    for (std::size_t r = 0; r < rules; ++r) EXPECT_TRUE(lines[2 + r].starts_with("- ")) << group;
    EXPECT_EQ(lines[rules + 2], "</best-practices>") << group;
    EXPECT_EQ(lines.back(), "</" + element + ">") << group;
    EXPECT_FALSE(content.ends_with('\n')) << group;
  }
  EXPECT_EQ(instructions[1].content,
            "<ls-guidelines>\n<best-practices>\n"
            "- Use the ignore parameter to filter out unwanted entries such as logs, caches, and dependency "
            "directories.\n"
            "- Keep max_entries bounded for broad roots to avoid large tool responses.\n"
            "- For recursive file search: use glob instead.\n"
            "- For content search: use grep instead.\n"
            "</best-practices>\n</ls-guidelines>");
  EXPECT_EQ(instructions[2].content.find("- Use mode=\"a\" for appending to existing files.\n") != std::string::npos,
            true);
}

TEST(FilesystemToolset, EveryToolNeedsTheEnvironment) {
  const std::map<std::string, Json> minimal = {
      {"view", {{"file_path", "a"}}},
      {"ls", Json::object()},
      {"write", {{"file_path", "a"}, {"content", ""}}},
      {"edit", {{"file_path", "a"}, {"old_string", "x"}, {"new_string", "y"}}},
      {"multi_edit", {{"file_path", "a"}, {"edits", {{{"old_string", "x"}, {"new_string", "y"}}}}}},
      {"glob", {{"pattern", "*"}}},
      {"grep", {{"pattern", "x"}}},
      {"mkdir", {{"paths", {"a"}}}},
      {"delete", {{"paths", {"a"}}}},
      {"move", {{"pairs", Json::array()}}},
      {"copy", {{"pairs", Json::array()}}},
      {"resource_ref", {{"file_path", "a"}}},
  };
  for (const auto& tool : filesystem_tools()->get_tools()) {
    const auto outcome = testing::call_granted_tool(*tool, nullptr, minimal.at(tool->name()));
    ASSERT_FALSE(outcome.has_value()) << tool->name();
    EXPECT_EQ(outcome.error(), tools::ToolError::user_error(tool->name(), std::string(kMissingEnvironmentMessage)));
  }
}

TEST(FilesystemToolset, EndToEndThroughTheRegistryOnTheLocalProvider) {
  base::testing::ScratchDir workspace("filesystem-toolset");
  const auto provider = testing::writable_local_provider(workspace.path());
  tools::ToolRegistry registry;
  registry.insert_toolset(*filesystem_tools());
  int next_id = 0;
  const auto call = [&](std::string name, Json arguments) {
    model::ToolCallPart part;
    part.id = fmt::format("call-{}", ++next_id);
    part.name = std::move(name);
    part.arguments = model::ToolArguments::parsed(std::move(arguments));
    auto returned =
        async::block_on(registry.execute_call(testing::granted_tool_context(provider), std::move(part)));
    EXPECT_FALSE(returned.is_error) << part.name << ": " << returned.content.dump();
    return returned.content;
  };
  const auto& root = workspace.path();

  call("mkdir", {{"paths", {"docs/notes"}}, {"parents", true}});
  EXPECT_TRUE(std::filesystem::is_directory(root / "docs/notes"));

  call("write", {{"file_path", "docs/notes/a.txt"}, {"content", "alpha\nneedle here\n"}});
  std::ifstream written(root / "docs/notes/a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "alpha\nneedle here\n");

  EXPECT_EQ(call("view", {{"file_path", "docs/notes/a.txt"}}), "alpha\nneedle here\n");

  const Json found = call("grep", {{"pattern", "needle"}, {"context_lines", 0}});
  ASSERT_EQ(found.at("matches").size(), 1u) << found.dump();
  EXPECT_EQ(found.at("matches")[0].at("line_number"), 2);

  call("move", {{"pairs", {{{"src", "docs/notes/a.txt"}, {"dst", "docs/b.txt"}}}}});
  EXPECT_FALSE(std::filesystem::exists(root / "docs/notes/a.txt"));
  EXPECT_TRUE(std::filesystem::is_regular_file(root / "docs/b.txt"));

  call("delete", {{"paths", {"docs"}}, {"recursive", true}});
  EXPECT_FALSE(std::filesystem::exists(root / "docs"));
}

}  // namespace
}  // namespace quorvantis::bundles
