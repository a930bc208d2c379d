#include "quorvantis/agent/live/control.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;
using Submitted = std::expected<AgentControlReceipt, AgentControlError>;

// A run's shared state without a run: nothing drains the queue, so a test sees what was queued.
std::shared_ptr<LiveRunState> idle_run_state(bool with_ids) {
  context::AgentContext context;
  if (with_ids) {
    context.run_id = core::RunId("run_7");
    context.set_session_id(core::SessionId("session_7"));
  }
  return std::make_shared<LiveRunState>(std::move(context));
}

// The queued messages as "id: text".
asio::awaitable<std::vector<std::string>> read_queued(LiveRunState& state) {
  auto queue = co_await state.pending_control.lock();
  std::vector<std::string> queued;
  for (const auto& message : *queue) queued.push_back(message.id + ": " + message.content_text());
  co_return queued;
}
std::vector<std::string> queued_ids(LiveRunState& state) {
  auto queued = async::block_on(read_queued(state));
  for (auto& entry : queued) entry = entry.substr(0, entry.find(':'));
  return queued;
}

Submitted send(const AgentControlHandle& control, std::string id, std::optional<std::string> topic) {
  auto message = context::BusMessage::text("note", "user");
  message.id = std::move(id);
  if (topic) message.metadata.insert_or_assign("quorvantis.topic", *topic);
  return async::block_on(control.send_message(std::move(message)));
}

Submitted steer(const AgentControlHandle& control, std::string id, std::string text) {
  return async::block_on(control.steer(std::move(id), std::move(text)));
}

std::string shown(const Submitted& submitted) {
  return submitted ? base::to_json_text(submitted->snapshot()) : submitted.error().display();
}

TEST(LiveRunSubmission, ReceiptsAndRefusals) {
  enum class Flag { none, cancel, finished, receiver_closed };
  struct Case {
    const char* name;
    bool with_ids;
    Flag flag;
    std::function<Submitted(const AgentControlHandle&)> submit;
    std::string shown;
    std::vector<std::string> queued;
  };
  const Case cases[] = {
      {"message without topic", true, Flag::none, [](auto& c) { return send(c, "m1", std::nullopt); },
       R"({"id":"m1","kind":"message","pending_delivery":true,"delivery_state":"pending_delivery","run_id":"run_7","session_id":"session_7"})",
       {"m1"}},
      {"message with the steering topic", true, Flag::none, [](auto& c) { return send(c, "m2", "steering"); },
       R"({"id":"m2","kind":"steering","pending_delivery":true,"delivery_state":"pending_delivery","run_id":"run_7","session_id":"session_7"})",
       {"m2"}},
      {"steering of a context without ids", false, Flag::none, [](auto& c) { return steer(c, "s1", "look"); },
       R"({"id":"s1","kind":"steering","pending_delivery":true,"delivery_state":"pending_delivery","run_id":null,"session_id":null})",
       {"s1"}},
      {"cancel requested", true, Flag::cancel, [](auto& c) { return steer(c, "s1", "look"); },
       "agent run has already completed", {}},
      {"joined", true, Flag::finished, [](auto& c) { return send(c, "m1", std::nullopt); },
       "agent run has already completed", {}},
      {"receiver closed", true, Flag::receiver_closed, [](auto& c) { return steer(c, "s1", "look"); },
       "agent run receiver is closed", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = idle_run_state(c.with_ids);
    AgentControlHandle control(state);
    if (c.flag == Flag::cancel) (void)control.interrupt();
    if (c.flag == Flag::finished) control.mark_finished();
    if (c.flag == Flag::receiver_closed) state->receiver_closed.store(true);
    EXPECT_EQ(shown(c.submit(control)), c.shown);
    EXPECT_EQ(queued_ids(*state), c.queued);
    EXPECT_FALSE(state->receipt("s1").has_value() && c.flag != Flag::none);
  }
}

TEST(LiveRunSubmission, SteeringIdAnswersOneText) {
  auto state = idle_run_state(true);
  AgentControlHandle control(state);
  const auto first = steer(control, "s1", "look left");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(steer(control, "s1", "look left"), first);
  EXPECT_EQ(shown(steer(control, "s1", "look right")), "steering id s1 was already used with different text");
  EXPECT_EQ(async::block_on(read_queued(*state)), std::vector<std::string>{"s1: look left"});
}

// Without an id each steer takes the next steering id at its call, so two steers of one text are
// two messages, numbered in the order they were asked for whichever is sent first.
TEST(LiveRunSubmission, SteersWithoutAnIdEachGetANewSteeringIdAtTheCall) {
  auto state = idle_run_state(true);
  auto asked_first = AgentControlHandle(state).steer(std::nullopt, "look");
  auto asked_second = AgentControlHandle(state).steer(std::nullopt, "look");
  ASSERT_TRUE(async::block_on(std::move(asked_second)).has_value());
  ASSERT_TRUE(async::block_on(std::move(asked_first)).has_value()) << "the handle need not outlive its steer";
  const auto ids = queued_ids(*state);
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& id : ids) {
    ASSERT_TRUE(id.starts_with("steering-")) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789", 9), std::string::npos) << id;
  }
  EXPECT_GT(std::stoull(ids[0].substr(9)), std::stoull(ids[1].substr(9))) << "sent second, asked for first";
}

TEST(LiveRunSubmission, RefusedSteerRecordsNothingAndARetrySends) {
  auto state = idle_run_state(true);
  AgentControlHandle control(state);
  state->receiver_closed.store(true);
  EXPECT_EQ(shown(steer(control, "s1", "look")), "agent run receiver is closed");
  EXPECT_FALSE(state->receipt("s1").has_value());
  // Only a test can reopen a receiver; it stands for any refusal that no longer holds.
  state->receiver_closed.store(false);
  ASSERT_TRUE(steer(control, "s1", "look").has_value());
  EXPECT_EQ(queued_ids(*state), std::vector<std::string>{"s1"});
}

TEST(LiveRunSubmission, RunJoinedWhileTheSendWaitedGetsNoMessage) {
  auto state = idle_run_state(true);
  AgentControlHandle control(state);
  // One thread: the send runs up to the held queue lock before the test goes on.
  auto sent = async::run_local([&]() -> asio::awaitable<Submitted> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<async::MutexGuard<std::deque<context::BusMessage>>> held(co_await state->pending_control.lock());
    auto sending = async::spawn(executor, control.send_message(context::BusMessage::text("late", "user")));
    co_await asio::post(executor, asio::use_awaitable);
    control.mark_finished();
    held.reset();
    co_return (co_await sending.join()).value();
  }());
  EXPECT_EQ(shown(sent), "agent run has already completed");
  EXPECT_TRUE(queued_ids(*state).empty());
}

TEST(LiveRunSubmission, ConcurrentSteersWithOneIdQueueOneMessage) {
  auto state = idle_run_state(true);
  AgentControlHandle control(state);
  std::vector<async::JoinHandle<Submitted>> steers;
  for (int i = 0; i < 4; ++i) steers.push_back(async::spawn(control.steer("s1", "look")));
  std::optional<AgentControlReceipt> first;
  for (auto& task : steers) {
    auto receipt = async::block_on(task.join()).value();
    ASSERT_TRUE(receipt.has_value());
    if (!first) first = *receipt;
    EXPECT_EQ(*receipt, *first);
  }
  EXPECT_EQ(queued_ids(*state), std::vector<std::string>{"s1"});
}

TEST(LiveRunSubmission, SteeringReachesALiveRunAndIsRefusedAfterTheJoin) {
  auto gate = std::make_shared<GateObserver>("run_start");
  auto handle = start_scripted(scripted_agent({ScriptedAttempt::text("done")}).with_stream_observer(gate));
  ASSERT_TRUE(eventually([&] { return gate->reached.is_set(); }));
  const auto control = handle.control_handle();
  const auto shared = shared_context(handle);
  const auto receipt = steer(control, "s1", "look");
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->run_id, shared.run_id ? std::optional(shared.run_id->str()) : std::nullopt);
  EXPECT_EQ(receipt->session_id, shared.session_id ? std::optional(shared.session_id->str()) : std::nullopt);
  gate->open.set();
  auto joined = async::block_on(std::move(handle).join());
  ASSERT_TRUE(joined.has_value()) << joined.error().display();
  EXPECT_TRUE(joined->context.message_bus.message_ids.contains("s1"));
  EXPECT_EQ(shown(steer(control, "s2", "again")), "agent run has already completed");
  EXPECT_FALSE(control.state()->receipt("s2").has_value());
}

}  // namespace
}  // namespace quorvantis::agent
