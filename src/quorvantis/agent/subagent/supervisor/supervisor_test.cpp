#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/task.hpp"

namespace quorvantis::agent::subagent::supervisor {
namespace {

namespace asio = boost::asio;
using Kind = BackgroundSubagentError::Kind;
using Status = BackgroundSubagentExecutionStatus;

core::SubagentAttemptId attempt(int n) { return core::SubagentAttemptId(fmt::format("attempt_{:04}", n)); }

BackgroundSubagentAcceptRequest request(int n, std::string prompt = "do it", bool resume = false) {
  return BackgroundSubagentAcceptRequest{attempt(n), fmt::format("agent_{}", n), "researcher", std::move(prompt),
                                         std::nullopt, std::nullopt, std::nullopt, resume};
}

std::shared_ptr<BackgroundSubagentSupervisor> fixed_clock_supervisor() {
  BackgroundSubagentSupervisorOptions options;
  options.clock = std::make_shared<base::ManualClock>(base::Timestamp{std::chrono::seconds(1767225600)});
  return BackgroundSubagentSupervisor::with_options({}, std::move(options));
}

// Moves an attempt out of `active` into `results` as its terminal recording would, and hands back
// what it held.
ActiveAttempt end_attempt(BackgroundSubagentState& state, const core::SubagentAttemptId& id, Status status) {
  auto node = state.active.extract(id);
  state.active_conversations.erase(node.mapped().info.agent_id);
  BackgroundSubagentTaskResult result;
  result.attempt_id = id;
  result.agent_id = node.mapped().info.agent_id;
  result.status = status;
  state.results.insert_or_assign(id, result);
  return std::move(node.mapped());
}

void seed_results(BackgroundSubagentSupervisor& supervisor, int from, int count,
                  BackgroundSubagentDeliveryStatus delivery) {
  supervisor.with_state([&](BackgroundSubagentState& state) {
    for (int n = from; n < from + count; ++n) {
      BackgroundSubagentTaskResult result;
      result.attempt_id = attempt(n);
      result.delivery_status = delivery;
      state.results.insert_or_assign(attempt(n), result);
    }
  });
}

// A receipt's JSON, or the error's display.
std::string outcome_text(const auto& outcome) {
  return outcome ? outcome->to_json().dump() : outcome.error().display();
}

std::size_t active_count(BackgroundSubagentSupervisor& supervisor) {
  return supervisor.with_state([](BackgroundSubagentState& state) { return state.active.size(); });
}

TEST(BackgroundSupervisor, AcceptanceUnderTheDefaultLimits) {
  const std::string accented = std::string(236, 'a') + "\xc3\xa9" + std::string(10, 'b');
  struct Case {
    const char* name;
    std::string prompt;
    std::string shown;
  };
  const Case cases[] = {
      {"prompt at the limit", std::string(65536, 'p'), std::string(237, 'p') + "..."},
      {"prompt over the limit", std::string(65537, 'p'), "background subagent prompt exceeds configured bounds"},
      {"240 bytes", std::string(240, 'x'), std::string(240, 'x')},
      {"241 bytes", std::string(241, 'x'), std::string(237, 'x') + "..."},
      {"cut inside a character", accented, std::string(236, 'a') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto supervisor = BackgroundSubagentSupervisor::with_limits({});
    auto accepted = supervisor->accept(request(1, c.prompt));
    EXPECT_EQ(accepted ? accepted->prompt_preview : accepted.error().display(), c.shown);
    EXPECT_EQ(active_count(*supervisor), accepted ? 1u : 0u);
    EXPECT_EQ(supervisor->knows_conversation("agent_1", "researcher"), accepted.has_value());
  }
}

TEST(BackgroundSupervisor, AdmissionQuotasAndConversations) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  for (int n = 0; n < 8; ++n) ASSERT_TRUE(supervisor->accept(request(n)).has_value());
  EXPECT_EQ(supervisor->accept(request(8)).error().kind(), Kind::quota_exceeded);

  auto kept = BackgroundSubagentSupervisor::with_limits({});
  seed_results(*kept, 100, 127, BackgroundSubagentDeliveryStatus::undelivered);
  seed_results(*kept, 300, 5, BackgroundSubagentDeliveryStatus::delivered);
  ASSERT_TRUE(kept->accept(request(1)).has_value());
  kept->rollback_acceptance(kept->active_tasks().front());
  seed_results(*kept, 227, 1, BackgroundSubagentDeliveryStatus::claimed);
  EXPECT_EQ(kept->accept(request(1)).error().kind(), Kind::quota_exceeded);
  EXPECT_EQ(active_count(*kept), 0u);

  auto busy = BackgroundSubagentSupervisor::with_limits({});
  ASSERT_TRUE(busy->accept(request(1)).has_value());
  auto same_agent = request(2);
  same_agent.agent_id = "agent_1";
  same_agent.subagent_name = "writer";
  EXPECT_EQ(busy->accept(same_agent).error().display(), "subagent conversation already has an active attempt");
  busy->with_state([](BackgroundSubagentState& state) { end_attempt(state, attempt(1), Status::completed); });
  EXPECT_TRUE(busy->accept(same_agent).has_value());
}

TEST(BackgroundSupervisor, RollbackUnbindsOnlyAFreshConversation) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  const auto fresh = supervisor->accept(request(1)).value();
  const auto resumed = supervisor->accept(request(2, "again", true)).value();
  const auto registration = supervisor->changed().register_waiter();
  supervisor->rollback_acceptance(fresh);
  supervisor->rollback_acceptance(resumed);
  EXPECT_TRUE(registration.is_raised());
  EXPECT_FALSE(supervisor->knows_conversation("agent_1", "researcher"));
  EXPECT_TRUE(supervisor->knows_conversation("agent_2", "researcher"));
  EXPECT_FALSE(supervisor->knows_conversation("agent_2", "writer"));
  EXPECT_FALSE(supervisor->knows_conversation("agent_9", "researcher"));
  EXPECT_TRUE(supervisor->active_tasks().empty());
}

using SteerOutcome = std::expected<BackgroundSubagentSteeringReceipt, BackgroundSubagentError>;

SteerOutcome steer(BackgroundSubagentSupervisor& supervisor, std::string text, std::string id, int n = 1) {
  return async::block_on(supervisor.steer(attempt(n), std::move(text), std::move(id)));
}

std::shared_ptr<SteeringQueue> steering_queue(BackgroundSubagentSupervisor& supervisor, int n = 1) {
  return supervisor.with_state([n](BackgroundSubagentState& state) { return state.active.at(attempt(n)).steering_queue; });
}

asio::awaitable<std::vector<std::string>> take_queued(std::shared_ptr<SteeringQueue> queue) {
  auto held = co_await queue->lock();
  std::vector<std::string> taken;
  for (const auto& message : *held) taken.push_back(message.id);
  held->clear();
  co_return taken;
}

TEST(BackgroundSupervisor, SteeringIdsAndQueueBounds) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  ASSERT_TRUE(supervisor->accept(request(1)).has_value());
  const std::string queued = R"({"agent_id":"agent_1","attempt_id":"attempt_0001","status":"queued","steering_id":"s0"})";
  EXPECT_EQ(outcome_text(steer(*supervisor, "look left", "s0")), queued);
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(steer(*supervisor, "more", fmt::format("s{}", i)).has_value());
  // The queue is full now; a repetition still answers without queueing.
  EXPECT_EQ(outcome_text(steer(*supervisor, "look left", "s0")), queued);
  EXPECT_EQ(outcome_text(steer(*supervisor, "look right", "s0")),
            "background subagent operation id was reused with different input");
  EXPECT_EQ(outcome_text(steer(*supervisor, "one more", "s32")), "background subagent steering queue is full");
  const auto taken = async::block_on(take_queued(steering_queue(*supervisor)));
  ASSERT_EQ(taken.size(), 32u);
  EXPECT_EQ(taken.front(), "s0");
  EXPECT_TRUE(steer(*supervisor, "one more", "s32").has_value());

  const auto queue = steering_queue(*supervisor);
  auto message = async::block_on(take_queued(queue));
  EXPECT_EQ(message, std::vector<std::string>{"s32"});

  EXPECT_EQ(outcome_text(steer(*supervisor, std::string(16385, 'x'), std::string(257, 'i'))),
            "background subagent steering payload exceeds configured bounds");
  EXPECT_EQ(outcome_text(steer(*supervisor, "x", std::string(257, 'i'))),
            "background subagent operation id exceeds configured bounds");
}

TEST(BackgroundSupervisor, SteeringMessageShape) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  ASSERT_TRUE(supervisor->accept(request(1)).has_value());
  ASSERT_TRUE(steer(*supervisor, "look left", "s0").has_value());
  auto read = [](std::shared_ptr<SteeringQueue> queue) -> asio::awaitable<context::BusMessage> {
    auto held = co_await queue->lock();
    co_return held->front();
  };
  const auto message = async::block_on(read(steering_queue(*supervisor)));
  EXPECT_EQ(message.id, "s0");
  EXPECT_EQ(message.content, "look left");
  EXPECT_EQ(message.source, "main");
  EXPECT_EQ(message.target, "agent_1");
  EXPECT_EQ(base::Json(message.metadata).dump(), R"({"quorvantis.topic":"steering"})");
}

TEST(BackgroundSupervisor, SteeringHistoryAndFinishedAttempts) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  ASSERT_TRUE(supervisor->accept(request(1)).has_value());
  supervisor->with_state([](BackgroundSubagentState& state) {
    auto& ids = state.active.at(attempt(1)).steering_ids;
    for (int i = 0; i < 256; ++i) ids.emplace(fmt::format("old{}", i), "text");
  });
  EXPECT_EQ(outcome_text(steer(*supervisor, "text", "new")), "background subagent operation history is full");
  EXPECT_TRUE(steer(*supervisor, "text", "old7").has_value());

  supervisor->with_state([](BackgroundSubagentState& state) { end_attempt(state, attempt(1), Status::completed); });
  EXPECT_EQ(outcome_text(steer(*supervisor, "text", "old7")), "background subagent attempt not found");
  EXPECT_FALSE(supervisor->child_control(attempt(1)).has_value());
}

TEST(BackgroundSupervisor, ChildRunAndWaitsOfActiveAttempts) {
  auto clock = std::make_shared<base::ManualClock>(base::Timestamp{std::chrono::seconds(1767225600)});
  BackgroundSubagentSupervisorOptions options;
  options.clock = clock;
  auto supervisor = BackgroundSubagentSupervisor::with_options({}, std::move(options));
  ASSERT_TRUE(supervisor->accept(request(1)).has_value());
  clock->advance(std::chrono::milliseconds(1500));
  supervisor->set_child_run_id(attempt(1), core::RunId("run_child"));
  EXPECT_EQ(supervisor->active_tasks().front().to_json().dump(),
            R"({"accepted_at":"2026-01-01T00:00:00Z","agent_id":"agent_1","attempt_id":"attempt_0001",)"
            R"("child_run_id":"run_child","is_resume":false,"linked_task_id":null,"status":"accepted",)"
            R"("subagent_name":"researcher","updated_at":"2026-01-01T00:00:01.500Z"})");
  auto control = supervisor->child_control(attempt(1));
  ASSERT_TRUE(control.has_value());
  EXPECT_EQ(control->steering_queue, steering_queue(*supervisor));
  supervisor->begin_wait(attempt(1));
  EXPECT_TRUE(supervisor->is_waiting(attempt(1)));
  supervisor->end_wait(attempt(1));
  EXPECT_FALSE(supervisor->is_waiting(attempt(1)));
  supervisor->set_child_run_id(attempt(7), core::RunId("run_other"));
  EXPECT_EQ(supervisor->active_tasks().size(), 1u);
}

TEST(BackgroundSupervisor, AttemptEndingWhileSteeringWaitsForItsQueue) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  ASSERT_TRUE(supervisor->accept(request(1)).has_value());
  const auto queue = steering_queue(*supervisor);
  std::optional<ActiveAttempt> ended;
  // One thread: the steer runs up to the held queue lock before the test goes on.
  auto steered = async::run_local([&]() -> asio::awaitable<SteerOutcome> {
    auto executor = co_await asio::this_coro::executor;
    std::optional<async::MutexGuard<std::deque<context::BusMessage>>> held(co_await queue->lock());
    auto steering = async::spawn(executor, supervisor->steer(attempt(1), "late", "s1"));
    co_await asio::post(executor, asio::use_awaitable);
    supervisor->with_state([&](BackgroundSubagentState& state) { ended = end_attempt(state, attempt(1), Status::failed); });
    held.reset();
    co_return (co_await steering.join()).value();
  }());
  EXPECT_EQ(outcome_text(steered), "background subagent attempt is terminal");
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->steering_ids.at("s1"), "late");
}

using CancelOutcome = std::expected<BackgroundSubagentCancellationReceipt, BackgroundSubagentError>;

TEST(BackgroundSupervisor, CancellationRequests) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  ASSERT_TRUE(supervisor->accept(request(1)).has_value());
  ASSERT_TRUE(supervisor->accept(request(2)).has_value());
  const auto token = supervisor->with_state([](BackgroundSubagentState& state) {
    return state.active.at(attempt(1)).cancellation;
  });
  struct Case {
    const char* name;
    int attempt;
    std::string id;
    std::optional<std::string> reason;
    std::string shown;
  };
  const std::string requested =
      R"({"agent_id":"agent_1","attempt_id":"attempt_0001","cancellation_id":"c1","status":"cancellation_requested"})";
  const Case cases[] = {
      {"blank reason", 1, "c1", "   ", requested},
      {"no reason, same id", 1, "c1", std::nullopt, requested},
      {"non-blank repeat", 1, "c1", "stop", "background subagent operation id was reused with different input"},
      {"reason at the limit", 2, "c2", std::string(1024, 'r'),
       R"({"agent_id":"agent_2","attempt_id":"attempt_0002","cancellation_id":"c2","status":"cancellation_requested"})"},
      {"reason over the limit", 2, "c3", std::string(1025, 'r'),
       "background subagent cancellation reason exceeds configured bounds"},
      {"id over the limit", 2, std::string(257, 'c'), std::nullopt,
       "background subagent operation id exceeds configured bounds"},
      {"unknown attempt", 9, "c1", std::nullopt, "background subagent attempt not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_text(supervisor->request_cancellation_with_reason(attempt(c.attempt), c.id, c.reason)), c.shown);
  }
  EXPECT_TRUE(token.is_cancelled());
  supervisor->with_state([](BackgroundSubagentState& state) {
    const auto& first = state.active.at(attempt(1));
    EXPECT_EQ(first.cancellation_ids.size(), 1u);
    EXPECT_EQ(first.cancellation_reason, std::nullopt);
    EXPECT_EQ(state.active.at(attempt(2)).cancellation_reason, std::string(1024, 'r'));
  });

  supervisor->with_state([](BackgroundSubagentState& state) { end_attempt(state, attempt(2), Status::failed); });
  EXPECT_EQ(outcome_text(supervisor->request_cancellation_with_reason(attempt(2), "c9", "late")),
            R"({"agent_id":"agent_2","attempt_id":"attempt_0002","cancellation_id":"c9","status":"failed"})");
}

TEST(BackgroundSupervisor, KnownTaskIdsMergeAndCap) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  // Kept results 0..199; active attempts 1000..1006 and 5, which is kept as well.
  seed_results(*supervisor, 0, 200, BackgroundSubagentDeliveryStatus::delivered);
  supervisor->with_state([](BackgroundSubagentState& state) {
    for (int n : {5, 1000, 1001, 1002, 1003, 1004, 1005, 1006}) {
      ActiveAttempt active;
      active.info.attempt_id = attempt(n);
      state.active.emplace(attempt(n), std::move(active));
    }
  });
  const auto ids = supervisor->known_task_ids();
  ASSERT_EQ(ids.size(), 136u);
  EXPECT_EQ(ids.front(), attempt(0));
  EXPECT_EQ(ids.back(), attempt(135));
  EXPECT_TRUE(std::ranges::is_sorted(ids));
  EXPECT_EQ(std::ranges::adjacent_find(ids), ids.end());
}

TEST(BackgroundSupervisor, TaskInfoJson) {
  auto supervisor = fixed_clock_supervisor();
  auto accepted = supervisor->accept(request(1));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->to_json().dump(),
            R"({"accepted_at":"2026-01-01T00:00:00Z","agent_id":"agent_1","attempt_id":"attempt_0001",)"
            R"("child_run_id":null,"is_resume":false,"linked_task_id":null,"status":"accepted",)"
            R"("subagent_name":"researcher","updated_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(supervisor->active_tasks(), std::vector<BackgroundSubagentTaskInfo>{*accepted});
  EXPECT_TRUE(supervisor->owner_id().starts_with("sdk-host-"));
  EXPECT_EQ(supervisor->owner_id().size(), 9u + 36u);
  EXPECT_EQ(supervisor->scope(), "local");
  EXPECT_EQ(supervisor->fencing_generation(), 1u);
}

TEST(BackgroundSupervisor, ErrorDisplays) {
  std::string shown;
  for (int kind = 0; kind <= static_cast<int>(Kind::durability); ++kind) {
    shown += BackgroundSubagentError(static_cast<Kind>(kind)).display() + "\n";
  }
  shown += BackgroundSubagentError::durability("disk full").display() + "\n";
  EXPECT_EQ(shown,
            "background subagent supervisor is shutting down\n"
            "background subagent quota exceeded\n"
            "subagent conversation already has an active attempt\n"
            "background subagent attempt not found\n"
            "background subagent attempt is terminal\n"
            "background subagent prompt exceeds configured bounds\n"
            "background subagent steering payload exceeds configured bounds\n"
            "background subagent cancellation reason exceeds configured bounds\n"
            "background subagent steering queue is full\n"
            "background subagent operation id exceeds configured bounds\n"
            "background subagent operation history is full\n"
            "background subagent operation id was reused with different input\n"
            "background subagent result delivery is already claimed\n"
            "background subagent result was already delivered\n"
            "background subagent durability operation failed: \n"
            "background subagent durability operation failed: disk full\n");
}

}  // namespace
}  // namespace quorvantis::agent::subagent::supervisor
