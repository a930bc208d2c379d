#include "quorvantis/agent/live/stream.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;
using runtime::test_support::calling;
using tools::test_support::call_of;

runtime::Agent one_answer_agent() { return scripted_agent({ScriptedAttempt::text("done")}); }

enum class Consumer { never_reads, reads_once_held, closes_once_held };

struct QueueCase {
  const char* name;
  std::uint64_t buffer_size;
  AgentStreamDropPolicy policy;
  Consumer consumer;
  std::uint64_t capacity;
};

TEST(LiveStream, QueueFollowsBufferSizeAndDropPolicy) {
  const QueueCase cases[] = {
      {"unread, dropping", 1, AgentStreamDropPolicy::drop_newest, Consumer::never_reads, 1},
      {"buffer 0 is 1", 0, AgentStreamDropPolicy::drop_newest, Consumer::never_reads, 1},
      {"backpressure", 1, AgentStreamDropPolicy::backpressure, Consumer::reads_once_held, 1},
      {"backpressure, receiver closed", 1, AgentStreamDropPolicy::backpressure, Consumer::closes_once_held, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = start_scripted(one_answer_agent(), c.buffer_size, c.policy);
    EXPECT_EQ(handle.options, (AgentStreamOptions{c.capacity, c.policy}));
    const auto& state = handle.state();
    if (c.consumer != Consumer::never_reads) {
      // One record queued, the next one waiting for room: the run is held.
      ASSERT_TRUE(eventually([&] { return state->emitted_records().size() == c.capacity + 1; }));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(handle.task.is_finished());
      EXPECT_EQ(state->emitted_records().size(), c.capacity + 1);
    }
    std::vector<stream::AgentStreamRecord> received;
    if (c.consumer == Consumer::reads_once_held) received = receive_all(handle);
    if (c.consumer == Consumer::closes_once_held) handle.close_receiver();

    auto joined = join_task(handle);
    ASSERT_TRUE(joined.has_value());
    ASSERT_TRUE(joined->has_value()) << joined->error().display();
    const auto& records = (*joined)->stream_result.records;
    ASSERT_GT(records.size(), 2u);
    // Every record, in order, whatever the queue did with it.
    EXPECT_EQ(state->emitted_records(), records);
    const auto status = handle.status();
    EXPECT_EQ(status.options.buffer_size, c.capacity);
    EXPECT_EQ(status.live_state, AgentStreamLiveState::closed);
    switch (c.consumer) {
      case Consumer::never_reads:
        EXPECT_EQ(status.dropped_events, records.size() - 1);
        EXPECT_EQ(handle.receiver.try_recv(), records.front());
        EXPECT_EQ(handle.receiver.try_recv(), std::nullopt);
        EXPECT_FALSE(status.receiver_closed);
        break;
      case Consumer::reads_once_held:
        EXPECT_EQ(status.dropped_events, 0u);
        EXPECT_EQ(received, records);
        break;
      case Consumer::closes_once_held:
        EXPECT_EQ(status.dropped_events, 0u);
        EXPECT_TRUE(status.receiver_closed);
        // What was queued before the close stays receivable; nothing after it was queued.
        EXPECT_EQ(receive_all(handle), std::vector<stream::AgentStreamRecord>{records.front()});
        break;
    }
  }
}

TEST(LiveStream, SharedContextEndsAsTheFinalContext) {
  auto handle = start_scripted(one_answer_agent());
  auto joined = join_task(handle);
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  const auto& final_context = (*joined)->context;
  const auto shared = shared_context(handle);
  EXPECT_EQ(shared.run_id, final_context.run_id);
  EXPECT_EQ(shared.message_history.size(), final_context.message_history.size());
  EXPECT_TRUE(shared.message_history.shares(final_context.message_history));
}

TEST(LiveStream, ObserverSnapshotSharesTheConversation) {
  // The snapshot taken at each record holds the run's conversation itself, not a copy of it.
  context::AgentContext context;
  for (int i = 0; i < 3; ++i) context.message_history.push_back(model::ModelResponse::text("answer"));
  auto state = std::make_shared<LiveRunState>(context::AgentContext{});
  auto [sender, receiver] = async::channel<stream::AgentStreamRecord>(1);
  const LiveStreamObserver observer(std::move(sender), state, AgentStreamDropPolicy::drop_newest);
  runtime::AgentRunState run;
  const stream::AgentStreamRecord record{.sequence = 1, .source = {}, .event = stream::RunStartEvent{"r", "c"}};

  ASSERT_TRUE(async::block_on(observer.on_stream_event_with_context(run, context, record)).has_value());
  const auto shared = async::block_on(copy_shared_context(state));
  EXPECT_TRUE(shared.message_history.shares(context.message_history));
  EXPECT_EQ(state->emitted_records(), std::vector<stream::AgentStreamRecord>{record});
  EXPECT_EQ(receiver.try_recv(), record);
}

// A run nobody watches leaves the snapshot as the run started, but still keeps the ids a control
// receipt names; its end writes the final context all the same.
TEST(LiveStream, UnwatchedRunKeepsOnlyTheIdsUntilItEnds) {
  context::AgentContext context;
  context.run_id = core::RunId("run_live");
  context.session_id = core::SessionId("session_live");
  context.metadata.insert_or_assign("seen", true);
  auto state = std::make_shared<LiveRunState>(context::AgentContext{});
  auto [sender, receiver] = async::channel<stream::AgentStreamRecord>(1);
  const LiveStreamObserver observer(std::move(sender), state, AgentStreamDropPolicy::drop_newest,
                                    ContextSnapshots::at_end);
  runtime::AgentRunState run;
  const stream::AgentStreamRecord record{.sequence = 1, .source = {}, .event = stream::RunStartEvent{"r", "c"}};
  ASSERT_TRUE(async::block_on(observer.on_stream_event_with_context(run, context, record)).has_value());
  EXPECT_TRUE(async::block_on(copy_shared_context(state)).metadata.empty());
  EXPECT_EQ(state->run_ids().run_id, context.run_id);
  EXPECT_EQ(state->run_ids().session_id, context.session_id);
  EXPECT_EQ(state->emitted_records(), std::vector<stream::AgentStreamRecord>{record});

  auto started = try_spawn_live_run_with_options(one_answer_agent(), live_context(one_answer_agent()),
                                                 runtime::AgentInput::text("hello"), kDefaultStreamBufferSize,
                                                 AgentStreamDropPolicy::drop_newest, nullptr,
                                                 ContextSnapshots::at_end);
  ASSERT_TRUE(started.has_value());
  auto joined = join_task(*started);
  ASSERT_TRUE(joined.has_value() && joined->has_value());
  const auto shared = shared_context(*started);
  EXPECT_EQ(shared.run_id, (*joined)->context.run_id);
  EXPECT_TRUE(shared.message_history.shares((*joined)->context.message_history));
}

std::string snapshot_text(const AgentStreamHandle& handle) { return base::to_json_text(handle.status().snapshot()); }

TEST(LiveStream, StatusSnapshots) {
  auto gate = std::make_shared<GateObserver>("run_start");
  auto handle = start_scripted(one_answer_agent().with_stream_observer(gate), 1, AgentStreamDropPolicy::backpressure);
  ASSERT_TRUE(eventually([&] { return gate->reached.is_set(); }));
  EXPECT_EQ(snapshot_text(handle),
            R"({"live_state":"active","is_terminal":false,"current_error":null,"cancel_requested":false,)"
            R"("dropped_events":0,"receiver_closed":false,"options":{"buffer_size":1,"drop_policy":"backpressure"},)"
            R"("buffer_size":1,"drop_policy":"backpressure"})");

  handle.controller().interrupt();
  EXPECT_EQ(snapshot_text(handle),
            R"({"live_state":"cancelling","is_terminal":false,"current_error":null,"cancel_requested":true,)"
            R"("dropped_events":0,"receiver_closed":false,"options":{"buffer_size":1,"drop_policy":"backpressure"},)"
            R"("buffer_size":1,"drop_policy":"backpressure"})");

  handle.close_receiver();
  gate->open.set();
  auto joined = join_task(handle);
  ASSERT_TRUE(joined.has_value() && !joined->has_value());
  EXPECT_EQ(joined->error().kind(), runtime::AgentError::Kind::cancelled);
  EXPECT_EQ(joined->error().text(), "agent stream interruption requested");
  EXPECT_EQ(snapshot_text(handle),
            R"({"live_state":"closed","is_terminal":true,"current_error":{"kind":"interrupted","message":"stream interrupted"},)"
            R"("cancel_requested":true,"dropped_events":0,"receiver_closed":true,)"
            R"("options":{"buffer_size":1,"drop_policy":"backpressure"},"buffer_size":1,"drop_policy":"backpressure"})");
}

TEST(LiveStream, StatusOfAFailedRun) {
  // An empty script: the model's first request fails.
  auto handle = start_scripted(scripted_agent({}));
  auto joined = join_task(handle);
  ASSERT_TRUE(joined.has_value() && !joined->has_value());
  EXPECT_EQ(snapshot_text(handle),
            R"({"live_state":"closed","is_terminal":true,)"
            R"("current_error":{"kind":"agent","message":"provider returned an unsupported response"},)"
            R"("cancel_requested":false,"dropped_events":0,"receiver_closed":false,)"
            R"("options":{"buffer_size":256,"drop_policy":"drop_newest"},"buffer_size":256,"drop_policy":"drop_newest"})");
}

std::vector<core::AgentEvent> events_of_kind(const context::AgentContext& context, std::string_view kind) {
  std::vector<core::AgentEvent> found;
  for (const auto& event : context.events.events) {
    if (event->kind == kind) found.push_back(*event);
  }
  return found;
}

TEST(LiveStream, InterruptedRunAnswersDanglingCallsAndSaysItWasCancelled) {
  // A conversation that left a tool call unanswered.
  auto gate = std::make_shared<GateObserver>("run_start");
  auto agent = one_answer_agent().with_stream_observer(gate);
  auto context = live_context(agent);
  context.message_history.push_back(calling({call_of("c1", "lookup")}));
  auto handle = start_on_context(std::move(agent), std::move(context));
  ASSERT_TRUE(eventually([&] { return gate->reached.is_set(); }));
  (void)handle.control.interrupt("user left");
  gate->open.set();

  auto joined = join_task(handle);
  ASSERT_TRUE(joined.has_value() && !joined->has_value());
  EXPECT_EQ(joined->error().text(), "user left");
  const auto shared = shared_context(handle);
  auto repaired = events_of_kind(shared, kToolCallsRepairedEvent);
  ASSERT_EQ(repaired.size(), 1u);
  EXPECT_EQ(repaired[0].payload.dump(), R"({"repaired_tool_calls":1,"run_id":"run_1"})");
  auto cancelled = events_of_kind(shared, kRunCancelledEvent);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].payload.dump(), R"({"reason":"agent run cancelled","run_id":"run_1"})");
  EXPECT_FALSE(shared.runtime.run_active);
}

TEST(LiveStream, EscapingExceptionShowsAsJoinFailure) {
  auto handle = start_scripted(one_answer_agent().with_stream_observer(std::make_shared<ThrowingObserver>()));
  auto joined = join_task(handle);
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().display(), "task failed: broken invariant");
  const auto snapshot = handle.status().snapshot();
  ASSERT_TRUE(snapshot.current_error.has_value());
  EXPECT_EQ(base::to_json_text(*snapshot.current_error), R"({"kind":"join","message":"task failed: broken invariant"})");
}

TEST(LiveStream, ErrorTexts) {
  struct Case {
    AgentStreamError error;
    std::string display;
    std::string public_message;
  };
  const Case cases[] = {
      {AgentStreamError::runtime_unavailable("no threads"),
       "no asynchronous runtime is available for the live agent stream: no threads", "live stream runtime is unavailable"},
      {AgentStreamError::interrupted("user left"), "agent stream interrupted: user left", "agent run cancelled"},
      {AgentStreamError::task_failed("task was cancelled"), "agent stream task failed: task was cancelled",
       "live stream worker failed"},
      {AgentStreamError::agent(runtime::AgentError::cancelled("stop")), "agent run cancelled: stop",
       "agent run cancelled"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.public_message(), c.public_message);
  }
}

}  // namespace
}  // namespace quorvantis::agent
