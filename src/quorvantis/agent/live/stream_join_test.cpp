#include "quorvantis/agent/live/stream.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/context/state_export.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;
using namespace std::chrono_literals;
using JoinResult = std::expected<AgentLiveStreamResult, AgentStreamError>;

// Owned by the run's agent alone: it expires once the run task's frame is gone.
class JoinSentinel final : public runtime::AgentCapability {
 public:
  runtime::CapabilitySpec spec() const override { return runtime::CapabilitySpec("join_sentinel"); }
};

enum class Before { nothing, interrupt, interrupt_with_reason, abort_task };
enum class During { open_gate, advance_grace };

struct JoinCase {
  const char* name;
  bool throws;
  Before before;
  During during;
  bool ok;
  AgentStreamError::Kind kind;
  std::string text;
};

TEST(LiveStreamJoin, OutcomesAndGracePeriod) {
  const JoinCase cases[] = {
      {"result", false, Before::nothing, During::open_gate, true, {}, ""},
      {"stops within the grace", false, Before::interrupt_with_reason, During::open_gate, false,
       AgentStreamError::Kind::interrupted, "user left"},
      {"ignores the cancellation", false, Before::interrupt_with_reason, During::advance_grace, false,
       AgentStreamError::Kind::interrupted, "user left"},
      {"ignores it, no reason", false, Before::interrupt, During::advance_grace, false,
       AgentStreamError::Kind::interrupted, "agent stream interruption requested"},
      {"throws", true, Before::nothing, During::open_gate, false, AgentStreamError::Kind::task_failed,
       "task failed: broken invariant"},
      {"cancelled from outside", false, Before::abort_task, During::open_gate, false,
       AgentStreamError::Kind::interrupted, "agent stream task was cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto timers = std::make_shared<async::ManualTimerSource>();
    auto gate = std::make_shared<GateObserver>("run_start");
    auto sentinel = std::make_shared<JoinSentinel>();
    std::weak_ptr<JoinSentinel> sentinel_alive = sentinel;
    auto agent = scripted_agent({ScriptedAttempt::text("done")}).with_stream_observer(gate).with_capability(
        std::move(sentinel));
    if (c.throws) agent = std::move(agent).with_stream_observer(std::make_shared<ThrowingObserver>());
    auto context = live_context(agent);
    auto handle = *try_spawn_live_run_with_options(std::move(agent), std::move(context),
                                                   runtime::AgentInput::text("hello"), kDefaultStreamBufferSize,
                                                   AgentStreamDropPolicy::drop_newest, timers);
    const auto state = handle.state();
    if (!c.throws) {
      ASSERT_TRUE(eventually([&] { return gate->reached.is_set(); }));
    }
    if (c.before == Before::interrupt) (void)handle.control.interrupt();
    if (c.before == Before::interrupt_with_reason) (void)handle.control.interrupt("user left");
    if (c.before == Before::abort_task) handle.task.abort();

    auto joiner = async::spawn([held = std::move(handle)]() mutable -> asio::awaitable<JoinResult> {
      co_return co_await std::move(held).join();
    });
    const bool grace_runs = c.before == Before::interrupt || c.before == Before::interrupt_with_reason;
    if (grace_runs) {
      ASSERT_TRUE(eventually([&] { return timers->live_timers() == 1; }));
    }
    if (c.during == During::open_gate) {
      gate->open.set();
    } else {
      timers->advance(kStreamCancelGrace - 1ms);
      std::this_thread::sleep_for(10ms);
      EXPECT_FALSE(joiner.is_finished());
      timers->advance(1ms);
    }
    auto joined = async::block_on(joiner.join());
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(state->finished.load());
    EXPECT_EQ(timers->live_timers(), 0u);
    if (c.ok) {
      ASSERT_TRUE(joined->has_value()) << joined->error().display();
      EXPECT_EQ((*joined)->stream_result.result.output, "done");
      continue;
    }
    ASSERT_FALSE(joined->has_value());
    EXPECT_EQ(joined->error().kind(), c.kind);
    EXPECT_EQ(joined->error().text(), c.text);
    // The aborted run has unwound before the join answered.
    if (c.during == During::advance_grace) {
      EXPECT_TRUE(sentinel_alive.expired());
    }
  }
}

TEST(LiveStreamJoin, FailedRunCompletesWithEveryRecordAndItsOwnSettings) {
  // An empty script: the model's first request fails after the run has emitted its first records.
  AgentSession session(scripted_agent({}));
  session.context().metadata.insert_or_assign("mode", "own");
  auto handle = session.stream_with_run_and_stream_options(
      "hello", AgentRunOptions{}.with_context_metadata({{"mode", "override"}, {"extra", 1}}),
      AgentStreamOptions{1, AgentStreamDropPolicy::drop_newest});
  ASSERT_TRUE(handle.temporary_run_context.has_value());
  const auto state = handle.state();

  auto completion = async::block_on(std::move(handle).complete());

  ASSERT_TRUE(completion.error.has_value());
  EXPECT_FALSE(completion.live_result.has_value());
  EXPECT_EQ(completion.error->kind(), AgentStreamError::Kind::agent);
  // The queue held one record and dropped the rest; the completion has them all.
  EXPECT_GE(state->dropped_events.load(), 1u);
  EXPECT_EQ(completion.records.size(), state->dropped_events.load() + 1);
  EXPECT_EQ(completion.records, state->emitted_records());
  EXPECT_EQ(completion.final_state.metadata.at("mode"), "own");
  EXPECT_FALSE(completion.final_state.metadata.contains("extra"));
}

// The live result holds the final context and the records already: the completion repeats neither.
TEST(LiveStreamJoin, SucceededRunCompletesWithItsLiveResultAlone) {
  AgentSession session(scripted_agent({ScriptedAttempt::text("done")}));
  session.context().metadata.insert_or_assign("mode", "own");
  auto completion =
      async::block_on(spawn_live_run(session.agent(), session.context(), runtime::AgentInput::text("hello")).complete());

  ASSERT_TRUE(completion.live_result.has_value());
  EXPECT_FALSE(completion.error.has_value());
  const auto& live = *completion.live_result;
  EXPECT_EQ(live.stream_result.result.output, "done");
  EXPECT_EQ(live.context.metadata.at("mode"), "own");
  ASSERT_FALSE(live.stream_result.records.empty());
  EXPECT_TRUE(completion.records.empty());
  EXPECT_TRUE(completion.final_state.metadata.empty());
  EXPECT_TRUE(completion.final_state.message_history.empty());
}

}  // namespace
}  // namespace quorvantis::agent
