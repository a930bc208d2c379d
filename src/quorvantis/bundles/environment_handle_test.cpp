#include "quorvantis/bundles/environment_handle.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/context/tool_dependencies.hpp"
#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::bundles {
namespace {

using environment::testing::ScriptedEnvironmentProvider;

std::shared_ptr<ScriptedEnvironmentProvider> scripted_environment(bool offers_processes) {
  return std::make_shared<ScriptedEnvironmentProvider>("scripted",
                                                       ScriptedEnvironmentProvider::Script{.offers_processes = offers_processes});
}

// The environment handle a store holds under `name`.
std::shared_ptr<EnvironmentHandle> environment_handle_named(const context::DependencyStore& store, std::string name) {
  return store.subset({std::move(name)}).get<EnvironmentHandle>();
}

TEST(AttachEnvironment, StoresTheHandleUnderBothNamesAndGrantsTheFilesystemTools) {
  context::AgentContext context;
  const auto provider = scripted_environment(true);
  attach_environment(context, provider);

  const auto& store = context.dependencies;
  ASSERT_NE(store.get<EnvironmentHandle>(), nullptr);
  EXPECT_EQ(store.get<EnvironmentHandle>()->provider, provider);
  for (const auto* name : {"quorvantis.environment", "quorvantis_agent::bundles::environment::handle::EnvironmentHandle"}) {
    const auto handle = environment_handle_named(store, name);
    ASSERT_NE(handle, nullptr) << name;
    EXPECT_EQ(handle->provider, provider) << name;
  }
  ASSERT_NE(store.get<ProcessShellHandle>(), nullptr);
  EXPECT_EQ(store.get<ProcessShellHandle>()->provider, provider);
  EXPECT_TRUE(store.contains("quorvantis_agent::bundles::environment::shell::ProcessShellHandle"));

  const auto granted = context::ToolCapabilityGrant{}.with_host_capabilities({"quorvantis.environment"});
  for (const auto name : kEnvironmentToolNames) {
    EXPECT_EQ(context::tool_capability_grant(context, name), granted) << name;
  }
  EXPECT_EQ(kEnvironmentToolNames.size(), 12u);
  EXPECT_EQ(context::tool_capability_grant(context, "shell_exec"), context::ToolCapabilityGrant{});
}

struct PathProbeArgs {
  std::string path;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("path", &PathProbeArgs::path)); }
};

// A strict filesystem tool that stats its path.
tools::ToolPtr stat_probe_tool() {
  return static_strict_tool<PathProbeArgs>(
      "view", "Stat.", kEnvironmentCapabilities,
      [](tools::ToolContext context, PathProbeArgs args) -> boost::asio::awaitable<tools::ToolOutcome> {
        auto provider = required_environment_provider(context, "view");
        if (!provider) co_return base::forward_error(provider);
        auto stat = co_await (*provider)->stat(args.path);
        if (!stat) co_return std::unexpected(tool_environment_error("view", stat.error()));
        co_return tools::ToolResult(base::Json(stat->size));
      });
}

tools::ToolOutcome call_with_store(const tools::Tool& tool, context::DependencyStore store) {
  tools::ToolContext tool_context;
  tool_context.dependencies = std::move(store);
  return async::block_on(tool.call(std::move(tool_context), base::Json{{"path", "a.txt"}}));
}

TEST(AttachEnvironment, StrictToolReachesTheProviderOnlyThroughItsGrant) {
  context::AgentContext context;
  const auto provider = scripted_environment(false);
  ASSERT_TRUE(provider->files().write_text_now("a.txt", "abc").has_value());
  attach_environment(context, provider);
  const auto tool = stat_probe_tool();

  const auto denied = call_with_store(*tool, context::strict_tool_dependency_store(context, {}, false));
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().kind(), tools::ToolError::Kind::user_error);
  EXPECT_EQ(denied.error().message(), "EnvironmentHandle host capability is missing from ToolContext");
  EXPECT_TRUE(provider->call_log().empty());

  const auto granted =
      call_with_store(*tool, context::strict_tool_dependency_store(context, {"quorvantis.environment"}, false));
  ASSERT_TRUE(granted.has_value()) << granted.error().display();
  EXPECT_EQ(granted->value, 3);
  EXPECT_EQ(provider->call_log(), (std::vector<ScriptedEnvironmentProvider::Call>{{"stat", {"a.txt"}}}));

  // Tools with a copy of the context's store find it there too.
  tools::ToolContext copy;
  copy.dependencies = context::tool_dependency_store(context);
  EXPECT_EQ(maybe_environment_provider(copy), provider);
  EXPECT_EQ(maybe_environment_provider(tools::ToolContext{}), nullptr);
}

TEST(AttachEnvironment, ProviderWithoutProcessShellEmptiesAnEarlierOne) {
  context::AgentContext fresh;
  attach_environment(fresh, scripted_environment(false));
  EXPECT_EQ(fresh.dependencies.get<ProcessShellHandle>(), nullptr);

  context::AgentContext replaced;
  const auto first = scripted_environment(true);
  attach_environment(replaced, first);
  tools::ToolContext before;
  before.dependencies = context::tool_dependency_store(replaced);
  EXPECT_EQ(maybe_process_provider(before), first);

  const auto second = scripted_environment(false);
  attach_environment(replaced, second);
  const auto handle = replaced.dependencies.get<ProcessShellHandle>();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->provider, nullptr);
  tools::ToolContext after;
  after.dependencies = context::tool_dependency_store(replaced);
  EXPECT_EQ(maybe_process_provider(after), nullptr);
  EXPECT_EQ(maybe_environment_provider(after), second);
}

}  // namespace
}  // namespace quorvantis::bundles
