#include "quorvantis/bundles/helpers.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/writer.hpp"
#include "quorvantis/bundles/environment_handle.hpp"
#include "quorvantis/context/tool_dependencies.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;
using environment::EnvironmentError;
using tools::ToolError;

std::string dump_metadata(const base::JsonObject& map) { return base::dump_json(Json(map)); }

TEST(BundleToolMetadata, GoldenMaps) {
  EXPECT_EQ(dump_metadata(tool_metadata("task", true, false)),
            R"({"auto_inherit":true,"bundle":"task","quorvantis_tool_dependencies":{"context_capabilities":[],)"
            R"("host_capabilities":[],"profile":"filtered","shell_environment":false}})");
  EXPECT_EQ(dump_metadata(tool_metadata("task", true, true)),
            R"({"approval_required":true,"auto_inherit":true,"bundle":"task","quorvantis_tool_dependencies":)"
            R"({"context_capabilities":[],"host_capabilities":[],"profile":"filtered","shell_environment":false}})");
  EXPECT_EQ(dump_metadata(tool_metadata_with_dependencies(kFirstPartyBundle, false, false,
                                                 strict_tool_requirements(kEnvironmentCapabilities))),
            R"({"auto_inherit":false,"bundle":"first_party","quorvantis_tool_dependencies":{"context_capabilities":[],)"
            R"("host_capabilities":["quorvantis.environment"],"profile":"strict","shell_environment":false}})");
}

struct BuilderProbeArgs {
  std::string path;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("path", &BuilderProbeArgs::path).defaulted()); }
};

boost::asio::awaitable<tools::ToolOutcome> echo_builder_probe(tools::ToolContext, BuilderProbeArgs args) {
  co_return tools::ToolResult(Json(args.path));
}

TEST(BundleToolBuilders, FlagsAndMetadata) {
  const auto strict_map = tool_metadata_with_dependencies(kFirstPartyBundle, false, false,
                                                          strict_tool_requirements(kEnvironmentCapabilities));
  const auto shell_map = tool_metadata("shell", false, true);
  struct Case {
    tools::ToolPtr tool;
    std::optional<bool> sequential;
    base::JsonObject metadata;
  };
  const std::vector<Case> cases = {
      {static_strict_tool<BuilderProbeArgs>("view", "Read.", kEnvironmentCapabilities, echo_builder_probe), std::nullopt, strict_map},
      {static_strict_sequential_tool<BuilderProbeArgs>("write", "Write.", kEnvironmentCapabilities, echo_builder_probe), true,
       strict_map},
      {static_tool_with_metadata<BuilderProbeArgs>("fetch", "Fetch.", shell_map, echo_builder_probe), std::nullopt, shell_map},
      {static_sequential_tool_with_metadata<BuilderProbeArgs>("shell_exec", "Run.", shell_map, echo_builder_probe), true, shell_map},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.tool->strict_schema(), std::nullopt) << c.tool->name();
    EXPECT_EQ(c.tool->sequential(), c.sequential) << c.tool->name();
    EXPECT_EQ(c.tool->metadata(), c.metadata) << c.tool->name();
    EXPECT_TRUE(c.tool->description().has_value());
  }
  EXPECT_EQ(cases[0].tool->description(), "Read.");
}

TEST(BundleToolErrors, EnvironmentErrorsByVariant) {
  struct Case {
    EnvironmentError error;
    ToolError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {EnvironmentError::access_denied("a.txt"), ToolError::Kind::feedback,
       "environment access denied: a.txt. Choose an allowed path, working directory, command, or resource according "
       "to the active environment policy."},
      {EnvironmentError::not_found("a.txt"), ToolError::Kind::feedback,
       "environment resource not found: a.txt. Verify the path or resource name, then retry with an existing target."},
      {EnvironmentError::invalid_request("bad"), ToolError::Kind::feedback,
       "invalid environment request: bad. Adjust the tool arguments and retry."},
      {EnvironmentError::unsupported("glob"), ToolError::Kind::feedback,
       "unsupported environment operation: glob. Use a provider that advertises this capability or choose a fallback "
       "workflow."},
      {EnvironmentError::provider_failed("disk full"), ToolError::Kind::execution, "disk full"},
  };
  for (const auto& c : cases) {
    const auto error = tool_environment_error("grep", c.error);
    EXPECT_EQ(error.kind(), c.kind) << c.message;
    EXPECT_EQ(error.tool_name(), "grep");
    EXPECT_EQ(error.message(), c.message);
  }
  // The execution helper shows the whole display text, prefix included.
  EXPECT_EQ(tool_execution_error("ls", EnvironmentError::provider_failed("disk full")).message(),
            "environment provider failed: disk full");
  EXPECT_EQ(tool_execution_error("ls", base::DecodeError{"expected value"}).message(), "expected value");
  EXPECT_EQ(tool_execution_error("ls", "plain").kind(), ToolError::Kind::execution);
  EXPECT_EQ(tool_user_error("ls", "x").kind(), ToolError::Kind::user_error);
}

TEST(BundleToolLimits, SignedLimitsBecomeCounts) {
  struct Case {
    bool unlimited_form;
    std::int64_t value;
    std::optional<std::uint64_t> count;
    std::string feedback;
  };
  const std::vector<Case> cases = {
      {true, -1, 0, ""},
      {true, 0, 0, ""},
      {true, 7, 7, ""},
      {true, -2, std::nullopt, "max_results must be greater than or equal to -1"},
      {false, 0, 0, ""},
      {false, 3, 3, ""},
      {false, -1, std::nullopt, "context_lines must be greater than or equal to 0"},
  };
  for (const auto& c : cases) {
    const auto result = c.unlimited_form ? limit_or_unlimited("grep", "max_results", c.value)
                                         : non_negative_limit("grep", "context_lines", c.value);
    if (c.count) {
      ASSERT_TRUE(result.has_value()) << c.value;
      EXPECT_EQ(*result, *c.count);
    } else {
      ASSERT_FALSE(result.has_value()) << c.value;
      EXPECT_EQ(result.error().kind(), ToolError::Kind::feedback);
      EXPECT_EQ(result.error().message(), c.feedback);
    }
  }
}

TEST(BundleToolConfig, ReadFromTheRuntimeSnapshotOnly) {
  tools::ToolContext without;
  const auto missing = tool_config_from_context(without, "ls");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ToolError::Kind::user_error);
  EXPECT_EQ(missing.error().message(), "ToolRuntimeSnapshot dependency is missing from ToolContext");

  context::ToolRuntimeSnapshot snapshot;
  snapshot.tool_config.filesystem_output_truncate_limit = 1234;
  tools::ToolContext with;
  with.dependencies.insert(snapshot);
  EXPECT_EQ(tool_config_from_context(with, "ls").value(), snapshot.tool_config);
}

}  // namespace
}  // namespace quorvantis::bundles
