#include "quorvantis/agent/subagent/child_control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/request/steering.hpp"
#include "quorvantis/runtime/run_loop.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"

namespace quorvantis::agent::subagent {
namespace {

namespace asio = boost::asio;
using supervisor::SteeringQueue;

// A steering message as the supervisor's `steer` queues it.
context::BusMessage child_steering(std::string id) {
  auto message = context::BusMessage::text("guidance " + id, "main").with_target("main");
  message.id = std::move(id);
  message.metadata.insert_or_assign(std::string(runtime::kTopicKey), std::string(runtime::kSteeringTopic));
  return message;
}

asio::awaitable<void> queue_steering(SteeringQueue& queue, std::vector<std::string> ids) {
  auto held = co_await queue.lock();
  for (auto& id : ids) held->push_back(child_steering(std::move(id)));
}

std::size_t queued_count(SteeringQueue& queue) {
  return async::block_on([&]() -> asio::awaitable<std::size_t> { co_return (co_await queue.lock())->size(); }());
}

// The steering ids folded into the last request of a captured message list.
std::vector<std::string> steering_ids_of(const std::vector<model::ModelMessage>& messages) {
  std::vector<std::string> ids;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const auto* request = std::get_if<model::ModelRequest>(&*it);
    if (!request) continue;
    for (const auto& part : request->parts) {
      const auto* prompt = std::get_if<model::UserPromptPart>(&part);
      if (prompt && prompt->name == runtime::kSteeringPromptName) {
        ids.push_back(prompt->metadata.at(std::string(runtime::kSteeringIdKey)).get<std::string>());
      }
    }
    break;
  }
  return ids;
}

std::vector<std::string> child_bus_ids(const context::AgentContext& context) {
  std::vector<std::string> ids;
  for (const auto& message : context.message_bus.messages) ids.push_back(message.id);
  return ids;
}

struct ControlledChildRun {
  std::shared_ptr<model::FunctionModel> model;
  context::AgentContext context;
  runtime::AgentResult<runtime::AgentRunResult> result;
};

// Runs a child whose model answers with `answer(request number)`, with the control capability over
// `queue`; the answer may queue steering as the parent would while the child waits on its model.
ControlledChildRun run_controlled_child(
    std::shared_ptr<SteeringQueue> queue,
    std::function<asio::awaitable<model::ModelResponse>(std::size_t)> answer) {
  auto calls = std::make_shared<std::size_t>(0);
  auto model = std::make_shared<model::FunctionModel>(
      [answer, calls](std::vector<model::ModelMessage>, std::optional<model::ModelSettings>,
                      model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        co_return co_await answer((*calls)++);
      });
  tools::ToolRegistry tools;
  tools.insert(tools::test_support::fake_tool("pause"));
  auto agent = runtime::Agent(model)
                   .with_tools(std::move(tools))
                   .with_capability(std::make_shared<BackgroundChildControlCapability>(queue));
  auto context = agent.new_context();
  auto result =
      async::block_on(runtime::run_to_end(agent, runtime::AgentInput::text("work"), context, nullptr));
  return {model, std::move(context), std::move(result)};
}

TEST(ChildControl, SpecNamesTheCapabilityWithoutOrdering) {
  const auto spec = BackgroundChildControlCapability(std::make_shared<SteeringQueue>()).spec();
  EXPECT_EQ(spec.id, "quorvantis.subagent.child_control");
  EXPECT_TRUE(spec.ordering.after.empty());
  EXPECT_TRUE(spec.ordering.before.empty());
}

TEST(ChildControl, MessagesQueuedBeforeTheNextRequestReachItInOrder) {
  auto queue = std::make_shared<SteeringQueue>();
  // Initializer lists inside the coroutine trip GCC 12.
  const std::vector<std::string> sent = {"s1", "s2", "s3"};
  auto run = run_controlled_child(queue, [queue, sent](std::size_t n) -> asio::awaitable<model::ModelResponse> {
    if (n > 0) co_return model::ModelResponse::text(std::string("done"));
    co_await queue_steering(*queue, sent);
    model::ToolCallPart pause;
    pause.id = "call_1";
    pause.name = "pause";
    std::vector<model::ToolCallPart> calls;
    calls.push_back(std::move(pause));
    co_return runtime::test_support::calling(std::move(calls));
  });
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  const auto requests = run.model->captured_messages();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(steering_ids_of(requests[0]).empty());
  EXPECT_EQ(steering_ids_of(requests[1]), (std::vector<std::string>{"s1", "s2", "s3"}));
  EXPECT_EQ(queued_count(*queue), 0u);
}

TEST(ChildControl, AMessageQueuedWhileTheFinalOutputIsProducedArrivesAfterValidation) {
  auto queue = std::make_shared<SteeringQueue>();
  const std::vector<std::string> sent = {"late"};
  auto run = run_controlled_child(queue, [queue, sent](std::size_t n) -> asio::awaitable<model::ModelResponse> {
    if (n == 0) co_await queue_steering(*queue, sent);
    co_return model::ModelResponse::text(std::string(n == 0 ? "draft" : "final"));
  });
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  // Without the drain after validation the run would have ended on "draft".
  EXPECT_EQ(run.result->output, "final");
  EXPECT_EQ(child_bus_ids(run.context), std::vector<std::string>{"late"});
  const auto requests = run.model->captured_messages();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(steering_ids_of(requests[1]), std::vector<std::string>{"late"});

  // After the last boundary nothing takes the queue any more.
  async::block_on(queue_steering(*queue, {"after"}));
  EXPECT_EQ(queued_count(*queue), 1u);
  EXPECT_EQ(child_bus_ids(run.context), std::vector<std::string>{"late"});
}

TEST(ChildControl, DrainingAnEmptyQueueChangesNothing) {
  const BackgroundChildControlCapability control(std::make_shared<SteeringQueue>());
  context::AgentContext context;
  context.send_message(child_steering("kept"));
  const auto before = context.message_bus;
  async::block_on(control.drain(context));
  EXPECT_EQ(context.message_bus, before);
}

TEST(ChildControl, AnIdAlreadyOnTheBusIsNotAddedTwice) {
  auto queue = std::make_shared<SteeringQueue>();
  const BackgroundChildControlCapability control(queue);
  context::AgentContext context;
  context.send_message(child_steering("s1"));
  async::block_on(queue_steering(*queue, {"s1", "s2"}));
  async::block_on(control.drain(context));
  EXPECT_EQ(child_bus_ids(context), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(queued_count(*queue), 0u);
}

TEST(ChildControl, SteeringThroughTheSupervisorWhileTheChildDrainsLosesNothing) {
  constexpr int kMessages = 300;
  supervisor::BackgroundSubagentLimits limits;
  limits.max_steering_queue = kMessages;
  limits.max_operation_history = kMessages;
  auto background = supervisor::BackgroundSubagentSupervisor::with_limits(limits);
  const core::SubagentAttemptId attempt("attempt_1");
  ASSERT_TRUE(background->accept({attempt, "worker", "researcher", "go", std::nullopt, std::nullopt, std::nullopt,
                                  false}));
  const auto control = background->child_control(attempt);
  ASSERT_TRUE(control.has_value());
  auto capability = std::make_shared<BackgroundChildControlCapability>(control->steering_queue);

  auto steers = async::spawn([background, attempt]() -> asio::awaitable<int> {
    int refused = 0;
    for (int n = 0; n < kMessages; ++n) {
      auto receipt = co_await background->steer(attempt, fmt::format("m{}", n), fmt::format("s{:03}", n));
      if (!receipt) ++refused;
    }
    co_return refused;
  });
  auto drains = async::spawn([capability, steers_done = steers.abort_handle()]() -> asio::awaitable<context::AgentContext> {
    context::AgentContext child(core::AgentId("worker"));
    while (!steers_done.is_finished()) {
      co_await capability->drain(child);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    co_await capability->drain(child);
    co_return child;
  });
  EXPECT_EQ(async::block_on(steers.join()).value(), 0);
  const auto child = async::block_on(drains.join()).value();

  std::vector<std::string> expected;
  for (int n = 0; n < kMessages; ++n) expected.push_back(fmt::format("s{:03}", n));
  EXPECT_EQ(child_bus_ids(child), expected);
  EXPECT_EQ(queued_count(*control->steering_queue), 0u);
}

}  // namespace
}  // namespace quorvantis::agent::subagent
