#include "quorvantis/agent/live/control.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;

constexpr std::string_view kInterruptReceiptJson =
    R"({"id":"interrupt","kind":"interrupt","pending_delivery":false,"delivery_state":"applied","run_id":null,"session_id":null})";

// A run held at its first record, so that control reaches it while it is live.
struct HeldRun {
  std::shared_ptr<GateObserver> gate = std::make_shared<GateObserver>("run_start");
  AgentStreamHandle handle;

  HeldRun() : handle(start_scripted(scripted_agent({ScriptedAttempt::text("done")}).with_stream_observer(gate))) {
    EXPECT_TRUE(eventually([&] { return gate->reached.is_set(); }));
  }
  runtime::AgentResult<AgentLiveStreamResult> finish() {
    gate->open.set();
    auto joined = join_task(handle);
    if (!joined) throw std::runtime_error(joined.error().display());
    return std::move(*joined);
  }
};

TEST(LiveRunControl, SecondInterruptAnswersTheFirstReceiptAndKeepsItsReason) {
  HeldRun run;
  const auto control = run.handle.control_handle();
  EXPECT_EQ(control.interrupt_reason(), "agent stream interruption requested");

  const auto first = control.interrupt("user left");
  const auto second = run.handle.controller().control_handle().interrupt("timeout");
  EXPECT_EQ(base::to_json_text(first.snapshot()), kInterruptReceiptJson);
  EXPECT_EQ(second, first);
  EXPECT_EQ(control.interrupt_reason(), "user left");
  EXPECT_TRUE(run.handle.controller().cancel_requested());

  auto outcome = run.finish();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), runtime::AgentError::Kind::cancelled);
  EXPECT_EQ(outcome.error().text(), "user left");
}

TEST(LiveRunControl, SteeringReceiptNamedInterruptDoesNotStopInterrupts) {
  HeldRun run;
  const auto& state = run.handle.state();
  const AgentControlReceipt steering{"interrupt", "run_1", std::nullopt, AgentControlDeliveryState::pending_delivery,
                                     AgentControlKind::steering};
  state->store_steering(steering, "look here");

  const auto receipt = run.handle.control.interrupt("user left");
  EXPECT_EQ(base::to_json_text(receipt.snapshot()), kInterruptReceiptJson);
  EXPECT_TRUE(state->cancel_requested.load());
  EXPECT_TRUE(state->cancellation.is_cancelled());
  EXPECT_EQ(state->receipt("interrupt"), steering);

  auto outcome = run.finish();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(), "user left");
}

context::BusMessage bus_message(std::string id, std::optional<base::Json> topic) {
  auto message = context::BusMessage::text("note " + id, "user");
  message.id = std::move(id);
  if (topic) message.metadata.insert_or_assign("quorvantis.topic", *topic);
  return message;
}

TEST(ControlDrain, PostsInOrderAndAnnouncesEachNewMessageOnce) {
  struct Queued {
    context::BusMessage message;
    AgentControlKind kind;
  };
  const Queued queued[] = {
      {bus_message("m1", "steering"), AgentControlKind::steering},
      {bus_message("m2", "Steering"), AgentControlKind::message},
      {bus_message("m3", 7), AgentControlKind::message},
      {bus_message("m4", std::nullopt), AgentControlKind::message},
      // Queued twice before a drain.
      {bus_message("m1", "steering"), AgentControlKind::steering},
      // Already on the bus.
      {bus_message("m0", "steering"), AgentControlKind::steering},
  };
  context::AgentContext context;
  context.send_message(bus_message("m0", "steering"));
  std::deque<context::BusMessage> queue;
  for (const auto& entry : queued) {
    EXPECT_EQ(control_kind_for_message(entry.message), entry.kind) << entry.message.id;
    queue.push_back(entry.message);
  }

  drain_pending_control_messages(queue, context);

  EXPECT_TRUE(queue.empty());
  std::vector<std::string> on_bus;
  for (const auto& message : context.message_bus.messages) on_bus.push_back(message.id);
  EXPECT_EQ(on_bus, (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4"}));
  std::string announced;
  for (const auto& event : context.events.events) announced += event->kind + " " + event->payload.dump() + "\n";
  EXPECT_EQ(announced,
            "steering_submitted {\"id\":\"m1\",\"message_id\":\"m1\",\"topic\":\"steering\"}\n"
            "message_submitted {\"id\":\"m2\",\"message_id\":\"m2\",\"topic\":\"Steering\"}\n"
            "message_submitted {\"id\":\"m3\",\"message_id\":\"m3\",\"topic\":null}\n"
            "message_submitted {\"id\":\"m4\",\"message_id\":\"m4\",\"topic\":null}\n");
}

// Queues steering for the run while it validates its first final output, as a holder steering at
// that moment would, and notes whether the run counted as finished when it turned back for it.
class SteerDuringOutput final : public runtime::AgentCapability {
 public:
  runtime::CapabilitySpec spec() const override { return runtime::CapabilitySpec("steer_during_output"); }
  runtime::CapabilityTask<void> validate_output_with_context(runtime::AgentRunState&, runtime::AgentContext&,
                                                             const std::string&) const override {
    if (!steered.exchange(true)) {
      auto queue = co_await run_state->pending_control.lock();
      queue->push_back(bus_message("late", "steering"));
    }
    co_return runtime::CapabilityResult<void>{};
  }
  runtime::CapabilityTask<void> on_stream_event_with_context(runtime::AgentRunState&, runtime::AgentContext&,
                                                             const stream::AgentStreamRecord& record) const override {
    if (std::holds_alternative<stream::SteeringGuardEvent>(record.event)) finished_at_guard = run_state->finished.load();
    co_return runtime::CapabilityResult<void>{};
  }

  std::shared_ptr<LiveRunState> run_state;
  mutable std::atomic<bool> steered{false};
  mutable std::optional<bool> finished_at_guard;
};

TEST(ControlDrain, SteeringQueuedDuringFinalOutputTakesAnotherTurn) {
  auto steer = std::make_shared<SteerDuringOutput>();
  auto gate = std::make_shared<GateObserver>("run_start");
  auto agent = scripted_agent({ScriptedAttempt::text("first"), ScriptedAttempt::text("second")})
                   .with_capability(steer)
                   .with_stream_observer(steer)
                   .with_stream_observer(gate);
  auto model = std::static_pointer_cast<const ScriptedStreamModel>(agent.model);
  auto handle = start_scripted(std::move(agent));
  ASSERT_TRUE(eventually([&] { return gate->reached.is_set(); }));
  steer->run_state = handle.state();
  gate->open.set();

  auto joined = join_task(handle);
  ASSERT_TRUE(joined.has_value() && joined->has_value()) << (joined ? joined->error().display() : "");
  EXPECT_EQ((*joined)->stream_result.result.output, "second");
  EXPECT_EQ(model->requests().size(), 2u);
  EXPECT_EQ(steer->finished_at_guard, false);
  const auto& events = (*joined)->context.events.events;
  EXPECT_EQ(std::ranges::count(events, std::string(kSteeringSubmittedEvent), &core::AgentEvent::kind), 1);
}

}  // namespace
}  // namespace quorvantis::agent
