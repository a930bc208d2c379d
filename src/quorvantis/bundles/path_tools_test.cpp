#include "quorvantis/bundles/path_tools.hpp"

#include <gtest/gtest.h>

#include "quorvantis/bundles/tool_call_testing.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using environment::EnvironmentError;
using environment::testing::ScriptedEnvironmentProvider;
using tools::ToolError;

struct PathToolCase {
  std::string name;
  tools::ToolPtr tool;
  Json arguments;
  // Before the call: a path ending in "/" is a directory, else a file.
  std::vector<std::string> existing;
  std::map<std::string, EnvironmentError> errors;
  std::optional<Json> result;
  std::optional<ToolError> error;
  // Provider calls made, by operation and first argument.
  std::vector<std::string> calls;
  // After the call: paths that exist, and paths that do not.
  std::vector<std::string> present, absent;
};

TEST(PathTools, TableOverTheScriptedEnvironment) {
  const auto not_found = [](std::string_view tool, std::string_view path) {
    return ToolError::feedback(std::string(tool),
                               fmt::format("environment resource not found: {}. Verify the path or resource name, "
                                           "then retry with an existing target.",
                                           path));
  };
  const auto denied = EnvironmentError::access_denied("no");
  const auto unsupported = EnvironmentError::unsupported("no deletes");
  const std::vector<PathToolCase> cases = {
      {"mkdir empty", mkdir_tool(), {{"paths", Json::array()}, {"parents", true}}, {}, {},
       Json{{"created", Json::array()}, {"parents", true}}, std::nullopt, {}, {}, {}},
      {"delete empty", delete_tool(), {{"paths", Json::array()}}, {}, {},
       Json{{"deleted", Json::array()}, {"missing", Json::array()}, {"recursive", false}, {"force", false}},
       std::nullopt, {}, {}, {}},
      {"move empty", move_tool(), {{"pairs", Json::array()}, {"overwrite", true}}, {}, {},
       Json{{"moved", Json::array()}, {"overwrite", true}}, std::nullopt, {}, {}, {}},
      {"copy empty", copy_tool(), {{"operations", Json::array()}}, {}, {},
       Json{{"copied", Json::array()}, {"overwrite", false}}, std::nullopt, {}, {}, {}},
      {"delete forced over a missing path", delete_tool(), {{"paths", {"a", "b", "c"}}, {"force", true}}, {"a", "c"}, {},
       Json{{"deleted", {"a", "c"}}, {"missing", {"b"}}, {"recursive", false}, {"force", true}}, std::nullopt,
       {"delete_path a", "delete_path b", "delete_path c"}, {}, {"a", "c"}},
      {"delete stops at a missing path", delete_tool(), {{"paths", {"a", "b", "c"}}}, {"a", "c"}, {}, std::nullopt,
       not_found("delete", "b"), {"delete_path a", "delete_path b"}, {"c"}, {"a"}},
      {"force still fails on access denied", delete_tool(), {{"paths", {"a"}}, {"force", true}}, {"a"},
       {{"delete_path", denied}}, std::nullopt,
       ToolError::feedback("delete", "environment access denied: no. Choose an allowed path, working directory, "
                                     "command, or resource according to the active environment policy."),
       {"delete_path a"}, {"a"}, {}},
      {"force still fails on unsupported", delete_tool(), {{"paths", {"a"}}, {"force", true}}, {"a"},
       {{"delete_path", unsupported}}, std::nullopt,
       ToolError::feedback("delete", "unsupported environment operation: no deletes. Use a provider that advertises "
                                     "this capability or choose a fallback workflow."),
       {"delete_path a"}, {"a"}, {}},
      {"mkdir keeps what it made before a failure", mkdir_tool(), {{"paths", {"one", "missing/two", "three"}}}, {}, {},
       std::nullopt, std::nullopt, {"create_dir one", "create_dir missing/two"}, {"one/"}, {"missing/two", "three"}},
      {"move under operations", move_tool(), {{"operations", {{{"src", "a"}, {"dst", "b"}}}}}, {"a"}, {},
       Json{{"moved", {{{"src", "a"}, {"dst", "b"}}}}, {"overwrite", false}}, std::nullopt, {"move_path a"}, {"b"},
       {"a"}},
      {"copy under pairs", copy_tool(), {{"pairs", {{{"src", "a"}, {"dst", "b"}}}}, {"overwrite", true}}, {"a", "b"},
       {}, Json{{"copied", {{{"src", "a"}, {"dst", "b"}}}}, {"overwrite", true}}, std::nullopt, {"copy_path a"},
       {"a", "b"}, {}},
      {"copy stops at the first failure", copy_tool(), {{"pairs", {{{"src", "x"}, {"dst", "y"}}, {{"src", "a"}, {"dst", "b"}}}}},
       {"a"}, {}, std::nullopt, std::nullopt, {"copy_path x"}, {"a"}, {"b", "y"}},
  };
  for (const auto& c : cases) {
    auto provider = std::make_shared<ScriptedEnvironmentProvider>("local", ScriptedEnvironmentProvider::Script{});
    for (const auto& path : c.existing) {
      if (path.ends_with('/')) {
        ASSERT_TRUE(provider->files().create_dir_now(path.substr(0, path.size() - 1), true).has_value());
      } else {
        ASSERT_TRUE(provider->files().write_text_now(path, "x").has_value());
      }
    }
    provider->script.errors = c.errors;
    const auto outcome = testing::call_granted_tool(*c.tool, provider, c.arguments);
    if (c.result) {
      ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().display();
      EXPECT_EQ(outcome->value, *c.result) << c.name;
    } else {
      ASSERT_FALSE(outcome.has_value()) << c.name;
      if (c.error) {
        EXPECT_EQ(outcome.error(), *c.error) << c.name;
      }
    }
    std::vector<std::string> calls;
    for (const auto& call : provider->call_log()) calls.push_back(call.operation + " " + call.arguments.at(0));
    EXPECT_EQ(calls, c.calls) << c.name;
    for (const auto& path : c.present) {
      const bool directory = path.ends_with('/');
      const auto stat = provider->files().stat_now(directory ? path.substr(0, path.size() - 1) : path);
      EXPECT_TRUE(stat.has_value() && (directory ? stat->is_dir : stat->is_file)) << c.name << ": " << path;
    }
    for (const auto& path : c.absent) EXPECT_FALSE(provider->files().stat_now(path).has_value()) << c.name << ": " << path;
  }
}

TEST(PathTools, OtherSpellingsOfThePairFieldsAreRefused) {
  auto provider = std::make_shared<ScriptedEnvironmentProvider>("local", ScriptedEnvironmentProvider::Script{});
  for (const Json& pair : {Json{{"source", "a"}, {"dst", "b"}}, Json{{"src", "a"}, {"destination", "b"}}}) {
    const auto outcome = testing::call_granted_tool(*move_tool(), provider, {{"pairs", {pair}}});
    ASSERT_FALSE(outcome.has_value()) << pair.dump();
    EXPECT_NE(outcome.error().kind(), ToolError::Kind::feedback);
  }
  EXPECT_EQ(provider->total_calls(), 0);
}

TEST(PathTools, ResourceRefNamesThePathWithoutTouchingIt) {
  auto provider = std::make_shared<ScriptedEnvironmentProvider>("local", ScriptedEnvironmentProvider::Script{});
  struct Case {
    Json arguments;
    std::string id, uri, file_path;
  };
  const std::vector<Case> cases = {
      {{{"file_path", "src/main.rs"}}, "local:src/main.rs", "env://local/src/main.rs", "src/main.rs"},
      {{{"path", "/abs"}}, "local:/abs", "env://local//abs", "/abs"},
      {{{"file_path", "not/there.txt"}}, "local:not/there.txt", "env://local/not/there.txt", "not/there.txt"},
  };
  for (const auto& c : cases) {
    const auto outcome = testing::call_granted_tool(*resource_ref_tool(), provider, c.arguments);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    EXPECT_EQ(outcome->value, Json({{"id", c.id},
                                    {"uri", c.uri},
                                    {"metadata", {{"provider_id", "local"}, {"file_path", c.file_path}}}}));
  }
  EXPECT_EQ(provider->total_calls(), 0);
}

}  // namespace
}  // namespace quorvantis::bundles
