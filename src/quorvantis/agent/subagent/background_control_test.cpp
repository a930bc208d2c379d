#include "quorvantis/agent/subagent/background_control.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "quorvantis/agent/subagent/child_control.hpp"
#include "quorvantis/agent/subagent/config.hpp"
#include "quorvantis/agent/subagent/subagent_testing.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/model/test_models.hpp"

namespace quorvantis::agent::subagent::registry::control_test {
namespace {

namespace asio = boost::asio;
using supervisor::BackgroundSubagentExecutionStatus;
using supervisor::BackgroundSubagentSupervisor;

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// The main agent's tools over one supervisor; the child's first model request holds until released
// and answers "draft", its second answers "final".
struct ControlBench {
  std::shared_ptr<async::Event> release = std::make_shared<async::Event>();
  std::shared_ptr<model::FunctionModel> child_model = std::make_shared<model::FunctionModel>(
      [release = release](std::vector<model::ModelMessage> messages, std::optional<model::ModelSettings>,
                          model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        if (messages.size() > 1) co_return model::ModelResponse::text(std::string("final"));
        co_await release->wait();
        co_return model::ModelResponse::text(std::string("draft"));
      });
  std::shared_ptr<const SubagentRegistry> subagents = [this] {
    SubagentRegistry registry;
    registry.subagents.emplace_back("researcher", std::make_shared<const runtime::Agent>(child_model));
    return std::make_shared<const SubagentRegistry>(std::move(registry));
  }();
  std::shared_ptr<BackgroundSubagentSupervisor> supervisor = BackgroundSubagentSupervisor::with_limits({});
  context::AgentContext caller;

  ~ControlBench() { release->set(); }

  tools::ToolOutcome call(const tools::ToolPtr& tool, base::Json arguments) const {
    tools::ToolContext call;
    call.dependencies.insert(context::AgentContextHandle(caller));
    return async::block_on(tool->call(std::move(call), std::move(arguments)));
  }
  tools::ToolOutcome steer(base::Json arguments) const {
    return call(SubagentRegistry::steer_subagent_tool(subagents, supervisor), std::move(arguments));
  }
  tools::ToolOutcome cancel(base::Json arguments) const {
    return call(SubagentRegistry::cancel_subagent_tool(subagents, supervisor), std::move(arguments));
  }
  // A running child, held in its first model request.
  std::string spawn() const {
    const auto delegate = SubagentRegistry::background_delegate_tool_named(subagents, "delegate", "", supervisor);
    const auto accepted = call(delegate, {{"subagent_name", "researcher"}, {"prompt", "look it up"}});
    if (!accepted) throw std::runtime_error(accepted.error().message());
    return accepted->value.at("attempt_id").get<std::string>();
  }
  // An active attempt with no child run behind it, so nothing drains its queue.
  std::string accept(std::string attempt_id) const {
    if (!supervisor->accept({core::SubagentAttemptId(attempt_id), "agent_" + attempt_id, "researcher", "p",
                             std::nullopt, std::nullopt, std::nullopt, false})) {
      throw std::runtime_error("not accepted");
    }
    return attempt_id;
  }
};

std::string message_of(const tools::ToolOutcome& outcome) {
  return outcome.has_value() ? std::string("ok") : outcome.error().message();
}

TEST(SteerSubagentTool, OperationIdsRepeatsAndPayloadBounds) {
  ControlBench bench;
  const auto attempt = bench.spawn();
  const auto steer = [&](base::Json steering_id, std::string message) {
    base::Json arguments{{"attempt_id", attempt}, {"message", std::move(message)}};
    if (!steering_id.is_null()) arguments["steering_id"] = std::move(steering_id);
    return bench.steer(std::move(arguments));
  };

  const auto generated = steer("   ", "blank id");
  ASSERT_TRUE(generated.has_value()) << generated.error().message();
  const auto generated_id = generated->value.at("steering_id").get<std::string>();
  ASSERT_TRUE(generated_id.starts_with("steer_")) << generated_id;
  EXPECT_TRUE(std::regex_match(generated_id.substr(6), kUuid)) << generated_id;
  const auto absent = steer(nullptr, "no id");
  ASSERT_TRUE(absent.has_value());
  EXPECT_NE(absent->value.at("steering_id"), generated_id);

  const auto spaced = steer("  kept as given  ", "spaced id");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->value.at("steering_id"), "  kept as given  ");

  const auto first = steer("s1", "steady on");
  const auto again = steer("s1", "steady on");
  ASSERT_TRUE(first.has_value() && again.has_value());
  EXPECT_EQ(first->value, again->value);
  EXPECT_EQ(first->value, (base::Json{{"attempt_id", attempt},
                                      {"agent_id", bench.supervisor->active_tasks().at(0).agent_id},
                                      {"steering_id", "s1"},
                                      {"status", "queued"}}));
  EXPECT_EQ(message_of(steer("s1", "another")), "background subagent operation id was reused with different input");

  EXPECT_EQ(message_of(steer("largest", std::string(16384, 'x'))), "ok");
  EXPECT_EQ(message_of(steer("too_large", std::string(16385, 'x'))),
            "background subagent steering payload exceeds configured bounds");

  // The child takes every queued message once, after its first answer.
  bench.release->set();
  test_support::wait_until_idle(*bench.supervisor);
  const auto requests = bench.child_model->captured_messages();
  ASSERT_EQ(requests.size(), 2u);
  const auto second = base::to_json_text(requests[1]);
  std::size_t seen = 0;
  for (auto at = second.find("steady on"); at != std::string::npos; at = second.find("steady on", at + 1)) ++seen;
  EXPECT_EQ(seen, 1u) << second;
  EXPECT_EQ(bench.supervisor->task_result(core::SubagentAttemptId(attempt))->result, "final");
}

TEST(SteerSubagentTool, AFullQueueRefusesUntilTheChildDrainsIt) {
  ControlBench bench;
  const auto attempt = bench.accept("subattempt_full");
  const auto steer = [&](std::string id) {
    return bench.steer({{"attempt_id", attempt}, {"message", "m " + id}, {"steering_id", id}});
  };
  for (int n = 0; n < 32; ++n) ASSERT_EQ(message_of(steer("q" + std::to_string(n))), "ok") << n;
  EXPECT_EQ(message_of(steer("q32")), "background subagent steering queue is full");

  // The child's control capability drains the queue onto the child's bus, as at its next boundary.
  const auto control = bench.supervisor->child_control(core::SubagentAttemptId(attempt));
  ASSERT_TRUE(control.has_value());
  context::AgentContext child;
  child.agent_id = core::AgentId(bench.supervisor->active_tasks().at(0).agent_id);
  async::block_on(BackgroundChildControlCapability(control->steering_queue).drain(child));
  EXPECT_EQ(child.message_bus.messages.size(), 32u);
  EXPECT_EQ(message_of(steer("q32")), "ok");
}

TEST(CancelSubagentTool, ReceiptsAndRefusalsOfBothTools) {
  ControlBench bench;
  const auto active = bench.accept("subattempt_active");
  const auto cancelled = bench.cancel({{"attempt_id", active}, {"reason", "not needed"}});
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
  const auto cancellation_id = cancelled->value.at("cancellation_id").get<std::string>();
  ASSERT_TRUE(cancellation_id.starts_with("cancel_")) << cancellation_id;
  EXPECT_TRUE(std::regex_match(cancellation_id.substr(7), kUuid)) << cancellation_id;
  EXPECT_EQ(cancelled->value.at("status"), "cancellation_requested");
  EXPECT_TRUE(bench.supervisor->child_control(core::SubagentAttemptId(active))->cancellation.is_cancelled());

  const auto finished = bench.accept("subattempt_finished");
  ASSERT_TRUE(bench.supervisor->record_terminal(core::SubagentAttemptId(finished),
                                                BackgroundSubagentExecutionStatus::completed, "done", std::nullopt));
  const auto answered = bench.cancel({{"attempt_id", finished}, {"cancellation_id", "c1"}});
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->value.at("status"), "completed");

  struct Refusal {
    std::string label;
    bool steering;
    std::string attempt;
    std::function<void(context::AgentContext&)> caller;
    std::string message;
  };
  const auto as_main = [](context::AgentContext&) {};
  const std::vector<Refusal> refusals = {
      {"steer unknown", true, "subattempt_nobody", as_main, "background subagent attempt not found"},
      {"steer finished", true, finished, as_main, "background subagent attempt not found"},
      {"cancel unknown", false, "subattempt_nobody", as_main, "background subagent attempt not found"},
      {"steer from a child", true, active, [](auto& c) { c.agent_id = core::AgentId("worker"); },
       "steer_subagent is only available to the owning main agent"},
      {"cancel from a child", false, active, [](auto& c) { c.metadata.insert_or_assign("parent_agent_id", "main"); },
       "cancel_subagent is only available to the owning main agent"},
  };
  const auto main_caller = bench.caller;
  for (const auto& r : refusals) {
    bench.caller = main_caller;
    r.caller(bench.caller);
    const auto outcome = r.steering ? bench.steer({{"attempt_id", r.attempt}, {"message", "m"}})
                                    : bench.cancel({{"attempt_id", r.attempt}});
    ASSERT_FALSE(outcome.has_value()) << r.label;
    EXPECT_EQ(outcome.error(), tools::ToolError::user_error(r.steering ? "steer_subagent" : "cancel_subagent", r.message))
        << r.label;
  }
}

}  // namespace
}  // namespace quorvantis::agent::subagent::registry::control_test
