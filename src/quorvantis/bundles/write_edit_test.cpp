#include "quorvantis/bundles/write_edit.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/bundles/helpers.hpp"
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

constexpr std::string_view kNotFoundText =
    "old_string was not found in the current file content. Re-read the file with view, include the exact whitespace "
    "and indentation, then retry with a matching old_string.";
constexpr std::string_view kRepeatedText =
    "old_string appears multiple times. Add surrounding context so old_string is unique, or set replace_all=true if "
    "every occurrence should be replaced.";
constexpr std::string_view kExistsText =
    "file already exists. Use write with mode \"w\" to overwrite existing content, or choose a different file path for "
    "create operations.";
constexpr std::string_view kEmptyOldText =
    "old_string must be non-empty for replacement. In multi_edit, only the first edit may use an empty old_string to "
    "create a new file.";

using testing::call_granted_tool;

struct WriteEditCase {
  std::string name;
  tools::ToolPtr tool;
  Json arguments;
  // Files before the call: path → text; a path ending in "/" is a directory.
  std::map<std::string, std::string> files;
  // The expected result, or the feedback text.
  std::optional<Json> result;
  std::string feedback;
  // The writes made: path and text, in order.
  std::vector<std::pair<std::string, std::string>> writes;
};

TEST(WriteEditTools, TableOverTheScriptedEnvironment) {
  const auto write = write_tool();
  const auto edit = edit_tool();
  const auto multi = multi_edit_tool();
  const auto unsupported = [](std::string_view quoted) {
    return fmt::format("unsupported write mode {}. Use mode \"w\" to overwrite or \"a\" to append.", quoted);
  };
  const std::vector<WriteEditCase> cases = {
      {"overwrite", write, {{"file_path", "a.txt"}, {"content", "new"}}, {{"a.txt", "old"}},
       Json{{"file_path", "a.txt"}, {"written", true}}, "", {{"a.txt", "new"}}},
      {"append creates", write, {{"path", "n.txt"}, {"content", "x"}, {"mode", "a"}}, {},
       Json{{"file_path", "n.txt"}, {"written", true}}, "", {{"n.txt", "x"}}},
      {"append continues the line", write, {{"file_path", "a.txt"}, {"content", "tail\n"}, {"mode", "a"}},
       {{"a.txt", "head"}}, Json{{"file_path", "a.txt"}, {"written", true}}, "", {{"a.txt", "headtail\n"}}},
      {"mode W", write, {{"file_path", "a.txt"}, {"content", "x"}, {"mode", "W"}}, {}, std::nullopt,
       unsupported("\"W\""), {}},
      {"mode append", write, {{"file_path", "a.txt"}, {"content", "x"}, {"mode", "append"}}, {}, std::nullopt,
       unsupported("\"append\""), {}},
      {"mode empty", write, {{"file_path", "a.txt"}, {"content", "x"}, {"mode", ""}}, {}, std::nullopt,
       unsupported("\"\""), {}},
      {"mode with line feed", write, {{"file_path", "a.txt"}, {"content", "x"}, {"mode", "a\n"}}, {}, std::nullopt,
       "unsupported write mode \"a\\n\". Use mode \"w\" to overwrite or \"a\" to append.", {}},
      {"create", edit, {{"file_path", "c.txt"}, {"old_string", ""}, {"new_string", "made"}}, {},
       Json{{"created", true}, {"file_path", "c.txt"}}, "", {{"c.txt", "made"}}},
      {"create over a file", edit, {{"file_path", "a.txt"}, {"old_string", ""}, {"new_string", "x"}}, {{"a.txt", "a"}},
       std::nullopt, std::string(kExistsText), {}},
      {"create over a directory", edit, {{"file_path", "d"}, {"old_string", ""}, {"new_string", "x"}}, {{"d/", ""}},
       std::nullopt, std::string(kExistsText), {}},
      {"twice", edit, {{"file_path", "a.txt"}, {"old_string", "ab"}, {"new_string", "X"}}, {{"a.txt", "ab-ab"}},
       std::nullopt, std::string(kRepeatedText), {}},
      {"twice, all", edit, {{"file_path", "a.txt"}, {"old_string", "ab"}, {"new_string", "X"}, {"replace_all", true}},
       {{"a.txt", "ab-ab"}}, Json{{"edited", true}, {"file_path", "a.txt"}}, "", {{"a.txt", "X-X"}}},
      {"no overlap", edit, {{"file_path", "a.txt"}, {"old_string", "aa"}, {"new_string", "b"}}, {{"a.txt", "aaa"}},
       Json{{"edited", true}, {"file_path", "a.txt"}}, "", {{"a.txt", "ba"}}},
      {"second edit misses", multi,
       {{"file_path", "a.txt"},
        {"edits", {{{"old_string", "one"}, {"new_string", "1"}}, {{"old_string", "zzz"}, {"new_string", "2"}}}}},
       {{"a.txt", "one two"}}, std::nullopt, std::string(kNotFoundText), {}},
      {"create then edit", multi,
       {{"file_path", "m.txt"},
        {"edits", {{{"old_string", ""}, {"new_string", "alpha beta"}}, {{"old_string", "beta"}, {"new_string", "B"}}}}},
       {}, Json{{"edited", true}, {"file_path", "m.txt"}}, "", {{"m.txt", "alpha B"}}},
      {"later empty old_string", multi,
       {{"file_path", "a.txt"},
        {"edits", {{{"old_string", "one"}, {"new_string", "1"}}, {{"old_string", ""}, {"new_string", "2"}}}}},
       {{"a.txt", "one"}}, std::nullopt, std::string(kEmptyOldText), {}},
      {"no edits", multi, {{"file_path", "a.txt"}, {"edits", Json::array()}}, {{"a.txt", "one"}}, std::nullopt,
       "at least one edit is required", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<ScriptedEnvironmentProvider>("scripted", ScriptedEnvironmentProvider::Script{});
    for (const auto& [path, text] : c.files) {
      if (path.ends_with('/')) {
        ASSERT_TRUE(provider->files().create_dir_now(path.substr(0, path.size() - 1), true).has_value());
      } else {
        ASSERT_TRUE(provider->files().write_text_now(path, text).has_value());
      }
    }
    const auto outcome = call_granted_tool(*c.tool, provider, c.arguments);
    if (c.result) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      EXPECT_EQ(outcome->value, *c.result);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind(), ToolError::Kind::feedback);
      EXPECT_EQ(outcome.error().message(), c.feedback);
    }
    std::vector<std::pair<std::string, std::string>> writes;
    for (const auto& call : provider->call_log()) {
      if (call.operation == "write_text") writes.emplace_back(call.arguments.at(0), call.arguments.at(1));
    }
    EXPECT_EQ(writes, c.writes);
  }
}

TEST(WriteEditTools, MissingEnvironmentComesFirst) {
  for (const auto& tool : {write_tool(), edit_tool(), multi_edit_tool()}) {
    const auto outcome = async::block_on(
        tool->call(tools::ToolContext(), Json{{"file_path", "a.txt"}, {"content", "x"}, {"old_string", "a"},
                                              {"new_string", "b"}, {"edits", Json::array()}}));
    ASSERT_FALSE(outcome.has_value()) << tool->name();
    EXPECT_EQ(outcome.error().kind(), ToolError::Kind::user_error);
    EXPECT_EQ(outcome.error().tool_name(), tool->name());
    EXPECT_EQ(outcome.error().message(), "EnvironmentHandle host capability is missing from ToolContext");
    EXPECT_EQ(tool->sequential(), true);
    EXPECT_EQ(tool->strict_schema(), std::nullopt);
  }
}

TEST(WriteEditTools, EnvironmentErrorsKeepTheirKinds) {
  auto provider = std::make_shared<ScriptedEnvironmentProvider>("scripted", ScriptedEnvironmentProvider::Script{});
  const auto missing = call_granted_tool(*edit_tool(), provider, {{"file_path", "gone.txt"}, {"old_string", "a"}, {"new_string", "b"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ToolError::Kind::feedback);
  EXPECT_TRUE(missing.error().message().starts_with("environment resource not found: "));
  EXPECT_TRUE(missing.error().message().ends_with(". Verify the path or resource name, then retry with an existing target."));
  const auto read = provider->files().read_text_now("gone.txt");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(missing.error().message(), tool_environment_error("edit", read.error()).message());

  auto failing = std::make_shared<ScriptedEnvironmentProvider>(
      "scripted",
      ScriptedEnvironmentProvider::Script{.errors = {{"write_text", EnvironmentError::provider_failed("disk full")}}});
  const auto failed = call_granted_tool(*write_tool(), failing, {{"file_path", "a.txt"}, {"content", "x"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ToolError::Kind::execution);
  EXPECT_EQ(failed.error().message(), "disk full");
}

TEST(WriteEditTools, SchemaCarriesTheDescriptions) {
  EXPECT_EQ(base::dump_json(multi_edit_tool()->parameters_schema()),
            R"({"$defs":{"EditItemArgs":{"properties":{"new_string":{"description":"New text to replace the old text with.","type":"string"},)"
            R"("old_string":{"description":"Text to replace. Empty string is only allowed for the first create operation.","type":"string"},)"
            R"("replace_all":{"default":false,"description":"Replace all occurrences.","type":"boolean"}},"required":["old_string","new_string"],"type":"object"}},)"
            R"("properties":{"edits":{"description":"Array of edit operations to perform in sequence.","items":{"$ref":"#/$defs/EditItemArgs"},"type":"array"},)"
            R"("file_path":{"description":"Relative path to the file to edit.","type":"string"}},"required":["file_path","edits"],"title":"MultiEditArgs","type":"object"})");
}

TEST(WriteEditTools, RoundTripOnTheLocalProviderKeepsBytes) {
  base::testing::ScratchDir workspace("write-edit");
  const auto provider = testing::writable_local_provider(workspace.path());
  const std::string first = "line one\r\nzwei \xc3\xbc\r\n";
  ASSERT_TRUE(call_granted_tool(*write_tool(), provider, {{"file_path", "notes.txt"}, {"content", first}}).has_value());
  ASSERT_TRUE(
      call_granted_tool(*write_tool(), provider, {{"file_path", "notes.txt"}, {"content", "drei \xe2\x82\xac"}, {"mode", "a"}})
          .has_value());
  const auto edited = call_granted_tool(
      *multi_edit_tool(), provider,
      {{"file_path", "notes.txt"},
       {"edits", {{{"old_string", "one\r\n"}, {"new_string", "1\r\n"}}, {{"old_string", "\xc3\xbc"}, {"new_string", "\xf0\x9f\x98\x80"}}}}});
  ASSERT_TRUE(edited.has_value()) << edited.error().display();
  std::ifstream file(workspace.path() / "notes.txt", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_EQ(bytes.str(), "line 1\r\nzwei \xf0\x9f\x98\x80\r\ndrei \xe2\x82\xac");
}

}  // namespace
}  // namespace quorvantis::bundles
