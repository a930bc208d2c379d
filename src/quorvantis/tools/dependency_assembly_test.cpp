#include "quorvantis/tools/dependency_assembly.hpp"

#include <gtest/gtest.h>

#include "quorvantis/context/agent_context.hpp"

namespace quorvantis::tools {
namespace {

model::ModelRequest user_message(std::string text) {
  model::ModelRequest request;
  request.parts.emplace_back(model::UserPromptPart{{model::TextContent{std::move(text)}}, std::nullopt, {}});
  return request;
}

// A legacy call writes back its own changes only: what happened on the context meanwhile (a nested
// call's usage and notes, applied while the call ran) stays.
TEST(ToolDependencyAssembly, LegacyWriteBackAppliesTheCallsOwnChanges) {
  context::AgentContext agent;
  agent.usage.requests = 1;
  agent.notes.notes["kept"] = "before";
  agent.metadata["shared"] = "before";
  const auto assembly = assemble_tool_dependencies_for_name(agent, "", ToolDependencyRequirements{}, {});
  ASSERT_TRUE(assembly.context_handle);

  // Meanwhile a nested call adds usage, a note and metadata to the context itself.
  agent.usage.requests += 2;
  agent.notes.notes["nested"] = "from nested";
  agent.metadata["nested"] = true;

  // The call works on its copy.
  auto handle = *assembly.context_handle;
  handle.update([](context::AgentContext& copy) {
    copy.usage.requests += 4;
    copy.notes.notes["own"] = "from the call";
    copy.metadata["shared"] = "changed by the call";
    copy.message_history.emplace_back(user_message("not written back"));
  });

  assembly.apply_to(agent);
  EXPECT_EQ(agent.usage.requests, 7u);
  EXPECT_EQ(agent.notes.notes, (std::map<std::string, std::string, std::less<>>{
                                   {"kept", "before"}, {"nested", "from nested"}, {"own", "from the call"}}));
  EXPECT_EQ(agent.metadata["shared"], "changed by the call");
  EXPECT_EQ(agent.metadata["nested"], true);
  EXPECT_TRUE(agent.message_history.empty());
}

}  // namespace
}  // namespace quorvantis::tools
