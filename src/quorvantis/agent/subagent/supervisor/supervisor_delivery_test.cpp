#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"

namespace quorvantis::agent::subagent::supervisor {
namespace {

using namespace std::chrono_literals;
using Status = BackgroundSubagentExecutionStatus;
using Delivery = BackgroundSubagentDeliveryStatus;

const base::Timestamp kDeliveryEpoch{std::chrono::seconds(1767225600)};

struct DeliveryFixture {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kDeliveryEpoch);
  std::shared_ptr<BackgroundSubagentSupervisor> supervisor;

  explicit DeliveryFixture(BackgroundSubagentLimits limits = {}) {
    BackgroundSubagentSupervisorOptions options;
    options.clock = clock;
    supervisor = BackgroundSubagentSupervisor::with_options(limits, std::move(options));
  }

  // A kept result of attempt "subattempt_<n>", queued for "main" as its run queues it.
  core::SubagentAttemptId finish(int n, Status status = Status::completed, std::optional<std::string> result = "found",
                                 std::optional<std::string> error = std::nullopt) {
    const core::SubagentAttemptId attempt("subattempt_" + std::to_string(n));
    EXPECT_TRUE(supervisor->accept({attempt, "agent_" + std::to_string(n), "researcher", "p", std::nullopt,
                                    std::nullopt, std::nullopt, false}));
    auto kept = supervisor->record_terminal(attempt, status, result, error);
    EXPECT_TRUE(kept.has_value());
    supervisor->queue_result_message(attempt, *kept);
    return attempt;
  }

  BackgroundSubagentDeliveryClaim claim(std::string id, std::chrono::seconds from_now = 60s,
                                        std::optional<core::RunId> run = core::RunId("run_parent")) const {
    return {std::move(id), std::move(run), clock->now() + from_now};
  }
};

TEST(BackgroundDelivery, ResultMessageText) {
  BackgroundSubagentTaskResult result;
  result.attempt_id = core::SubagentAttemptId("subattempt_x");
  result.agent_id = "researcher-bg-0a1b2c3d";
  result.subagent_name = "researcher";
  struct Case {
    const char* name;
    Status status;
    std::optional<std::string> result;
    std::optional<std::string> error;
    std::string text;
  };
  const Case cases[] = {
      {"a result verbatim", Status::completed, "  the answer\n", "ignored", "  the answer\n"},
      {"a failure with its error", Status::failed, std::nullopt, "tool exploded",
       "Background delegate 'researcher' (agent_id: researcher-bg-0a1b2c3d, attempt_id: subattempt_x) failed: "
       "tool exploded"},
      {"a cancellation with neither", Status::cancelled, std::nullopt, std::nullopt,
       "Background delegate 'researcher' (agent_id: researcher-bg-0a1b2c3d, attempt_id: subattempt_x) cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    result.status = c.status;
    result.result = c.result;
    result.error = c.error;
    const auto message = BackgroundSubagentSupervisor::terminal_result_message(result, "main");
    EXPECT_EQ(message.id, "background-subagent-result:subattempt_x");
    EXPECT_EQ(message.content, base::Json(c.text));
    EXPECT_EQ(message.source, "researcher-bg-0a1b2c3d");
    EXPECT_EQ(message.target, "main");
    EXPECT_FALSE(message.template_text.has_value());
    EXPECT_TRUE(message.metadata.empty());
  }
}

TEST(BackgroundDelivery, ClaimsAndAcknowledgements) {
  DeliveryFixture fixture;
  auto& supervisor = *fixture.supervisor;
  const auto attempt = fixture.finish(1);
  const auto first = fixture.claim("claim_a");

  auto claimed = supervisor.claim_delivery(attempt, first);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->delivery_status, Delivery::claimed);
  EXPECT_TRUE(supervisor.claim_delivery(attempt, first).has_value()) << "the identical claim again";
  EXPECT_EQ(supervisor.claim_delivery(attempt, fixture.claim("claim_b")).error().display(),
            "background subagent result delivery is already claimed");
  EXPECT_EQ(supervisor.acknowledge_delivery(attempt, "claim_b").error().display(),
            "background subagent result delivery is already claimed");

  fixture.clock->set(first.deadline);
  const auto second = fixture.claim("claim_b");
  ASSERT_TRUE(supervisor.claim_delivery(attempt, second).has_value()) << "at the deadline the old claim lapses";
  EXPECT_EQ(supervisor.task_result(attempt)->delivery_claim, second);
  EXPECT_FALSE(supervisor.acknowledge_delivery(attempt, "claim_a").has_value());

  ASSERT_TRUE(supervisor.acknowledge_delivery(attempt, "claim_b").has_value());
  const auto delivered = supervisor.task_result(attempt);
  EXPECT_EQ(delivered->delivery_status, Delivery::delivered);
  EXPECT_EQ(delivered->delivered_claim_id, "claim_b");
  EXPECT_FALSE(delivered->delivery_claim.has_value());
  EXPECT_TRUE(supervisor.with_state([](BackgroundSubagentState& state) { return state.pending_messages.empty(); }))
      << "the queued message goes with the acknowledgement";
  EXPECT_TRUE(supervisor.acknowledge_delivery(attempt, "claim_b").has_value()) << "again with its own claim id";
  EXPECT_EQ(supervisor.acknowledge_delivery(attempt, "claim_a").error().display(),
            "background subagent result was already delivered");
  EXPECT_EQ(supervisor.claim_delivery(attempt, fixture.claim("claim_c")).error().display(),
            "background subagent result was already delivered");
  EXPECT_EQ(supervisor.claim_delivery(core::SubagentAttemptId("subattempt_none"), first).error().display(),
            "background subagent attempt not found");
}

TEST(BackgroundDelivery, PendingClaimsWalkTheQueue) {
  DeliveryFixture fixture;
  auto& supervisor = *fixture.supervisor;
  const auto first = fixture.finish(1);
  const auto second = fixture.finish(2);
  const auto third = fixture.finish(3);
  // The second is held by another consumer until its deadline.
  ASSERT_TRUE(supervisor.claim_delivery(second, fixture.claim("elsewhere", 60s, core::RunId("run_other"))));

  const auto ids = [](const std::vector<ClaimedBackgroundSubagentMessage>& claimed) {
    std::vector<std::string> attempts;
    for (const auto& entry : claimed) attempts.push_back(entry.attempt_id.str());
    return attempts;
  };
  const auto claimed = supervisor.claim_pending_messages("run_parent", core::RunId("run_parent"));
  EXPECT_EQ(ids(claimed), (std::vector<std::string>{first.str(), third.str()}));
  EXPECT_TRUE(claimed[0].claim_id.starts_with("bus:run_parent:subattempt_1:"));
  EXPECT_EQ(claimed[0].message.id, "background-subagent-result:subattempt_1");

  // The same run again gets the same claims; the queue is left as it was.
  const auto again = supervisor.claim_pending_messages("run_parent", core::RunId("run_parent"));
  ASSERT_EQ(ids(again), ids(claimed));
  EXPECT_EQ(again[0].claim_id, claimed[0].claim_id);
  EXPECT_EQ(supervisor.with_state([](BackgroundSubagentState& state) { return state.pending_messages.size(); }), 3u);

  // Another run takes only what has lapsed.
  EXPECT_TRUE(supervisor.claim_pending_messages("run_next", core::RunId("run_next")).empty());
  fixture.clock->advance(60s);
  EXPECT_EQ(ids(supervisor.claim_pending_messages("run_next", core::RunId("run_next"))),
            (std::vector<std::string>{first.str(), second.str(), third.str()}));
}

}  // namespace
}  // namespace quorvantis::agent::subagent::supervisor
