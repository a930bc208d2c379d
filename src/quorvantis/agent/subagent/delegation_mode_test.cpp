#include "quorvantis/agent/subagent/delegation_mode.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/builder.hpp"
#include "quorvantis/agent/subagent/background_delivery.hpp"
#include "quorvantis/agent/subagent/subagent_testing.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent {
namespace {

using subagent::SubagentConfig;
using subagent::supervisor::BackgroundSubagentLimits;
using subagent::supervisor::BackgroundSubagentSupervisor;
using subagent::test_support::subagent_golden;
using tools::test_support::call_of;
using tools::test_support::fake_tool;
using Mode = SubagentDelegationMode;

constexpr std::array kModes = {Mode::blocking, Mode::async, Mode::blocking_and_async};

TEST(SubagentDelegationMode, ExternalNamesRoundTrip) {
  for (const auto mode : kModes) EXPECT_EQ(parse_subagent_delegation_mode(subagent_delegation_mode_name(mode)), mode);
  EXPECT_EQ(subagent_delegation_mode_name(Mode::blocking_and_async), "blocking_and_async");
  for (const auto* other : {"", "none", "Blocking", "async ", "blocking-and-async"}) {
    EXPECT_EQ(parse_subagent_delegation_mode(other), std::nullopt) << other;
  }
}

std::shared_ptr<model::TestModel> scripted_model(std::vector<model::ModelResponse> responses = {}) {
  return std::make_shared<model::TestModel>(model::TestModel::with_responses(std::move(responses)));
}

std::shared_ptr<const runtime::Agent> answering_child(std::string answer = "found it") {
  return std::make_shared<const runtime::Agent>(scripted_model({model::ModelResponse::text(std::move(answer))}));
}

// The first `count` of "a" (described "Reads & summarises") and "b" (undescribed).
AgentBuilder with_subagents(AgentBuilder builder, std::size_t count) {
  const auto child = answering_child();
  if (count > 0) {
    auto a = SubagentConfig("a", child);
    a.description = "Reads & summarises";
    builder = std::move(builder).subagent(std::move(a));
  }
  if (count > 1) builder = std::move(builder).subagent(SubagentConfig("b", child));
  return builder;
}

std::vector<std::string> capability_ids(const runtime::Agent& agent) {
  std::vector<std::string> ids;
  for (const auto& capability : agent.capabilities) ids.push_back(capability->spec().id);
  return ids;
}

// The supervisor the agent's background capability puts into a run's context, or none.
std::shared_ptr<BackgroundSubagentSupervisor> supervisor_of(const runtime::Agent& agent) {
  if (agent.capabilities.empty()) return nullptr;
  const auto* background = dynamic_cast<const subagent::BackgroundSubagentCapability*>(agent.capabilities[0].get());
  if (!background) return nullptr;
  runtime::AgentRunState run;
  auto context = agent.new_context();
  async::block_on(background->on_run_start_with_context(run, context));
  return context.dependencies.get<BackgroundSubagentSupervisor>();
}

TEST(SubagentDelegationMode, BuilderTakesTheModeByNameAndBlockingWhenLeftOut) {
  const std::vector<std::pair<std::optional<std::string>, Mode>> named = {
      {std::nullopt, Mode::blocking}, {"blocking", Mode::blocking}, {"async", Mode::async},
      {"blocking_and_async", Mode::blocking_and_async}};
  for (const auto& [name, mode] : named) {
    const auto label = name.value_or("left out");
    // Set last, the name wins over a mode set before.
    auto built = AgentBuilder(scripted_model()).subagent_delegation_mode(Mode::async).subagent_delegation_mode_named(name);
    ASSERT_TRUE(built.has_value()) << label;
    EXPECT_EQ(with_subagents(std::move(*built), 1).build().tools.names(),
              with_subagents(AgentBuilder(scripted_model()).subagent_delegation_mode(mode), 1).build().tools.names())
        << label;
  }
  for (const std::string other : {"", "Blocking", "async ", "none"}) {
    const auto refused = AgentBuilder(scripted_model()).subagent_delegation_mode_named(other);
    ASSERT_FALSE(refused.has_value()) << other;
    EXPECT_EQ(refused.error(), AgentBuilderError::unsupported_delegation_mode(other));
    EXPECT_EQ(refused.error().display(), "unsupported subagent delegation mode: " + other);
  }
}

TEST(SubagentDelegation, BackgroundModesPutTheirSupervisorFirst) {
  const auto plain = capability_ids(AgentBuilder(scripted_model()).build());
  for (const auto mode : kModes) {
    for (const std::size_t count : {0u, 1u}) {
      const auto label = fmt::format("{} with {} subagents", subagent_delegation_mode_name(mode), count);
      const auto build = [&] {
        return with_subagents(AgentBuilder(scripted_model()).subagent_delegation_mode(mode), count).build();
      };
      const auto agent = build();
      auto expected = plain;
      if (mode != Mode::blocking) expected.insert(expected.begin(), "quorvantis.subagent.background");
      EXPECT_EQ(capability_ids(agent), expected) << label;

      const auto supervisor = supervisor_of(agent);
      if (mode == Mode::blocking) {
        EXPECT_EQ(supervisor, nullptr) << label;
        continue;
      }
      ASSERT_NE(supervisor, nullptr) << label;
      EXPECT_NE(supervisor_of(build()), supervisor) << label << ": each build makes its own";
      EXPECT_EQ(supervisor->scope(), "local") << label;
      BackgroundSubagentLimits defaults;
      defaults.max_active_attempts = 8;
      defaults.max_retained_results = 128;
      defaults.max_steering_queue = 32;
      defaults.max_steering_bytes = 16384;
      defaults.max_prompt_bytes = 65536;
      defaults.max_cancellation_reason_bytes = 1024;
      defaults.max_inline_result_bytes = 65536;
      defaults.max_artifact_bytes = 8388608;
      defaults.max_retained_artifact_bytes = 67108864;
      defaults.max_operation_id_bytes = 256;
      defaults.max_operation_history = 256;
      defaults.cancellation_grace = std::chrono::seconds(5);
      defaults.result_retention = std::chrono::seconds(86400);
      EXPECT_EQ(supervisor->limits(), defaults) << label;
    }
  }
  // A blocking agent has no background delegation, so a supervisor given to it goes unused.
  const auto given = BackgroundSubagentSupervisor::with_limits({});
  EXPECT_EQ(supervisor_of(with_subagents(AgentBuilder(scripted_model()).background_supervisor(given), 1).build()),
            nullptr);
}

base::Json delegate_args(std::string prompt, std::string subagent = "a") {
  return {{"subagent_name", std::move(subagent)}, {"prompt", std::move(prompt)}};
}

tools::ToolOutcome call_tool(const runtime::Agent& agent, std::string_view name, base::Json arguments,
                             const context::AgentContext& caller) {
  tools::ToolContext call;
  call.dependencies.insert(context::AgentContextHandle(caller));
  const auto tool = agent.tools.get(name);
  if (!tool) throw std::runtime_error("no tool " + std::string(name));
  return async::block_on(tool->call(std::move(call), std::move(arguments)));
}

TEST(SubagentDelegation, AGivenSupervisorBacksTheToolsAndTheCapability) {
  const auto given = BackgroundSubagentSupervisor::with_limits({});
  const auto agent = with_subagents(AgentBuilder(scripted_model())
                                        .subagent_delegation_mode(Mode::blocking_and_async)
                                        .background_supervisor(given),
                                    1)
                         .build();
  EXPECT_EQ(supervisor_of(agent), given);

  const auto caller = agent.new_context();
  const auto spawned = call_tool(agent, "spawn_delegate", delegate_args("look it up"), caller);
  ASSERT_TRUE(spawned.has_value()) << spawned.error().message();
  const auto attempt_id = spawned->value.at("attempt_id").get<std::string>();
  EXPECT_EQ(given->known_task_ids(), std::vector<core::SubagentAttemptId>{core::SubagentAttemptId(attempt_id)});

  // The child answers at once; cancelling it afterwards answers what became of it.
  const auto waited = call_tool(agent, "wait_subagent", {{"attempt_id", attempt_id}}, caller);
  ASSERT_TRUE(waited.has_value()) << waited.error().message();
  EXPECT_EQ(waited->value.at("result"), "found it") << waited->value.dump();
  const auto cancelled = call_tool(agent, "cancel_subagent", {{"attempt_id", attempt_id}}, caller);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
  EXPECT_EQ(cancelled->value.at("status"), "completed");
  const auto steered = call_tool(agent, "steer_subagent", {{"attempt_id", attempt_id}, {"message", "hurry"}}, caller);
  ASSERT_FALSE(steered.has_value());
  EXPECT_EQ(steered.error().message(), "background subagent attempt not found");
}

std::vector<std::string> names_of(std::span<const model::ToolDefinition> definitions) {
  std::vector<std::string> names;
  for (const auto& definition : definitions) names.push_back(definition.name);
  return names;
}

std::map<std::string, std::string> instructions_of(const runtime::Agent& agent) {
  std::map<std::string, std::string> by_group;
  for (const auto& instruction : agent.tools.instructions()) by_group[instruction.group] = instruction.content;
  return by_group;
}

TEST(SubagentDelegation, EachModeGetsItsToolsAndInstructions) {
  const std::map<Mode, std::vector<std::string>> tools_of_mode = {
      {Mode::blocking, {"delegate", "subagent_info"}},
      {Mode::async, {"delegate", "steer_subagent", "cancel_subagent", "wait_subagent", "subagent_info"}},
      {Mode::blocking_and_async,
       {"delegate", "spawn_delegate", "steer_subagent", "cancel_subagent", "wait_subagent", "subagent_info"}},
  };
  for (const auto mode : kModes) {
    for (const std::size_t count : {0u, 1u, 2u}) {
      const auto label = fmt::format("{} with {} subagents", subagent_delegation_mode_name(mode), count);
      const auto agent =
          with_subagents(AgentBuilder(scripted_model()).subagent_delegation_mode(mode).tool(fake_tool("own")), count)
              .build();
      const auto instructions = instructions_of(agent);
      if (count == 0) {
        EXPECT_EQ(agent.tools.names(), std::vector<std::string>{"own"}) << label;
        EXPECT_TRUE(instructions.empty()) << label;
        continue;
      }

      // The order the tools are made in; the registry itself lists them by name.
      const auto made = delegation_tools(mode, std::make_shared<const subagent::SubagentRegistry>(),
                                         BackgroundSubagentSupervisor::with_limits({}));
      std::vector<std::string> made_names;
      for (const auto& tool : made) made_names.push_back(tool->name());
      EXPECT_EQ(made_names, tools_of_mode.at(mode)) << label;
      auto expected_names = tools_of_mode.at(mode);
      expected_names.push_back("own");
      std::ranges::sort(expected_names);
      EXPECT_EQ(agent.tools.names(), expected_names) << label;

      const auto description = [&](std::string_view name) { return agent.tools.get(name)->description(); };
      EXPECT_EQ(description("delegate"), mode == Mode::async ? subagent::registry::kAsyncDelegateToolDescription
                                                             : subagent::registry::kDelegateToolDescription)
          << label;
      if (mode == Mode::blocking_and_async) {
        EXPECT_EQ(description("spawn_delegate"), subagent::registry::kSpawnDelegateToolDescription) << label;
      }

      // The goldens list "a" and "b"; with "a" alone, b's element and the empty line before it go.
      auto roster = subagent_golden(mode == Mode::async ? "background_instruction.txt" : "blocking_instruction.txt");
      if (count == 1) {
        const std::string b_element = "\n\n<subagent name=\"b\">\nRegistered subagent\n</subagent>";
        const auto at = roster.find(b_element);
        ASSERT_NE(at, std::string::npos) << label;
        roster.erase(at, b_element.size());
      }
      EXPECT_EQ(instructions.at("delegate"), roster) << label;
      if (mode == Mode::blocking_and_async) {
        EXPECT_EQ(instructions.at("spawn_delegate"), subagent_golden("spawn_instruction.txt")) << label;
      } else {
        EXPECT_FALSE(instructions.contains("spawn_delegate")) << label;
      }
    }
  }
}

TEST(SubagentDelegation, WithoutARosterOnlyTheSpawnInstructionStays) {
  // The subagent needs a tool the parent lacks, so no roster lists it.
  subagent::SubagentToolInheritancePolicy needs_compile;
  needs_compile.required_tools = {"compile"};
  for (const auto mode : kModes) {
    const auto agent = AgentBuilder(scripted_model())
                           .subagent_delegation_mode(mode)
                           .subagent(SubagentConfig("a", answering_child()).with_tool_inheritance(needs_compile))
                           .build();
    std::map<std::string, std::string> expected;
    if (mode == Mode::blocking_and_async) expected["spawn_delegate"] = subagent_golden("spawn_instruction.txt");
    EXPECT_EQ(instructions_of(agent), expected) << subagent_delegation_mode_name(mode);
    EXPECT_TRUE(agent.tools.contains("delegate")) << subagent_delegation_mode_name(mode);
  }
}

TEST(SubagentDelegation, ACallersToolOfADelegationNameGivesWayOnlyToSubagents) {
  const auto own = fake_tool("delegate");
  for (const std::size_t count : {0u, 1u}) {
    const auto agent = with_subagents(AgentBuilder(scripted_model()).tool(own), count).build();
    EXPECT_EQ(agent.tools.get("delegate") == std::static_pointer_cast<tools::Tool>(own), count == 0) << count;
  }
}

TEST(SubagentDelegation, TheBackgroundPromptIsBoundedInBytes) {
  const auto given = BackgroundSubagentSupervisor::with_limits({});
  const std::string largest(65536, 'p');
  auto model = scripted_model(
      {runtime::test_support::calling({call_of("c1", "delegate", delegate_args(largest)),
                                       call_of("c2", "delegate", delegate_args(largest + "p"))}),
       model::ModelResponse::text("started")});
  const auto agent = with_subagents(AgentBuilder(model).subagent_delegation_mode(Mode::async).background_supervisor(given), 1)
                         .build();
  auto context = agent.new_context();
  const auto result =
      async::block_on(runtime::run_to_end(agent, runtime::AgentInput::text("go"), context, nullptr));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->output, "started");
  EXPECT_EQ(given->known_task_ids().size(), 1u);
  const auto history = base::to_json_text(context.message_history);
  EXPECT_NE(history.find("background subagent prompt exceeds configured bounds"), std::string::npos);
  // The accepted child ends before the test does.
  subagent::test_support::wait_until_idle(*given);
}

TEST(SubagentDelegation, ABlockingParentGetsTheChildsAnswer) {
  auto child_model = scripted_model({model::ModelResponse::text("found it")});
  subagent::SubagentToolInheritancePolicy everything;
  everything.inherit_all_when_empty = true;
  auto parent_model = scripted_model({runtime::test_support::calling({call_of("c1", "delegate", delegate_args("look"))}),
                                      model::ModelResponse::text("thanks")});
  const auto parent =
      AgentBuilder(parent_model)
          .tool(fake_tool("notes"))
          .tool(fake_tool("ask_user_question"))
          .subagent(SubagentConfig("a", std::make_shared<const runtime::Agent>(child_model)).with_tool_inheritance(everything))
          .build();
  auto context = parent.new_context();
  const auto result =
      async::block_on(runtime::run_to_end(parent, runtime::AgentInput::text("go"), context, nullptr));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->output, "thanks");
  const auto history = base::to_json_text(context.message_history);
  EXPECT_NE(history.find(R"("name":"a","output":"found it")"), std::string::npos) << history;

  const auto requests = child_model->captured_params();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(names_of(requests[0].tools.get()), std::vector<std::string>{"notes"});
}

}  // namespace
}  // namespace quorvantis::agent
