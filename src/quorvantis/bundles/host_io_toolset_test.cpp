#include "quorvantis/bundles/host_io_toolset.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/json.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;

constexpr std::string_view kHostIoToolMetadata =
    R"({"auto_inherit":false,"bundle":"host_io","quorvantis_tool_dependencies":{"context_capabilities":[],)"
    R"("host_capabilities":[],"profile":"filtered","shell_environment":false}})";

TEST(HostIoToolset, ToolsInstructionsAndMetadata) {
  const auto toolset = host_io_tools();
  EXPECT_EQ(toolset->name(), "host_io");
  EXPECT_EQ(toolset->id(), std::optional<std::string>("host_io"));
  struct Expected {
    std::string_view name;
    std::string_view description;
    std::string_view guidelines;
  };
  const Expected expected[] = {
      {"search", "Search the web for information using search APIs.", kSearchGuidelines},
      {"fetch", "Read web files or check resource availability via HTTP.", kFetchGuidelines},
      {"scrape", "Convert websites to Markdown format for content analysis.", kScrapeGuidelines},
      {"download", "Download files from URLs and save to the active environment.", kDownloadGuidelines},
      {"read_media", "Read an HTTP/HTTPS image, video, audio, or supported YouTube URL as model-consumable media.",
       kReadMediaGuidelines},
  };
  const auto tools = toolset->get_tools();
  const auto instructions = toolset->get_instructions();
  ASSERT_EQ(tools.size(), std::size(expected));
  ASSERT_EQ(instructions.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(tools[i]->name(), expected[i].name);
    EXPECT_EQ(tools[i]->description(), std::optional<std::string>(expected[i].description));
    EXPECT_EQ(tools[i]->sequential().value_or(false), false) << expected[i].name;
    EXPECT_EQ(tools[i]->strict_schema(), std::nullopt) << expected[i].name;
    EXPECT_EQ(base::dump_json(Json(tools[i]->metadata())), kHostIoToolMetadata) << expected[i].name;
    EXPECT_EQ(instructions[i].group, expected[i].name);
    EXPECT_EQ(instructions[i].content, expected[i].guidelines);
    EXPECT_FALSE(instructions[i].dynamic);
    EXPECT_FALSE(instructions[i].content.ends_with('\n'));
  }
  EXPECT_EQ(kScrapeGuidelines,
            "<scrape-guidelines>\n<best-practices>\n- Always use full URLs: https://example.com (not example.com).\n"
            "- Content over the configured size limit is auto-truncated; use `download` to save full source.\n"
            "</best-practices>\n</scrape-guidelines>");
  EXPECT_EQ(kReadMediaGuidelines.substr(0, 44), "<read-media-guidelines>\n<best-practices>\n- U");

  const auto again = host_io_tools();
  EXPECT_NE(again, toolset);
  EXPECT_NE(again->get_tools()[0], tools[0]);
}

TEST(HostIoToolset, FirstPartySets) {
  const auto names = [](const std::vector<tools::ToolsetPtr>& sets) {
    std::vector<std::string> out;
    for (const auto& set : sets) out.push_back(set->name());
    return out;
  };
  const auto core = core_toolsets();
  EXPECT_EQ(names(core), (std::vector<std::string>{"filesystem", "shell", "task", "context", "host_io"}));
  EXPECT_EQ(names(environment_toolsets()), (std::vector<std::string>{"filesystem", "shell"}));
  EXPECT_NE(core_toolsets()[4], core[4]);
}

}  // namespace
}  // namespace quorvantis::bundles
