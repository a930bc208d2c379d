#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "quorvantis/storage/store/background_testing.hpp"
#include "quorvantis/storage/store/coordination_testing.hpp"
#include "quorvantis/storage/transactions/background_claims.hpp"

namespace quorvantis::storage {
namespace {

using background::BackgroundClaimConsumerState;
using session::BackgroundSubagentRecord;
using session::DurableBackgroundSubagentDeliveryClaim;
using session::DurableRunStatus;
using namespace testing;

const std::string kNotClaimable = "session record conflict: background result delivery is not claimable";

DurableBackgroundSubagentDeliveryClaim claim(const std::string& id, base::Timestamp deadline,
                                             std::optional<std::string> run_id = std::nullopt) {
  return {.claim_id = id, .continuation_run_id = std::move(run_id), .deadline = deadline};
}

struct DeliveryFixture : StoreFixture {
  DeliveryFixture() { seed_parent(store); }

  session::StoreResult<BackgroundSubagentRecord> take(const DurableBackgroundSubagentDeliveryClaim& c,
                                                      const std::string& attempt_id = "a1") {
    return await(store.claim_background_subagent_delivery(attempt_id, c));
  }
  session::StoreResult<BackgroundSubagentRecord> acknowledge(const std::string& claim_id) {
    return await(store.acknowledge_background_subagent_delivery("a1", claim_id));
  }
  session::StoreResult<BackgroundSubagentRecord> release(const std::string& claim_id,
                                                         std::optional<std::string> run_id = std::nullopt) {
    return await(store.release_background_subagent_delivery("a1", claim_id, std::move(run_id)));
  }
  BackgroundSubagentRecord load() { return await(store.load_background_subagent("a1")).value(); }
};

TEST(BackgroundClaimConsumer, VerdictOnTheRunAClaimNamed) {
  struct Case {
    const char* name;
    std::optional<std::string> run_id;
    std::optional<DurableRunStatus> status;  // absent: no such run
    std::optional<std::pair<std::string, base::Timestamp>> lease;
    BackgroundClaimConsumerState verdict;
  };
  const auto now = at(1500);
  const std::vector<Case> cases = {
      {"no run named", std::nullopt, std::nullopt, std::nullopt, BackgroundClaimConsumerState::no_live_consumer()},
      {"missing run", "rc", std::nullopt, std::nullopt, BackgroundClaimConsumerState::no_live_consumer()},
      {"completed", "rc", DurableRunStatus::completed, std::nullopt, BackgroundClaimConsumerState::completed("rc")},
      {"failed", "rc", DurableRunStatus::failed, std::nullopt, BackgroundClaimConsumerState::terminated("rc")},
      {"cancelled", "rc", DurableRunStatus::cancelled, std::nullopt, BackgroundClaimConsumerState::terminated("rc")},
      {"under its live lease", "rc", DurableRunStatus::waiting, std::pair{std::string("rc"), at(1501)},
       BackgroundClaimConsumerState::live_admitted()},
      {"under an expired lease", "rc", DurableRunStatus::running, std::pair{std::string("rc"), now},
       BackgroundClaimConsumerState::no_live_consumer()},
      {"under another run's lease", "rc", DurableRunStatus::running, std::pair{std::string("r1"), at(1501)},
       BackgroundClaimConsumerState::no_live_consumer()},
      {"no lease at all", "rc", DurableRunStatus::queued, std::nullopt,
       BackgroundClaimConsumerState::no_live_consumer()},
  };
  for (const auto& c : cases) {
    DeliveryFixture f;
    const auto record = finish_attempt(f.store, "a1");
    if (c.status) seed_run(f.store, "rc", *c.status);
    if (c.lease) seed_admission(f.store, c.lease->first, c.lease->second);
    auto guard = f.store.lock();
    ASSERT_TRUE(guard.has_value());
    auto verdict = background::background_claim_consumer_state(**guard, record, claim("c1", at(1200), c.run_id), now);
    ASSERT_TRUE(verdict.has_value()) << c.name;
    EXPECT_EQ(*verdict, c.verdict) << c.name;
  }
}

TEST(BackgroundDelivery, ClaimRepeatAndContention) {
  DeliveryFixture f;
  finish_attempt(f.store, "a1");
  EXPECT_EQ(outcome(f.take(claim("c0", at(2000)))), "ok");
  const auto stored = f.load();
  EXPECT_EQ(stored.delivery_status, Delivery::claimed);
  EXPECT_EQ(stored.delivery_claim, claim("c0", at(2000)));
  EXPECT_EQ(stored.updated_at, at(1000));
  EXPECT_EQ(f.text("SELECT claim_deadline FROM background_subagent_records"), "2026-07-21T10:48:20+00:00");

  EXPECT_EQ(outcome(f.take(claim("c1", at(2000)))), kNotClaimable);
  f.clock->set(at(5000));
  EXPECT_EQ(f.take(claim("c0", at(2000))).value(), stored);  // identical, even after the deadline
  f.clock->set(at(1999));
  EXPECT_EQ(outcome(f.take(claim("c1", at(3000)))), kNotClaimable);
  f.clock->set(at(2000));  // a deadline equal to now has passed
  ASSERT_EQ(outcome(f.take(claim("c1", at(3000)))), "ok");
  EXPECT_EQ(f.load().delivery_claim, claim("c1", at(3000)));

  f.clock->set(at(1000));
  start_attempt(f.store, "a2", "agent-2");
  EXPECT_EQ(outcome(f.take(claim("c9", at(9000)), "a2")), kNotClaimable);
  EXPECT_EQ(outcome(f.take(claim("c9", at(9000)), "a9")), "session record not found: a9");
}

TEST(BackgroundDelivery, TakingOverAnExpiredClaimJudgesItsConsumer) {
  struct Case {
    const char* name;
    DurableRunStatus status;
    bool live_lease;
    std::string error;  // empty: taken over
    Delivery settled;
    std::optional<std::string> suppressed_by;
  };
  const std::vector<Case> cases = {
      {"live admitted consumer", DurableRunStatus::waiting, true,
       "session record conflict: live admitted consumer still owns the background delivery claim", Delivery::claimed,
       std::nullopt},
      {"unfinished consumer without its lease", DurableRunStatus::running, false, "", Delivery::claimed, std::nullopt},
      {"completed consumer", DurableRunStatus::completed, false,
       "session record conflict: completed consumer already delivered the background result", Delivery::delivered,
       std::nullopt},
      {"cancelled consumer", DurableRunStatus::cancelled, false,
       "session record conflict: terminated consumer released the background delivery claim", Delivery::undelivered,
       "rc"},
  };
  for (const auto& c : cases) {
    DeliveryFixture f;
    finish_attempt(f.store, "a1");
    ASSERT_EQ(outcome(f.take(claim("old", at(1200), "rc"))), "ok");
    seed_run(f.store, "rc", c.status);
    if (c.live_lease) seed_admission(f.store, "rc", at(1600));
    const auto before = f.load();
    f.clock->set(at(1500));
    auto result = f.take(claim("new", at(3000)));
    const auto after = f.load();
    EXPECT_EQ(after.delivery_status, c.settled) << c.name;
    if (c.error.empty()) {
      ASSERT_EQ(outcome(result), "ok") << c.name;
      EXPECT_EQ(after.delivery_claim, claim("new", at(3000))) << c.name;
      continue;
    }
    EXPECT_EQ(outcome(result), c.error) << c.name;
    if (c.settled == Delivery::claimed) {
      EXPECT_EQ(after, before) << c.name;
      continue;
    }
    EXPECT_EQ(after.delivery_claim, std::nullopt) << c.name;
    EXPECT_EQ(after.updated_at, at(1500)) << c.name;
    EXPECT_EQ(after.automatic_continuation_suppressed_by_run_id, c.suppressed_by) << c.name;
    if (c.settled == Delivery::delivered) {
      EXPECT_EQ(after.delivered_claim_id, "old") << c.name;
      EXPECT_EQ(after.continuation_run_id, "rc") << c.name;
    } else {
      // Released: a second claim goes through.
      EXPECT_EQ(outcome(f.take(claim("new", at(3000)))), "ok") << c.name;
    }
  }
}

TEST(BackgroundDelivery, AcknowledgeAndRelease) {
  DeliveryFixture f;
  finish_attempt(f.store, "a1");
  EXPECT_EQ(outcome(f.acknowledge("c1")), "session record conflict: background delivery claim mismatch");
  EXPECT_EQ(outcome(f.release("c1", "rc")),
            "session record conflict: terminated consumer has no matching background delivery claim");
  const auto undelivered = f.load();
  EXPECT_EQ(f.release("c1").value(), undelivered);  // nothing to release

  ASSERT_EQ(outcome(f.take(claim("c1", at(2000), "rc"))), "ok");
  EXPECT_EQ(outcome(f.acknowledge("c2")), "session record conflict: background delivery claim mismatch");
  f.clock->set(at(1100));
  auto released = f.release("c1");
  ASSERT_EQ(outcome(released), "ok");
  EXPECT_EQ(released->delivery_status, Delivery::undelivered);
  EXPECT_EQ(released->delivery_claim, std::nullopt);
  EXPECT_EQ(released->updated_at, at(1100));
  EXPECT_EQ(f.release("c1").value(), *released);

  ASSERT_EQ(outcome(f.take(claim("c2", at(2000), "rc"))), "ok");
  f.clock->set(at(3000));  // an expired claim nobody took over is still acknowledged
  auto delivered = f.acknowledge("c2");
  ASSERT_EQ(outcome(delivered), "ok");
  EXPECT_EQ(delivered->delivery_status, Delivery::delivered);
  EXPECT_EQ(delivered->delivered_claim_id, "c2");
  EXPECT_EQ(delivered->continuation_run_id, "rc");
  EXPECT_EQ(delivered->updated_at, at(3000));
  f.clock->set(at(4000));
  EXPECT_EQ(f.acknowledge("c2").value(), *delivered);
  EXPECT_EQ(outcome(f.acknowledge("c3")), "session record conflict: background result was delivered by another claim");
  EXPECT_EQ(outcome(f.release("c2")), "session record conflict: background delivery claim mismatch");
  EXPECT_EQ(outcome(f.take(claim("c4", at(9000)))), kNotClaimable);
}

TEST(BackgroundDelivery, OnlyTheClaimsTerminatedConsumerReleasesWithSuppression) {
  const std::string refused = "session record conflict: terminated consumer does not own the claim or is not terminal";
  struct Case {
    const char* name;
    std::string named;
    DurableRunStatus status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"still running", "rc", DurableRunStatus::running, refused},
      {"completed", "rc", DurableRunStatus::completed, refused},
      {"not the claim's run", "rx", DurableRunStatus::failed, refused},
      {"failed", "rc", DurableRunStatus::failed, ""},
  };
  for (const auto& c : cases) {
    DeliveryFixture f;
    finish_attempt(f.store, "a1");
    ASSERT_EQ(outcome(f.take(claim("c1", at(2000), "rc"))), "ok");
    seed_run(f.store, "rc", c.status);
    seed_run(f.store, "rx", DurableRunStatus::failed);
    const auto before = f.load();
    auto result = f.release("c1", c.named);
    if (c.error.empty()) {
      ASSERT_EQ(outcome(result), "ok") << c.name;
      EXPECT_EQ(result->delivery_status, Delivery::undelivered);
      EXPECT_EQ(result->automatic_continuation_suppressed_by_run_id, "rc");
    } else {
      EXPECT_EQ(outcome(result), c.error) << c.name;
      EXPECT_EQ(f.load(), before) << c.name;
    }
  }
}

TEST(BackgroundDelivery, ConcurrentClaimsOnTwoStoresStoreOne) {
  TwoHosts hosts;
  // Both judge deadlines by one clock.
  auto second = hosts.second.with_clock(hosts.first_clock);
  seed_parent(hosts.first);
  finish_attempt(hosts.first, "a1");
  std::vector<std::future<session::StoreResult<BackgroundSubagentRecord>>> calls;
  for (int i = 0; i < 8; ++i) {
    auto& store = i % 2 == 0 ? hosts.first : second;
    calls.push_back(std::async(std::launch::async, [&store, i] {
      return await(store.claim_background_subagent_delivery("a1", claim("c" + std::to_string(i), at(2000))));
    }));
  }
  std::vector<std::string> winners;
  for (int i = 0; i < 8; ++i) {
    auto result = calls[i].get();
    if (result) {
      winners.push_back("c" + std::to_string(i));
    } else {
      EXPECT_EQ(result.error().display(), kNotClaimable);
    }
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(await(hosts.second.load_background_subagent("a1"))->delivery_claim->claim_id, winners.front());
  EXPECT_TRUE(hosts.outside_check().empty());
}

}  // namespace
}  // namespace quorvantis::storage
