#include "quorvantis/agent/subagent/supervisor/supervisor_results.hpp"

#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quorvantis/base/saturating.hpp"

namespace quorvantis::agent::subagent::supervisor {
namespace {

using Status = BackgroundSubagentExecutionStatus;
using Delivery = BackgroundSubagentDeliveryStatus;
using Retention = BackgroundSubagentRetentionStatus;

const base::Timestamp kResultsEpoch{std::chrono::seconds(1767225600)};

core::SubagentAttemptId kept_attempt(int n) { return core::SubagentAttemptId(fmt::format("attempt_{:04}", n)); }

struct ResultsFixture {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kResultsEpoch);
  std::shared_ptr<BackgroundSubagentSupervisor> supervisor;

  explicit ResultsFixture(std::shared_ptr<const CompletionCallback> callback = nullptr) {
    BackgroundSubagentSupervisorOptions options;
    options.clock = clock;
    options.completion_callback = std::move(callback);
    supervisor = BackgroundSubagentSupervisor::with_options({}, std::move(options));
  }

  void accept(int n, std::string agent_id) {
    BackgroundSubagentAcceptRequest request{kept_attempt(n), std::move(agent_id), "researcher", "do it",
                                            "task_1", "session_1", core::RunId("run_parent"), false};
    ASSERT_TRUE(supervisor->accept(std::move(request)).has_value());
  }
  void accept(int n) { accept(n, fmt::format("agent_{}", n)); }

  // A kept result of agent "agent_<n>", completed `n` seconds after the epoch.
  void seed(int n, Delivery delivery, std::optional<int> completed_second = std::nullopt) {
    supervisor->with_state([&](BackgroundSubagentState& state) {
      BackgroundSubagentTaskResult result;
      result.attempt_id = kept_attempt(n);
      result.agent_id = fmt::format("agent_{}", n);
      result.completed_at = kResultsEpoch + std::chrono::seconds(completed_second.value_or(n));
      result.delivery_status = delivery;
      state.results.insert_or_assign(result.attempt_id, result);
      state.conversations.insert_or_assign(result.agent_id, "researcher");
    });
  }

  std::set<int> kept_numbers() {
    return supervisor->with_state([](BackgroundSubagentState& state) {
      std::set<int> numbers;
      for (const auto& [id, kept] : state.results) numbers.insert(std::stoi(id.str().substr(8)));
      return numbers;
    });
  }
};

TEST(BackgroundResults, RecordingKeepsTheCutTextsAndTheFullDigest) {
  const std::string ascii(70000, 'r');
  const std::string accented = std::string(65532, 'a') + "\xc3\xa9" + std::string(10, 'b');
  struct Case {
    const char* name;
    Status status;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::vector<std::optional<std::string>> cancellation_reasons;
    std::optional<std::string> kept_result;
    std::optional<std::string> kept_error;
    std::uint64_t size_bytes;
    std::optional<std::string> category;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"ascii over the limit", Status::completed, ascii, std::nullopt, {}, std::string(65533, 'r') + "...",
       std::nullopt, 70000, std::nullopt, std::nullopt},
      {"cut inside a character", Status::completed, accented, std::nullopt, {}, std::string(65532, 'a') + "...",
       std::nullopt, 65544, std::nullopt, std::nullopt},
      {"text at the limit", Status::completed, std::string(65536, 't'), std::nullopt, {}, std::string(65536, 't'),
       std::nullopt, 65536, std::nullopt, std::nullopt},
      {"empty result", Status::completed, "", std::nullopt, {}, "", std::nullopt, 0, std::nullopt, std::nullopt},
      {"failure", Status::failed, std::nullopt, "boom", {}, std::nullopt, "boom", 4, "execution_error", std::nullopt},
      {"cancelled", Status::cancelled, "partial", std::nullopt, {"  ", std::nullopt, "first reason", "second"},
       "partial", std::nullopt, 7, "cancelled", "first reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultsFixture fixture;
    fixture.accept(1);
    for (std::size_t i = 0; i < c.cancellation_reasons.size(); ++i) {
      ASSERT_TRUE(fixture.supervisor
                      ->request_cancellation_with_reason(kept_attempt(1), fmt::format("c{}", i), c.cancellation_reasons[i])
                      .has_value());
    }
    fixture.clock->advance(std::chrono::seconds(5));
    const auto kept = fixture.supervisor->record_terminal(kept_attempt(1), c.status, c.result, c.error);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->result, c.kept_result);
    EXPECT_EQ(kept->error, c.kept_error);
    EXPECT_EQ(kept->size_bytes, c.size_bytes);
    EXPECT_EQ(kept->digest, c.size_bytes == 0
                                ? std::nullopt
                                : std::optional(session::background_subagent_result_digest(c.result, c.error)));
    EXPECT_EQ(kept->failure_category, c.category);
    EXPECT_EQ(kept->cancellation_reason, c.reason);
    EXPECT_EQ(kept->status, c.status);
    EXPECT_EQ(kept->completed_at, kResultsEpoch + std::chrono::seconds(5));
    EXPECT_EQ(kept->expires_at, kResultsEpoch + std::chrono::seconds(5 + 86400));
    EXPECT_EQ(kept->delivery_status, Delivery::undelivered);
    EXPECT_EQ(kept->retention_status, Retention::inline_text);
    EXPECT_EQ(fixture.supervisor->task_result(kept_attempt(1)), kept);
  }
}

TEST(BackgroundResults, RecordingEndsTheAttemptButKeepsItsConversation) {
  ResultsFixture fixture;
  fixture.accept(1);
  fixture.supervisor->set_child_run_id(kept_attempt(1), core::RunId("run_child"));
  const auto kept = fixture.supervisor->record_terminal(kept_attempt(1), Status::completed, "done", std::nullopt);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->attempt_id, kept_attempt(1));
  EXPECT_EQ(kept->agent_id, "agent_1");
  EXPECT_EQ(kept->subagent_name, "researcher");
  EXPECT_EQ(kept->linked_task_id, "task_1");
  EXPECT_EQ(kept->parent_session_id, "session_1");
  EXPECT_EQ(kept->parent_run_id, core::RunId("run_parent"));
  EXPECT_EQ(kept->child_run_id, core::RunId("run_child"));
  EXPECT_TRUE(fixture.supervisor->active_tasks().empty());
  EXPECT_TRUE(fixture.supervisor->knows_conversation("agent_1", "researcher"));
  // The conversation is free for its next attempt.
  fixture.accept(2, "agent_1");
}

TEST(BackgroundResults, TheFirstOutcomeWins) {
  ResultsFixture fixture;
  fixture.accept(1);
  fixture.accept(2);
  const auto changed = [&](auto&& record) {
    const auto registration = fixture.supervisor->changed().register_waiter();
    auto outcome = record();
    EXPECT_TRUE(registration.is_raised());
    return outcome;
  };
  const auto first = changed([&] {
    return fixture.supervisor->record_terminal(kept_attempt(1), Status::completed, "first", std::nullopt);
  });
  fixture.clock->advance(std::chrono::seconds(1));
  const auto second = changed([&] {
    return fixture.supervisor->record_terminal(kept_attempt(1), Status::failed, std::nullopt, "second");
  });
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->result, "first");
  EXPECT_EQ(second, first);
  EXPECT_EQ(fixture.supervisor->task_result(kept_attempt(1)), first);
  EXPECT_EQ(changed([&] { return fixture.supervisor->record_prepared_terminal(kept_attempt(1), {}); }), first);
  EXPECT_EQ(changed([&] {
              return fixture.supervisor->record_terminal(kept_attempt(9), Status::completed, "x", std::nullopt);
            }),
            std::nullopt);

  auto prepared = BackgroundSubagentTaskResult::terminal(fixture.supervisor->active_tasks().front(), Status::failed,
                                                         std::nullopt, "refused", 65536, std::chrono::seconds(60),
                                                         fixture.clock->now());
  prepared.cancellation_reason = "given by the preparer";
  EXPECT_EQ(fixture.supervisor->record_prepared_terminal(kept_attempt(2), prepared), prepared);
  EXPECT_EQ(fixture.supervisor->task_result(kept_attempt(2)), prepared);
  EXPECT_TRUE(fixture.supervisor->active_tasks().empty());
  EXPECT_TRUE(fixture.supervisor->knows_conversation("agent_2", "researcher"));
}

TEST(BackgroundResults, RetentionFromCompletion) {
  const auto longest_seconds = std::chrono::seconds(9'223'372'036'854'775);
  struct Case {
    const char* name;
    WideDuration retention;
    base::Timestamp expires_at;
  };
  const Case cases[] = {
      {"a day", std::chrono::seconds(86400), kResultsEpoch + std::chrono::seconds(86400)},
      {"a fraction", std::chrono::milliseconds(1500), kResultsEpoch + std::chrono::milliseconds(1500)},
      {"nothing", std::chrono::nanoseconds(0), kResultsEpoch},
      {"the longest, beyond representable times", {longest_seconds, std::chrono::nanoseconds(807'000'000)},
       base::Timestamp::max()},
      {"a nanosecond beyond the longest", {longest_seconds, std::chrono::nanoseconds(807'000'001)},
       kResultsEpoch + std::chrono::seconds(86400)},
      {"a second beyond the longest", {longest_seconds + std::chrono::seconds(1), std::chrono::nanoseconds(0)},
       kResultsEpoch + std::chrono::seconds(86400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = BackgroundSubagentTaskResult::terminal({}, Status::completed, "done", std::nullopt, 65536,
                                                               c.retention, kResultsEpoch);
    EXPECT_EQ(result.completed_at, kResultsEpoch);
    EXPECT_EQ(result.expires_at, c.expires_at);
  }
}

TEST(BackgroundResults, EvictionOfDeliveredResults) {
  struct Case {
    const char* name;
    std::function<void(ResultsFixture&)> arrange;
    std::set<int> evicted;
  };
  // A vector, not an initializer list: the returned arrangement outlives the braced list it was given.
  const auto deliver = [](std::vector<int> numbers, int second = 0) {
    return [numbers, second](ResultsFixture& fixture) {
      for (int n : numbers) fixture.seed(n, Delivery::delivered, second);
    };
  };
  const Case cases[] = {
      {"only the oldest delivered", deliver({0}), {0}},
      {"all undelivered", [](ResultsFixture&) {}, {}},
      {"delivered but claimed is not", [](ResultsFixture& f) { f.seed(0, Delivery::claimed); }, {}},
      {"delivered with a pending delta",
       [&](ResultsFixture& f) {
         deliver({0})(f);
         f.supervisor->with_state([](BackgroundSubagentState& state) {
           state.pending_context_deltas.emplace(kept_attempt(0), BackgroundSubagentContextDelta{});
         });
       },
       {}},
      {"delivered with a queued message",
       [&](ResultsFixture& f) {
         deliver({0})(f);
         f.supervisor->enqueue_message(kept_attempt(0), context::BusMessage::text("result", "agent_0"));
       },
       {}},
      {"equal completion, smaller attempt id first", deliver({70, 50}, 3), {50}},
      {"the earliest completion first", [&](ResultsFixture& f) { deliver({70}, 2)(f); deliver({50}, 9)(f); }, {70}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultsFixture fixture;
    // Accepted first: 128 undelivered results would refuse it.
    fixture.accept(500);
    for (int n = 0; n < 128; ++n) fixture.seed(n, Delivery::undelivered, 100 + n);
    c.arrange(fixture);
    // The 129th result is recorded and trims the kept ones.
    fixture.clock->advance(std::chrono::hours(1));
    ASSERT_TRUE(fixture.supervisor->record_terminal(kept_attempt(500), Status::completed, "x", std::nullopt));
    std::set<int> evicted;
    for (int n = 0; n < 128; ++n) {
      if (!fixture.kept_numbers().contains(n)) evicted.insert(n);
    }
    EXPECT_EQ(evicted, c.evicted);
    EXPECT_TRUE(fixture.kept_numbers().contains(500));
  }
}

TEST(BackgroundResults, EvictionUnbindsAConversationWithItsLastTrace) {
  ResultsFixture fixture;
  fixture.seed(1, Delivery::delivered);
  fixture.seed(2, Delivery::delivered);
  fixture.seed(3, Delivery::delivered);
  fixture.seed(4, Delivery::undelivered);
  // Agent 2 has an active attempt, agent 3 another kept result.
  fixture.accept(20, "agent_2");
  fixture.supervisor->with_state([](BackgroundSubagentState& state) {
    auto other = state.results.at(kept_attempt(4));
    other.attempt_id = kept_attempt(30);
    other.agent_id = "agent_3";
    state.results.insert_or_assign(other.attempt_id, other);
    trim_results(state, 2);
  });
  EXPECT_EQ(fixture.kept_numbers(), (std::set<int>{4, 30}));
  EXPECT_FALSE(fixture.supervisor->knows_conversation("agent_1", "researcher"));
  EXPECT_TRUE(fixture.supervisor->knows_conversation("agent_2", "researcher"));
  EXPECT_TRUE(fixture.supervisor->knows_conversation("agent_3", "researcher"));
  EXPECT_TRUE(fixture.supervisor->knows_conversation("agent_4", "researcher"));
}

TEST(BackgroundResults, ProjectedRetainedArtifactBytes) {
  ResultsFixture fixture;
  const auto now = kResultsEpoch + std::chrono::hours(1);
  const auto later = now + std::chrono::seconds(1);
  fixture.accept(10);
  fixture.accept(11);
  fixture.accept(12);
  const auto keep = [](BackgroundSubagentState& state, int n, Retention retention, std::uint64_t bytes,
                       base::Timestamp expires_at) {
    BackgroundSubagentTaskResult result;
    result.attempt_id = kept_attempt(n);
    result.retention_status = retention;
    result.size_bytes = bytes;
    result.expires_at = expires_at;
    state.results.insert_or_assign(result.attempt_id, result);
  };
  const auto pend = [](BackgroundSubagentState& state, int n, std::uint64_t bytes, base::Timestamp expires_at) {
    session::BackgroundSubagentArtifact artifact;
    artifact.size_bytes = bytes;
    artifact.expires_at = expires_at;
    state.active.at(kept_attempt(n)).pending_terminal = PendingTerminalEvidence{{}, artifact};
  };
  fixture.supervisor->with_state([&](BackgroundSubagentState& state) {
    keep(state, 1, Retention::artifact, 100, later);
    keep(state, 2, Retention::artifact, 1000, now);
    keep(state, 3, Retention::inline_text, 50, later);
    keep(state, 4, Retention::expired, 60, later);
    pend(state, 10, 7, later);
    pend(state, 11, 3000, now);
    state.active.at(kept_attempt(12)).pending_terminal = PendingTerminalEvidence{};
    EXPECT_EQ(projected_retained_artifact_bytes(state, now), 107u);
    keep(state, 5, Retention::artifact, base::kU64Max, later);
    EXPECT_EQ(projected_retained_artifact_bytes(state, now), base::kU64Max);
  });
}

TEST(BackgroundResults, ResultMessagesQueueOncePerAttemptAndId) {
  ResultsFixture fixture;
  const auto message = [](std::string id, std::string content) {
    auto made = context::BusMessage::text(std::move(content), "agent");
    made.id = std::move(id);
    return made;
  };
  const auto registration = fixture.supervisor->changed().register_waiter();
  fixture.supervisor->enqueue_message(kept_attempt(1), message("m1", "first"));
  fixture.supervisor->enqueue_message(kept_attempt(1), message("m2", "same attempt"));
  fixture.supervisor->enqueue_message(kept_attempt(2), message("m1", "same id"));
  fixture.supervisor->enqueue_message(kept_attempt(3), message("m3", "third"));
  EXPECT_TRUE(registration.is_raised());
  const auto queued = fixture.supervisor->with_state([](BackgroundSubagentState& state) {
    std::vector<std::string> shown;
    for (const auto& pending : state.pending_messages) shown.push_back(pending.attempt_id.str() + " " + pending.message.content.get<std::string>());
    return shown;
  });
  EXPECT_EQ(queued, (std::vector<std::string>{"attempt_0001 first", "attempt_0003 third"}));
}

TEST(BackgroundResults, CompletionCallbackForUndeliveredResultsOnly) {
  std::vector<std::string> called;
  std::weak_ptr<BackgroundSubagentSupervisor> weak;
  auto callback = std::make_shared<const CompletionCallback>([&](const BackgroundSubagentTaskResult& result) {
    // Called outside the state lock: the supervisor can be asked again from here.
    called.push_back(result.attempt_id.str() + " " + std::to_string(weak.lock()->task_results().size()));
  });
  ResultsFixture fixture(callback);
  weak = fixture.supervisor;
  fixture.accept(1);
  ASSERT_TRUE(fixture.supervisor->record_terminal(kept_attempt(1), Status::completed, "done", std::nullopt));
  fixture.seed(2, Delivery::delivered);
  fixture.seed(3, Delivery::claimed);
  for (int n : {1, 2, 3, 4}) fixture.supervisor->notify_completion(kept_attempt(n));
  EXPECT_EQ(called, std::vector<std::string>{"attempt_0001 3"});

  ResultsFixture without_callback;
  without_callback.accept(1);
  ASSERT_TRUE(without_callback.supervisor->record_terminal(kept_attempt(1), Status::completed, "done", std::nullopt));
  without_callback.supervisor->notify_completion(kept_attempt(1));
}

}  // namespace
}  // namespace quorvantis::agent::subagent::supervisor
