#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/storage/store/background_testing.hpp"
#include "quorvantis/storage/store/coordination_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::BackgroundArtifactQuota;
using session::BackgroundSubagentArtifact;
using session::BackgroundSubagentRecord;
using session::DurableRunStatus;
using namespace testing;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::vector<std::string> ids(const session::StoreResult<std::vector<BackgroundSubagentRecord>>& records) {
  std::vector<std::string> out;
  for (const auto& record : records.value()) out.push_back(record.attempt_id);
  return out;
}

struct MaintenanceFixture : StoreFixture {
  MaintenanceFixture() { seed_parent(store); }

  session::StoreResult<std::vector<BackgroundSubagentRecord>> reconcile(base::Timestamp now,
                                                                        const std::string& ns = "local") {
    return await(store.reconcile_background_subagents(ns, now));
  }
  session::StoreResult<std::vector<BackgroundSubagentRecord>> expire(base::Timestamp now, std::size_t limit = 100,
                                                                     const std::string& ns = "local") {
    return await(store.expire_background_subagent_retention(ns, now, limit));
  }
  BackgroundSubagentRecord load(const std::string& attempt_id) {
    return await(store.load_background_subagent(attempt_id)).value();
  }
  std::string fingerprint(const std::string& attempt_id) {
    return text("SELECT terminal_fingerprint FROM background_subagent_records WHERE attempt_id = ?1", attempt_id);
  }
  std::string rows() { return text("SELECT group_concat(record, '|') FROM background_subagent_records"); }
};

TEST(BackgroundReconciliation, AnAttemptWhoseOwnerVanishedIsFailed) {
  MaintenanceFixture f;
  const auto orphan = start_attempt(f.store, "a1");  // lease until 1060
  auto later = acceptance("a2", "agent-2");
  later.owner_lease.lease_expires_at = at(1060) + nanoseconds(1);
  ASSERT_TRUE(await(f.store.record_background_subagent_acceptance(later)).has_value());
  // Finished, its lease running out with a1's; retained a little longer than a1 will be.
  const auto done = finish_attempt(f.store, "a3", "agent-3", at(1070));

  const auto changed = f.reconcile(at(1060));
  ASSERT_EQ(ids(changed), std::vector<std::string>{"a1"});
  const auto& failed = changed->front();
  EXPECT_EQ(failed, f.load("a1"));
  EXPECT_EQ(failed.execution_status, Execution::failed);
  EXPECT_EQ(failed.failure_category, "host_process_lost");
  const std::string error = "in-process background execution was interrupted by host restart";
  EXPECT_EQ(failed.result_ref, (session::DurableBackgroundSubagentResultRef{.error = error, .size_bytes = 63}));
  EXPECT_EQ(error.size(), 63u);
  EXPECT_EQ(failed.terminal_at, at(1060));
  EXPECT_EQ(failed.updated_at, at(1060));
  EXPECT_EQ(failed.retention_expires_at, at(1060 + 86400));
  EXPECT_EQ(failed.delivery_status, Delivery::undelivered);
  EXPECT_EQ(failed.delivery_claim, std::nullopt);
  EXPECT_EQ(failed.owner_lease, orphan.owner_lease);
  EXPECT_EQ(failed.retention_status, Retention::inline_);
  EXPECT_NE(f.fingerprint("a1"), "<null>");
  EXPECT_EQ(f.load("a2").execution_status, Execution::accepted);
  EXPECT_EQ(f.load("a3"), done);

  // The orphan's result goes one day later, through the two passes alone.
  EXPECT_TRUE(ids(f.expire(at(1060 + 86400) - nanoseconds(1))).empty());
  EXPECT_EQ(ids(f.expire(at(1060 + 86400))), std::vector<std::string>{"a1"});
  EXPECT_EQ(f.load("a1").retention_status, Retention::expired);
  EXPECT_TRUE(ids(f.reconcile(at(90000))).size() == 1);  // a2's lease is gone by now
}

TEST(BackgroundReconciliation, ExpiredClaimsAreSettledByTheirConsumer) {
  struct Case {
    const char* name;
    std::optional<std::string> run_id;
    std::optional<DurableRunStatus> status;
    std::optional<std::pair<std::string, base::Timestamp>> lease;
    base::Timestamp deadline;
    bool changed;
    Delivery delivery;
    std::optional<std::string> suppressed_by;
  };
  const auto now = at(1500);
  const std::vector<Case> cases = {
      {"deadline later than now", "rc", std::nullopt, std::nullopt, now + nanoseconds(1), false, Delivery::claimed,
       std::nullopt},
      {"no run named", std::nullopt, std::nullopt, std::nullopt, now, true, Delivery::undelivered, std::nullopt},
      {"missing run", "rc", std::nullopt, std::nullopt, now, true, Delivery::undelivered, std::nullopt},
      {"live admitted run", "rc", DurableRunStatus::running, std::pair{std::string("rc"), at(1600)}, now, false,
       Delivery::claimed, std::nullopt},
      {"expired lease", "rc", DurableRunStatus::running, std::pair{std::string("rc"), now}, now, true,
       Delivery::undelivered, std::nullopt},
      {"another run's lease", "rc", DurableRunStatus::waiting, std::pair{std::string("r1"), at(1600)}, now, true,
       Delivery::undelivered, std::nullopt},
      {"completed", "rc", DurableRunStatus::completed, std::nullopt, now, true, Delivery::delivered, std::nullopt},
      {"failed", "rc", DurableRunStatus::failed, std::nullopt, now, true, Delivery::undelivered, "rc"},
      {"cancelled", "rc", DurableRunStatus::cancelled, std::nullopt, now, true, Delivery::undelivered, "rc"},
  };
  for (const auto& c : cases) {
    MaintenanceFixture f;
    finish_attempt(f.store, "a1");
    ASSERT_TRUE(await(f.store.claim_background_subagent_delivery(
                          "a1", {.claim_id = "c1", .continuation_run_id = c.run_id, .deadline = c.deadline}))
                    .has_value());
    if (c.status) seed_run(f.store, "rc", *c.status);
    if (c.lease) seed_admission(f.store, c.lease->first, c.lease->second);
    const auto before = f.load("a1");
    auto changed = f.reconcile(now);
    const auto after = f.load("a1");
    EXPECT_EQ(ids(changed).size(), c.changed ? 1u : 0u) << c.name;
    EXPECT_EQ(after.delivery_status, c.delivery) << c.name;
    if (!c.changed) {
      EXPECT_EQ(after, before) << c.name;
      continue;
    }
    EXPECT_EQ(changed->front(), after) << c.name;
    EXPECT_EQ(after.delivery_claim, std::nullopt) << c.name;
    EXPECT_EQ(f.text("SELECT claim_deadline FROM background_subagent_records"), "<null>") << c.name;
    EXPECT_EQ(after.updated_at, now) << c.name;
    EXPECT_EQ(after.automatic_continuation_suppressed_by_run_id, c.suppressed_by) << c.name;
    if (c.delivery == Delivery::delivered) {
      EXPECT_EQ(after.delivered_claim_id, "c1");
      EXPECT_EQ(after.continuation_run_id, "rc");
    }
  }
}

TEST(BackgroundReconciliation, OneUndecodableRecordFailsTheWholePass) {
  MaintenanceFixture f;
  EXPECT_TRUE(ids(f.reconcile(at(5000))).empty());
  start_attempt(f.store, "a1");
  start_attempt(f.store, "a2", "agent-2");
  f.execute("UPDATE background_subagent_records SET record = '{\"schema\": 1}' WHERE attempt_id = 'a2'");
  const auto before = f.rows();
  EXPECT_FALSE(f.reconcile(at(5000)).has_value());
  EXPECT_EQ(f.rows(), before);
  EXPECT_EQ(f.fingerprint("a1"), "<null>");
}

// A page of the pass seeks its first rowid and reads on from there: neither an index led by the
// namespace nor a sort of all the namespace's attempts.
TEST(BackgroundReconciliation, APageWalksTheRowids) {
  MaintenanceFixture f;
  auto guard = f.store.lock().value();
  auto plan = guard->prepare("EXPLAIN QUERY PLAN " + std::string(background::kReconciliationPage)).value();
  std::string detail;
  while (plan.step().value()) detail += plan.text(3).value() + "\n";
  EXPECT_EQ(detail, "SEARCH background_subagent_records USING INTEGER PRIMARY KEY (rowid>?)\n");
}

TEST(BackgroundRetention, ResultsWhoseTimeIsUpAreStripped) {
  MaintenanceFixture f;
  seed_parent(f.store, "s2");
  const auto inline_done = finish_attempt(f.store, "a1");  // retained until 1010 + 1 day
  const auto failed = finish_attempt(f.store, "a0", "agent-0", at(1010), Execution::failed);
  const auto content = std::string("the long answer");
  const BackgroundSubagentArtifact artifact{.artifact_ref = "art-1",
                                            .namespace_id = "local",
                                            .attempt_id = "a2",
                                            .content = content,
                                            .digest = session::background_subagent_result_digest(content, std::nullopt),
                                            .size_bytes = content.size(),
                                            .created_at = at(1000),
                                            .expires_at = at(1010 + 86400)};
  auto as_artifact = finished(start_attempt(f.store, "a2", "agent-2"), at(1010));
  as_artifact.result_ref = session::DurableBackgroundSubagentResultRef{
      .artifact_ref = "art-1", .digest = artifact.digest, .size_bytes = artifact.size_bytes};
  as_artifact.retention_status = Retention::artifact;
  ASSERT_TRUE(await(f.store.commit_background_subagent_terminal(
                        {.record = as_artifact, .artifact = artifact, .quota = BackgroundArtifactQuota{100, 100}}))
                  .has_value());
  auto later = finish_attempt(f.store, "a3", "agent-3", at(1011));
  f.clock->set(at(1010));
  // Another namespace's attempt, due at the same time, is never touched.
  auto elsewhere = finished(advanced(acceptance("a4", "agent-4", at(1000), "s2"), Execution::running, at(1005)),
                            at(1010));
  elsewhere.namespace_id = "elsewhere";
  write_attempt(f.store, elsewhere, true);
  const auto expiry = at(1010 + 86400);

  EXPECT_TRUE(ids(f.expire(expiry, 0)).empty());
  EXPECT_TRUE(ids(f.expire(expiry - nanoseconds(1))).empty());
  const auto expired = f.expire(expiry);
  ASSERT_EQ(ids(expired), (std::vector<std::string>{"a0", "a1", "a2"}));
  for (const auto& record : *expired) {
    EXPECT_EQ(record, f.load(record.attempt_id));
    EXPECT_EQ(record.retention_status, Retention::expired);
    EXPECT_EQ(record.retention_expires_at, std::nullopt);
    EXPECT_EQ(record.updated_at, at(1010));
    EXPECT_EQ(record.result_ref->content, std::nullopt);
    EXPECT_EQ(record.result_ref->error, std::nullopt);
    EXPECT_EQ(record.result_ref->artifact_ref, std::nullopt);
    EXPECT_NE(f.fingerprint(record.attempt_id), "<null>");
  }
  EXPECT_EQ(expired->at(1).result_ref->size_bytes, inline_done.result_ref->size_bytes);
  EXPECT_EQ(expired->at(0).result_ref->digest, failed.result_ref->digest);
  EXPECT_EQ(expired->at(2).result_ref->digest, artifact.digest);
  EXPECT_EQ(expired->at(2).result_ref->size_bytes, artifact.size_bytes);
  EXPECT_EQ(f.count("background_subagent_artifacts"), 0);
  EXPECT_EQ(outcome(await(f.store.load_background_subagent_artifact("art-1"))), "session record not found: art-1");

  EXPECT_TRUE(ids(f.expire(expiry)).empty());
  EXPECT_EQ(f.load("a3"), later);
  EXPECT_EQ(f.load("a4"), elsewhere);
  // A repeat of the terminal commit is still told by the stored fingerprint.
  EXPECT_EQ(outcome(await(f.store.record_background_subagent_terminal(finished(inline_done, at(1010))))), "ok");
}

TEST(BackgroundRetention, ALegacyAttemptKeepsItsFingerprintAndTheLimitTakesTheOldestFirst) {
  MaintenanceFixture f;
  const auto first = finish_attempt(f.store, "b", "agent-b");
  const auto second = finish_attempt(f.store, "a", "agent-a");
  const auto third = finish_attempt(f.store, "c", "agent-c", at(1005));
  f.execute("UPDATE background_subagent_records SET terminal_fingerprint = NULL");
  const auto expired = f.expire(at(200000), 2);
  EXPECT_EQ(ids(expired), (std::vector<std::string>{"c", "a"}));
  EXPECT_NE(f.fingerprint("a"), "<null>");
  EXPECT_EQ(f.fingerprint("b"), "<null>");
  const auto commit = [&](const BackgroundSubagentRecord& stored) {
    auto record = stored;
    record.retention_status = Retention::inline_;
    return outcome(await(f.store.record_background_subagent_terminal(record)));
  };
  EXPECT_EQ(commit(second), "ok");
  EXPECT_EQ(commit(third), "ok");
  EXPECT_EQ(ids(f.expire(at(200000), 5)), std::vector<std::string>{"b"});
  (void)first;
}

}  // namespace
}  // namespace quorvantis::storage
