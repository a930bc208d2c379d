#include "quorvantis/tools/tool_search_index.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/writer.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;
using test_support::toolset;

ToolPtr tool(std::string name, std::string description = "", Json schema = Json{{"type", "object"}}) {
  auto fake = test_support::fake_tool(std::move(name));
  fake->description_ = std::move(description);
  fake->schema_ = std::move(schema);
  return fake;
}

std::vector<std::string> keys(const std::map<std::string, const IndexedTool*, std::less<>>& map) {
  std::vector<std::string> out;
  for (const auto& [name, tool] : map) out.push_back(name);
  return out;
}

TEST(ToolIndex, EntriesNamespacesAndHiddenNames) {
  const auto index = build_tool_index(
      {toolset("loose", std::nullopt, {tool("a"), tool("search_tools")}),
       toolset("files", "fs", {tool("read"), tool("write"), tool("call_tool")}),
       toolset("empty", "void", {tool("hidden_extra")}), toolset("later", "fs2", {tool("a", "later a")})},
      {"search_tools", "call_tool", "hidden_extra"}, {{"fs2", "Second files"}});
  std::vector<std::string> entries;
  for (const auto& entry : index.entries) {
    entries.push_back((entry.kind == SearchEntry::Kind::tool ? "tool:" : "ns:") + entry.name + ":" +
                      entry.description);
  }
  EXPECT_EQ(entries, (std::vector<std::string>{"tool:a:", "tool:read:", "tool:write:", "ns:fs:Toolset: fs",
                                               "tool:a:later a", "ns:fs2:Second files"}));
  // The later toolset's tool wins the name.
  EXPECT_EQ(index.tools.at("a").toolset, "later");
  EXPECT_EQ(index.namespaces.at("fs"), (std::vector<std::string>{"read", "write"}));
  EXPECT_FALSE(index.namespaces.contains("void"));
  EXPECT_EQ(base::dump_json(direct_tool_summary(index.tools.at("read"))),
            R"({"description":"","name":"read","namespace":"fs","parameters":{"type":"object"},"toolset":"files"})");
}

TEST(ToolIndex, Scoring) {
  const IndexedTool read_file("files", std::nullopt,
                              tool("read_file", "Read a file",
                                   Json{{"type", "object"}, {"properties", {{"path", {{"description", "the file to read"}}}}}}));
  const auto entry = SearchEntry::tool(read_file);
  EXPECT_EQ(score_entry("Read FILE", entry), 12u);  // (3 + 2 + 1) for each token
  EXPECT_EQ(score_entry("read read", entry), 12u);  // a repeated token counts again
  EXPECT_EQ(score_entry("zzz", entry), std::nullopt);
  EXPECT_EQ(score_entry("ÉCRIRE", SearchEntry::tool(IndexedTool("t", std::nullopt, tool("écrire")))), std::nullopt);
  const auto ns = SearchEntry::namespace_entry("fs", "Toolset: fs");
  EXPECT_EQ(score_entry("null", ns), 1u);
  EXPECT_EQ(score_entry("fs", ns), 3u + 2 + 2);
  EXPECT_EQ(query_tokens("  "), (std::vector<std::string>{"  "}));
  EXPECT_EQ(query_tokens("a\u3000B\tc"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ToolIndex, RankingAndSelection) {
  const auto index = build_tool_index({toolset("one", std::nullopt, {tool("beta"), tool("alpha"), tool("Zeta")}),
                                       toolset("files", "fs", {tool("fs_read"), tool("fs_write")})},
                                      {}, {});
  struct Case {
    std::string query;
    std::uint64_t max_results;
    std::vector<std::string> selected;
  };
  const std::vector<Case> cases = {
      {"a", 1, {"Zeta"}},             // equal scores rank by name in byte order: Zeta, alpha, beta
      {"a", 2, {"Zeta", "alpha"}},
      {"a", 0, {}},
      {"fs", 1, {"fs_read", "fs_write"}},  // the namespace entry ranks first and brings its tools
      {"nothing", 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + std::to_string(c.max_results));
    EXPECT_EQ(keys(select_matching_tools(index, c.query, c.max_results)), c.selected);
  }
}

}  // namespace
}  // namespace quorvantis::tools
