#include "quorvantis/context/tool_dependencies.hpp"

#include <gtest/gtest.h>

#include "quorvantis/context/agent_context.hpp"

namespace quorvantis::context {
namespace {

constexpr const char* kEnvironment = "quorvantis.environment";

struct FakeEnvironment {
  std::string root;
};
struct FakeSearchService {
  int calls = 0;
};

struct ToolDependenciesTest : ::testing::Test {
  AgentContext context;
  std::shared_ptr<FakeSearchService> search = std::make_shared<FakeSearchService>();

  ToolDependenciesTest() {
    context.dependencies.insert_named(kEnvironment, FakeEnvironment{"/work"});
    context.dependencies.insert_arc(search);
    context.tool_state.shell_env = {{"PATH", "/bin"}, {"LANG", "C"}};
    context.model_config.context_window = 1000;
  }
};

TEST_F(ToolDependenciesTest, LegacyStoreHoldsEverythingAndTheShellEnvironment) {
  DependencyStore store = tool_dependency_store(context);

  EXPECT_TRUE(store.contains(kEnvironment));
  EXPECT_EQ(store.get<FakeSearchService>(), search);
  ASSERT_NE(store.get<HostCapabilities>(), nullptr);
  EXPECT_EQ(store.get<HostCapabilities>()->get<FakeEnvironment>()->root, "/work");
  EXPECT_EQ(store.get<HostCapabilities>()->get<FakeSearchService>(), search);
  auto runtime = store.get<const ToolRuntimeSnapshot>();
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->shell_env, (ShellEnvironment{{"LANG", "C"}, {"PATH", "/bin"}}));
  EXPECT_EQ(runtime->model_config, context.model_config);
  EXPECT_EQ(store.get<ShellEnvironmentSnapshot>(), nullptr);
}

TEST_F(ToolDependenciesTest, FilteredStoreNarrowsOnlyTheHostCapabilities) {
  DependencyStore store = filtered_tool_dependency_store(context, {kEnvironment}, false);

  EXPECT_TRUE(store.contains(kEnvironment));
  EXPECT_EQ(store.get<FakeSearchService>(), search);
  auto host = store.get<HostCapabilities>();
  EXPECT_EQ(host->size(), 1u);
  EXPECT_EQ(host->get<FakeEnvironment>()->root, "/work");
  EXPECT_EQ(host->get<FakeSearchService>(), nullptr);
  EXPECT_TRUE(store.get<ToolRuntimeSnapshot>()->shell_env.empty());
  EXPECT_EQ(store.get<ShellEnvironmentSnapshot>(), nullptr);

  DependencyStore with_shell = filtered_tool_dependency_store(context, {}, true);
  ASSERT_NE(with_shell.get<ShellEnvironmentSnapshot>(), nullptr);
  EXPECT_EQ(with_shell.get<ShellEnvironmentSnapshot>()->shell_env.at("PATH"), "/bin");
}

TEST_F(ToolDependenciesTest, StrictStoreHoldsNoRawDependencies) {
  DependencyStore none = strict_tool_dependency_store(context, {"quorvantis.unknown"}, false);
  EXPECT_EQ(none.size(), 2u);
  EXPECT_EQ(none.get<HostCapabilities>()->size(), 0u);
  EXPECT_TRUE(none.get<ToolRuntimeSnapshot>()->shell_env.empty());

  DependencyStore named = strict_tool_dependency_store(context, {kEnvironment}, true);
  EXPECT_EQ(named.size(), 3u);
  EXPECT_FALSE(named.contains(kEnvironment));
  EXPECT_EQ(named.get<FakeEnvironment>(), nullptr);
  EXPECT_EQ(named.get<FakeSearchService>(), nullptr);
  EXPECT_EQ(named.get<HostCapabilities>()->get<FakeEnvironment>()->root, "/work");
  EXPECT_EQ(named.get<ShellEnvironmentSnapshot>()->shell_env.size(), 2u);
}

TEST_F(ToolDependenciesTest, SnapshotsAreFiledUnderTheirTypeKeys) {
  DependencyStore store = strict_tool_dependency_store(context, {}, true);
  for (const char* key : {"quorvantis_context::host_capabilities::HostCapabilities",
                          "quorvantis_context::tool_runtime::ToolRuntimeSnapshot",
                          "quorvantis_context::tool_runtime::ShellEnvironmentSnapshot"}) {
    EXPECT_TRUE(store.contains(key)) << key;
  }
}

TEST_F(ToolDependenciesTest, StoresAreCopiesOfTheContextsValues) {
  DependencyStore store = tool_dependency_store(context);
  context.tool_state.shell_env["PATH"] = "/usr/bin";
  context.dependencies.insert_named(kEnvironment, FakeEnvironment{"/other"});
  EXPECT_EQ(store.get<ToolRuntimeSnapshot>()->shell_env.at("PATH"), "/bin");
  EXPECT_EQ(store.get<HostCapabilities>()->get<FakeEnvironment>()->root, "/work");
}

TEST_F(ToolDependenciesTest, GrantsAreStoredPerToolAndReplaced) {
  EXPECT_EQ(tool_capability_grant(context, "task_create"), ToolCapabilityGrant{});

  grant_tool_capabilities(context, "task_create",
                          ToolCapabilityGrant{}.with_host_capabilities({kEnvironment}));
  grant_tool_capabilities(context, "task_create",
                          ToolCapabilityGrant{}.with_context_capabilities({"quorvantis.context.tasks"}));

  ToolCapabilityGrant grant = tool_capability_grant(context, "task_create");
  EXPECT_TRUE(grant.host_capabilities.empty());
  EXPECT_EQ(grant.context_capabilities, std::set<std::string>{"quorvantis.context.tasks"});
  EXPECT_EQ(tool_capability_grant(context, "task_get"), ToolCapabilityGrant{});
}

}  // namespace
}  // namespace quorvantis::context
