#include "quorvantis/agent/subagent/background_delivery.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/subagent/supervisor/supervisor_testing.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"

namespace quorvantis::agent::subagent {
namespace {

namespace asio = boost::asio;
using supervisor::BackgroundSubagentDeliveryStatus;
using supervisor::BackgroundSubagentExecutionStatus;
using supervisor::BackgroundSubagentState;
using supervisor::BackgroundSubagentSupervisor;
using supervisor::testing::DurableSupervisorFixture;

std::size_t bus_copies(const context::AgentContext& context, const core::SubagentAttemptId& attempt) {
  const auto id = "background-subagent-result:" + attempt.str();
  return static_cast<std::size_t>(std::ranges::count_if(
      context.message_bus.messages, [&](const context::BusMessage& message) { return message.id == id; }));
}

std::size_t queued(BackgroundSubagentSupervisor& supervisor) {
  return supervisor.with_state([](BackgroundSubagentState& state) { return state.pending_messages.size(); });
}

// The parent's live context in a run.
context::AgentContext live_parent() {
  context::AgentContext parent;
  parent.run_id = core::RunId("run_parent");
  return parent;
}

// Accepts and finishes attempt `attempt` in memory, its result queued as its run queues it.
void finish_in_memory(BackgroundSubagentSupervisor& supervisor, const core::SubagentAttemptId& attempt) {
  ASSERT_TRUE(supervisor.accept({attempt, "agent_" + attempt.str(), "researcher", "p", std::nullopt, std::nullopt,
                                 std::nullopt, false}));
  auto kept = supervisor.record_terminal(attempt, BackgroundSubagentExecutionStatus::completed, "found", std::nullopt);
  ASSERT_TRUE(kept.has_value());
  registry::deliver_background_result(supervisor, attempt, *kept);
}

// The same through the store of the fixture, as a durable run records it.
void finish_durably(DurableSupervisorFixture& fixture, const core::SubagentAttemptId& attempt) {
  fixture.accept_running(attempt.str(), "agent_" + attempt.str());
  auto kept = async::block_on(fixture.supervisor->record_terminal_with_retry(
      attempt, BackgroundSubagentExecutionStatus::completed, "found", std::nullopt));
  ASSERT_TRUE(kept.has_value());
  registry::deliver_background_result(*fixture.supervisor, attempt, *kept);
}

TEST(BackgroundDeliveryCapability, SpecAndQueuedDelivery) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  const auto spec = BackgroundSubagentCapability(supervisor).spec();
  EXPECT_EQ(spec.id, "quorvantis.subagent.background");
  EXPECT_TRUE(spec.ordering.after.empty() && spec.ordering.before.empty());

  const core::SubagentAttemptId attempt("subattempt_q");
  finish_in_memory(*supervisor, attempt);
  const auto pending = supervisor->with_state([](BackgroundSubagentState& state) { return state.pending_messages; });
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.front().message.target, "main");
  EXPECT_EQ(pending.front().message.content, base::Json("found"));
  EXPECT_EQ(supervisor->task_result(attempt)->delivery_status, BackgroundSubagentDeliveryStatus::undelivered);
}

TEST(BackgroundDeliveryCapability, DrainingTwiceInOneRunPostsOnce) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "with a store" : "in memory");
    DurableSupervisorFixture fixture;
    auto supervisor = durable ? fixture.supervisor : BackgroundSubagentSupervisor::with_limits({});
    const core::SubagentAttemptId attempt("subattempt_twice");
    if (durable) {
      finish_durably(fixture, attempt);
    } else {
      finish_in_memory(*supervisor, attempt);
    }
    BackgroundSubagentCapability capability(supervisor);
    auto parent = live_parent();
    async::block_on(capability.drain_into_context(parent));
    async::block_on(capability.drain_into_context(parent));
    EXPECT_EQ(bus_copies(parent, attempt), 1u);
    EXPECT_TRUE(parent.message_bus.is_subscribed("main"));
    EXPECT_EQ(supervisor->task_result(attempt)->delivery_status, BackgroundSubagentDeliveryStatus::delivered);
    EXPECT_EQ(queued(*supervisor), 0u);
    if (durable) {
      EXPECT_EQ(fixture.sql("SELECT delivery_status FROM background_subagent_records"), "delivered\n");
    }
  }
}

// The kept results are trimmed once their messages are acknowledged: drained results never hold
// the quota of undelivered results.
TEST(BackgroundDeliveryCapability, DrainedResultsFreeTheQuotaInTheStore) {
  supervisor::BackgroundSubagentLimits limits;
  limits.max_retained_results = 2;
  DurableSupervisorFixture fixture(limits);
  BackgroundSubagentCapability capability(fixture.supervisor);
  auto parent = live_parent();
  for (int n = 1; n <= 3; ++n) {
    const core::SubagentAttemptId attempt("subattempt_" + std::to_string(n));
    finish_durably(fixture, attempt);
    async::block_on(capability.drain_into_context(parent));
    EXPECT_EQ(bus_copies(parent, attempt), 1u);
  }
  EXPECT_EQ(fixture.sql("SELECT delivery_status FROM background_subagent_records ORDER BY attempt_id"),
            "delivered\ndelivered\ndelivered\n");
  EXPECT_TRUE(fixture.supervisor->accept({core::SubagentAttemptId("subattempt_4"), "agent_4", "researcher", "p",
                                          std::nullopt, std::string(supervisor::testing::kParentSession),
                                          core::RunId(std::string(supervisor::testing::kParentRun)), false}));
}

// Records what it finds after the tool call returned: the result arrives then, and is still
// undelivered until the run's next model request.
class LateResult final : public runtime::AgentCapability {
 public:
  LateResult(std::shared_ptr<BackgroundSubagentSupervisor> supervisor, core::SubagentAttemptId attempt)
      : supervisor_(std::move(supervisor)), attempt_(std::move(attempt)) {}

  runtime::CapabilitySpec spec() const override { return runtime::CapabilitySpec("late_result"); }
  runtime::CapabilityTask<void> after_tool_result_with_context(runtime::AgentRunState&, runtime::AgentContext&,
                                                               const model::ToolCallPart&,
                                                               model::ToolReturnPart&) const override {
    auto kept =
        supervisor_->record_terminal(attempt_, BackgroundSubagentExecutionStatus::completed, "late news", std::nullopt);
    if (kept) registry::deliver_background_result(*supervisor_, attempt_, *kept);
    *status_after_delivery = supervisor_->task_result(attempt_)->delivery_status;
    co_return runtime::CapabilityResult<void>{};
  }

  std::shared_ptr<std::optional<BackgroundSubagentDeliveryStatus>> status_after_delivery =
      std::make_shared<std::optional<BackgroundSubagentDeliveryStatus>>();

 private:
  std::shared_ptr<BackgroundSubagentSupervisor> supervisor_;
  core::SubagentAttemptId attempt_;
};

TEST(BackgroundDeliveryCapability, AResultArrivingAfterTheToolCallReachesTheLiveRunOnce) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  const core::SubagentAttemptId attempt("subattempt_late");
  ASSERT_TRUE(supervisor->accept({attempt, "worker", "researcher", "p", std::nullopt, std::nullopt, std::nullopt,
                                  false}));
  // A legacy-profile tool: it is handed a per-call copy of the context and keeps the handle.
  auto held = std::make_shared<std::shared_ptr<context::AgentContextHandle>>();
  auto tool = tools::test_support::fake_tool("hold");
  tool->handler_ = [held](tools::ToolContext call, base::Json) -> asio::awaitable<tools::ToolOutcome> {
    *held = call.dependencies.get<context::AgentContextHandle>();
    co_return tools::ToolResult(base::Json("holding"));
  };
  auto late = std::make_shared<LateResult>(supervisor, attempt);
  auto status_at_next_request = std::make_shared<std::optional<BackgroundSubagentDeliveryStatus>>();
  auto model = std::make_shared<model::FunctionModel>(
      [supervisor, attempt, status_at_next_request](std::vector<model::ModelMessage> messages,
                                                    std::optional<model::ModelSettings>,
                                                    model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        if (messages.size() == 1) {
          model::ToolCallPart hold;
          hold.id = "call_1";
          hold.name = "hold";
          std::vector<model::ToolCallPart> calls;
          calls.push_back(std::move(hold));
          co_return runtime::test_support::calling(std::move(calls));
        }
        *status_at_next_request = supervisor->task_result(attempt)->delivery_status;
        co_return model::ModelResponse::text(std::string("done"));
      });
  tools::ToolRegistry tools;
  tools.insert(tool);
  auto agent = runtime::Agent(model)
                   .with_tools(std::move(tools))
                   .with_capability(std::make_shared<BackgroundSubagentCapability>(supervisor))
                   .with_capability(late);
  auto parent = agent.new_context();
  auto result =
      async::block_on(runtime::run_to_end(agent, runtime::AgentInput::text("work"), parent, nullptr));
  ASSERT_TRUE(result.has_value()) << result.error().display();

  ASSERT_TRUE(*held);
  EXPECT_EQ(*late->status_after_delivery, BackgroundSubagentDeliveryStatus::undelivered);
  EXPECT_EQ(*status_at_next_request, BackgroundSubagentDeliveryStatus::delivered)
      << "acknowledged once posted on the live bus, before the next request";
  EXPECT_EQ(bus_copies(parent, attempt), 1u);
  EXPECT_EQ(queued(*supervisor), 0u);
}

}  // namespace
}  // namespace quorvantis::agent::subagent
