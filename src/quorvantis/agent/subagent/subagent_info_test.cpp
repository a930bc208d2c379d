#include "quorvantis/agent/subagent/subagent_info.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/subagent/subagent_testing.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent::subagent {
namespace {

using supervisor::BackgroundSubagentSupervisor;

// "researcher" takes the default policy; "builder" requires a tool the parent lacks.
std::shared_ptr<const SubagentRegistry> info_registry() {
  auto child = std::make_shared<const runtime::Agent>(std::make_shared<model::TestModel>(model::TestModel::with_text("ok")));
  SubagentRegistry registry;
  SubagentConfig researcher("researcher", child);
  researcher.description = "Looks things up.";
  registry.subagents.push_back(std::move(researcher));
  registry.subagents.push_back(
      SubagentConfig("builder", child).with_tool_inheritance(SubagentToolInheritancePolicy({"compile"}, {})));
  return std::make_shared<const SubagentRegistry>(std::move(registry));
}

// Two tools marked for inheritance, one that is not, and delegation tools marked as well.
SubagentParentTools info_parent_tools() {
  tools::ToolRegistry parent;
  for (const auto* name : {"read", "grep", "delegate", "subagent_info"}) {
    auto tool = tools::test_support::fake_tool(name);
    tool->metadata_ = {{"auto_inherit", true}};
    parent.insert(tool);
  }
  parent.insert(tools::test_support::fake_tool("write"));
  return {std::make_shared<const tools::ToolRegistry>(std::move(parent))};
}

std::shared_ptr<BackgroundSubagentSupervisor> info_supervisor() {
  supervisor::BackgroundSubagentSupervisorOptions options;
  options.clock = std::make_shared<base::ManualClock>(base::Timestamp{std::chrono::seconds(1767225600)});
  return BackgroundSubagentSupervisor::with_options({}, std::move(options));
}

// Calls the tool as the model would, with these dependencies.
base::Json call_info(const context::DependencyStore& dependencies) {
  const auto tool = registry::subagent_info_tool(registry::subagent_info_handler(info_registry()));
  tools::ToolContext call;
  call.dependencies = dependencies;
  auto outcome = async::block_on(tool->call(call, base::Json::object()));
  if (!outcome) throw std::runtime_error(outcome.error().display());
  return outcome->value;
}

TEST(SubagentInfo, ListsAvailabilityAgainstTheParentToolsAndTheBackgroundAttempts) {
  auto background = info_supervisor();
  ASSERT_TRUE(background->accept({core::SubagentAttemptId("attempt_2"), "researcher-a", "researcher", "look",
                                  std::nullopt, std::nullopt, std::nullopt, false}));
  background->with_state([](supervisor::BackgroundSubagentState& state) {
    supervisor::BackgroundSubagentTaskResult done;
    done.attempt_id = core::SubagentAttemptId("attempt_1");
    done.agent_id = "researcher-b";
    done.subagent_name = "researcher";
    done.linked_task_id = "task_9";
    done.child_run_id = core::RunId("run_child");
    done.result = "the secret answer";
    done.completed_at = base::Timestamp{std::chrono::seconds(1767225660)};
    state.results.insert_or_assign(done.attempt_id, done);
  });
  context::DependencyStore dependencies;
  dependencies.insert(info_parent_tools());
  dependencies.insert_arc(background);

  const auto listing = call_info(dependencies);
  EXPECT_EQ(listing.dump(2) + "\n", test_support::subagent_golden("subagent_info_listing.json"));
  EXPECT_EQ(listing.dump().find("the secret answer"), std::string::npos);
}

TEST(SubagentInfo, WithoutParentToolsOrSupervisorListsOnlyNamesAndDescriptions) {
  const auto listing = call_info({});
  EXPECT_EQ(listing, base::Json::parse(R"({
    "background": {"active": [], "retained": []},
    "subagents": [{"description": "Looks things up.", "name": "researcher"},
                  {"description": null, "name": "builder"}]})"));
}

TEST(SubagentInfo, WithoutSupervisorTheSubagentsAreStillComplete) {
  context::DependencyStore dependencies;
  dependencies.insert(info_parent_tools());
  const auto listing = call_info(dependencies);
  EXPECT_EQ(listing["background"], base::Json::parse(R"({"active": [], "retained": []})"));
  ASSERT_EQ(listing["subagents"].size(), 2u);
  EXPECT_EQ(listing["subagents"][0]["inherited_tools"], base::Json::array({"grep", "read"}));
  EXPECT_EQ(listing["subagents"][1]["diagnostics"][0]["message"], "required inherited tool is missing: compile");
}

}  // namespace
}  // namespace quorvantis::agent::subagent
