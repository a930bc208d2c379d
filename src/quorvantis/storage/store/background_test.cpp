#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/async/task.hpp"
#include "quorvantis/storage/store/background_testing.hpp"
#include "quorvantis/storage/store/coordination_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::BackgroundSubagentRecord;
using namespace testing;
using std::chrono::seconds;

struct BackgroundFixture : StoreFixture {
  BackgroundFixture() { seed_parent(store); }

  session::StoreResult<BackgroundSubagentRecord> accept(const BackgroundSubagentRecord& record) {
    return await(store.record_background_subagent_acceptance(record));
  }
  session::StoreResult<BackgroundSubagentRecord> update(const BackgroundSubagentRecord& record) {
    return await(store.update_background_subagent_execution(record));
  }
  BackgroundSubagentRecord load(const std::string& attempt_id) {
    return await(store.load_background_subagent(attempt_id)).value();
  }
  std::vector<std::string> ids(const session::StoreResult<std::vector<BackgroundSubagentRecord>>& records) {
    std::vector<std::string> out;
    for (const auto& record : records.value()) out.push_back(record.attempt_id);
    return out;
  }
  void set_parent(session::SessionStatus status, session::SessionDeletionFence fence, const std::string& ns = "local") {
    auto parent = await(store.load_session(core::SessionId("s1"))).value();
    parent.status = status;
    parent.deletion_fence = std::move(fence);
    parent.namespace_id = ns;
    ASSERT_TRUE(await(store.save_session(parent)).has_value());
  }
};

const session::FenceDeleting kDeleting{.fence_id = "f1", .expected_revision = 1, .requested_by = "ops",
                                       .started_at = at(0)};

TEST(BackgroundAcceptance, ARepeatAnswersWithTheStoredAttemptWhateverBecameOfIt) {
  BackgroundFixture f;
  const auto record = acceptance("a1");
  ASSERT_EQ(outcome(f.accept(record)), "ok");
  EXPECT_EQ(f.accept(record).value(), record);

  const auto running = advanced(advanced(record, Execution::starting, at(1001)), Execution::running, at(1002));
  ASSERT_EQ(outcome(f.update(advanced(record, Execution::starting, at(1001)))), "ok");
  ASSERT_EQ(outcome(f.update(running)), "ok");
  EXPECT_EQ(f.accept(record).value(), running);

  const auto done = finished(running, at(1003));
  write_attempt(f.store, done);
  EXPECT_EQ(f.accept(record).value(), done);
  f.clock->set(at(5000));  // long past the lease
  EXPECT_EQ(f.accept(record).value(), done);
}

TEST(BackgroundAcceptance, TheSameIdWithAnotherIdentityIsRefused) {
  BackgroundFixture f;
  ASSERT_EQ(outcome(f.accept(acceptance("a1"))), "ok");
  const std::string refused = "session record conflict: background attempt a1 already exists with different identity";
  auto profile = acceptance("a1");
  profile.profile = "other";
  auto task = acceptance("a1");
  task.linked_task_id = "task_1";
  auto accepted_at = acceptance("a1", "agent-1", at(1001));
  auto generation = acceptance("a1");
  generation.owner_lease.fencing_generation = 2;
  for (const auto& record : {profile, task, accepted_at, generation}) EXPECT_EQ(outcome(f.accept(record)), refused);
}

TEST(BackgroundAcceptance, NewAttemptsAreChecked) {
  BackgroundFixture f;
  auto expiring = acceptance("a0");
  expiring.owner_lease.lease_expires_at = at(1000);
  expiring.owner_lease.heartbeat_at = at(999);
  expiring.accepted_at = expiring.updated_at = at(999);
  EXPECT_EQ(outcome(f.accept(expiring)),
            "session record conflict: background-subagent acceptance owner lease is already expired");
  auto invalid = acceptance("a0");
  invalid.child_run_id = "run_child";
  EXPECT_EQ(outcome(f.accept(invalid)), "session record conflict: invalid background-subagent acceptance record");

  ASSERT_EQ(outcome(f.accept(acceptance("a1"))), "ok");
  EXPECT_EQ(outcome(f.accept(acceptance("a2"))),
            "session record conflict: background agent agent-1 already has an active durable attempt");
  EXPECT_EQ(outcome(f.accept(acceptance("a2", "agent-2"))), "ok");
  seed_parent(f.store, "s2");
  EXPECT_EQ(outcome(f.accept(acceptance("a3", "agent-1", at(1000), "s2"))), "ok");
  write_attempt(f.store, finished(advanced(acceptance("a1"), Execution::running, at(1001)), at(1002)));
  EXPECT_EQ(outcome(f.accept(acceptance("a4"))), "ok");
  EXPECT_EQ(f.count("background_subagent_records"), 4);
}

TEST(BackgroundAcceptance, TheParentMustBeAnActiveStableSessionOfTheNamespace) {
  struct Case {
    const char* name;
    session::SessionStatus status;
    session::SessionDeletionFence fence;
    std::string ns;
  };
  const std::vector<Case> cases = {
      {"archived", session::SessionStatus::archived, session::FenceStable{}, "local"},
      {"deleting", session::SessionStatus::active, kDeleting, "local"},
      {"other namespace", session::SessionStatus::active, session::FenceStable{}, "elsewhere"},
  };
  for (const auto& c : cases) {
    BackgroundFixture f;
    f.set_parent(c.status, c.fence, c.ns);
    EXPECT_EQ(outcome(f.accept(acceptance("a1"))), "session record conflict: session cannot admit background delegation")
        << c.name;
    EXPECT_EQ(f.count("background_subagent_records"), 0) << c.name;
  }
  BackgroundFixture f;
  auto orphan = acceptance("a1");
  orphan.parent_run_id = "r9";
  EXPECT_EQ(outcome(f.accept(orphan)), "session record not found: s1:r9");
}

TEST(BackgroundExecution, MovesAreCheckedAgainstTheStoredAttempt) {
  const auto base = acceptance("a1");
  const auto starting = advanced(base, Execution::starting, at(1001));
  const auto running = advanced(starting, Execution::running, at(1002));
  struct Case {
    const char* name;
    std::vector<BackgroundSubagentRecord> before;
    BackgroundSubagentRecord request;
    base::Timestamp now;
    bool ok;
  };
  auto child = running;
  child.child_run_id = "run_child";
  auto earlier = advanced(running, Execution::running, at(1001));
  auto changed = running;
  changed.failure_category = "tool_error";
  auto delivery = running;
  delivery.delivery_status = Delivery::claimed;
  auto retention = running;
  retention.retention_expires_at = at(9000);
  auto other_owner = running;
  other_owner.owner_lease.fencing_generation = 2;
  const std::vector<Case> cases = {
      {"accepted to starting", {}, starting, at(1001), true},
      {"accepted to running", {}, advanced(base, Execution::running, at(1001)), at(1001), false},
      {"running to starting", {starting, running}, advanced(running, Execution::starting, at(1003)), at(1003), false},
      {"running to completed", {starting, running}, finished(running, at(1003)), at(1003), false},
      {"same status, child run", {starting, running}, child, at(1003), true},
      {"earlier updated_at", {starting, running}, earlier, at(1003), false},
      {"failure category", {starting, running}, changed, at(1003), false},
      {"delivery status", {starting, running}, delivery, at(1003), false},
      {"retention expiry", {starting, running}, retention, at(1003), false},
      {"another generation", {starting, running}, other_owner, at(1003), false},
      {"at the lease expiry", {}, starting, at(1060), false},
  };
  for (const auto& c : cases) {
    BackgroundFixture f;
    ASSERT_EQ(outcome(f.accept(base)), "ok");
    for (const auto& step : c.before) ASSERT_EQ(outcome(f.update(step)), "ok") << c.name;
    const auto stored = f.load("a1");
    f.clock->set(c.now);
    auto request = c.request;
    request.owner_lease.heartbeat_at = at(1);  // never taken from the request
    request.owner_lease.lease_expires_at = at(99999);
    auto result = f.update(request);
    if (c.ok) {
      ASSERT_EQ(outcome(result), "ok") << c.name;
      EXPECT_EQ(result->owner_lease, base.owner_lease) << c.name;
      EXPECT_EQ(f.load("a1"), *result) << c.name;
    } else {
      EXPECT_EQ(outcome(result), "session record conflict: invalid background execution transition for a1") << c.name;
      EXPECT_EQ(f.load("a1"), stored) << c.name;
    }
  }
  BackgroundFixture f;
  EXPECT_EQ(outcome(f.update(base)), "session record not found: a1");
}

TEST(BackgroundHeartbeat, OnlyTheLiveOwnerRenewsItsLease) {
  struct Case {
    const char* name;
    std::string host;
    std::uint64_t generation;
    base::Timestamp expiry;
    base::Timestamp now;
    bool terminal;
    std::string error;  // empty: renewed
  };
  const std::string stale = "session record conflict: stale or invalid background-subagent owner heartbeat";
  const std::vector<Case> cases = {
      {"renewed", "host-a", 1, at(1200), at(1030), false, ""},
      {"shortened", "host-a", 1, at(1040), at(1030), false, ""},
      {"expiry equal to now", "host-a", 1, at(1030), at(1030), false, stale},
      {"another host", "host-b", 1, at(1200), at(1030), false, stale},
      {"another generation", "host-a", 2, at(1200), at(1030), false, stale},
      {"terminal attempt", "host-a", 1, at(1200), at(1030), true, stale},
      {"expired lease", "host-a", 1, at(1200), at(1060), false, stale},
  };
  for (const auto& c : cases) {
    BackgroundFixture f;
    const auto record = acceptance("a1");
    ASSERT_EQ(outcome(f.accept(record)), "ok");
    if (c.terminal) write_attempt(f.store, finished(advanced(record, Execution::running, at(1001)), at(1002)));
    const auto before = f.load("a1");
    f.clock->set(c.now);
    auto result = await(f.store.heartbeat_background_subagent("a1", c.host, c.generation, c.expiry));
    if (c.error.empty()) {
      ASSERT_EQ(outcome(result), "ok") << c.name;
      EXPECT_EQ(result->owner_lease.heartbeat_at, c.now) << c.name;
      EXPECT_EQ(result->owner_lease.lease_expires_at, c.expiry) << c.name;
      EXPECT_EQ(result->updated_at, before.updated_at) << c.name;
      EXPECT_EQ(f.load("a1"), *result) << c.name;
    } else {
      EXPECT_EQ(outcome(result), c.error) << c.name;
      EXPECT_EQ(f.load("a1"), before) << c.name;
    }
  }
}

TEST(BackgroundHeartbeat, OwnerWritesNeedAWritableParent) {
  const std::string rejected =
      "session record conflict: background owner write rejected because parent session is deleting or deleted";
  for (const auto& [status, fence] : std::vector<std::pair<session::SessionStatus, session::SessionDeletionFence>>{
           {session::SessionStatus::archived, session::FenceStable{}},
           {session::SessionStatus::active, kDeleting},
           {session::SessionStatus::deleted, session::FenceDeleted{.fence_id = "f1", .deleted_at = at(0)}}}) {
    BackgroundFixture f;
    const auto record = acceptance("a1");
    ASSERT_EQ(outcome(f.accept(record)), "ok");
    f.set_parent(status, fence);
    EXPECT_EQ(outcome(await(f.store.heartbeat_background_subagent("a1", "host-a", 1, at(1200)))), rejected);
    EXPECT_EQ(outcome(f.update(advanced(record, Execution::starting, at(1001)))), rejected);
  }
  BackgroundFixture f;
  EXPECT_EQ(outcome(await(f.store.heartbeat_background_subagent("a9", "host-a", 1, at(1200)))),
            "session record not found: a9");
}

// A lease that runs out while the heartbeat waits for the write lock is not renewed: the time is
// read once the lock is held.
TEST(BackgroundHeartbeat, ALeaseThatExpiresWhileTheCallWaitsStaysExpired) {
  TwoHosts hosts;
  seed_parent(hosts.first);
  ASSERT_EQ(outcome(await(hosts.first.record_background_subagent_acceptance(acceptance("a1")))), "ok");
  std::future<session::StoreResult<BackgroundSubagentRecord>> heartbeat;
  {
    WriteLockHold hold(hosts.raw);
    heartbeat = std::async(std::launch::async, [&] {
      return await(hosts.second.heartbeat_background_subagent("a1", "host-a", 1, at(1300)));
    });
    while (hosts.second.tracker().in_flight() == 0) std::this_thread::yield();
    EXPECT_EQ(heartbeat.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    hosts.second_clock->set(at(1060));
  }
  EXPECT_EQ(outcome(heartbeat.get()),
            "session record conflict: stale or invalid background-subagent owner heartbeat");
  EXPECT_EQ(await(hosts.first.load_background_subagent("a1"))->owner_lease.lease_expires_at, at(1060));
  EXPECT_TRUE(hosts.outside_check().empty());
}

TEST(BackgroundLists, NewestFirstOrPendingOldestFirst) {
  BackgroundFixture f;
  seed_parent(f.store, "s2");
  ASSERT_EQ(outcome(f.accept(acceptance("a2", "agent-2"))), "ok");
  ASSERT_EQ(outcome(f.accept(acceptance("a1", "agent-1"))), "ok");
  ASSERT_EQ(outcome(f.accept(acceptance("a3", "agent-3", at(1000), "s2"))), "ok");
  ASSERT_EQ(outcome(f.accept(acceptance("a4", "agent-4"))), "ok");
  ASSERT_EQ(outcome(f.accept(acceptance("a5", "agent-5"))), "ok");
  ASSERT_EQ(outcome(f.update(advanced(acceptance("a4", "agent-4"), Execution::starting, at(1005)))), "ok");
  const auto done = [](const std::string& id, const std::string& agent, base::Timestamp t) {
    return finished(advanced(acceptance(id, agent), Execution::running, t - seconds(1)), t);
  };
  write_attempt(f.store, done("a2", "agent-2", at(1003)));
  write_attempt(f.store, done("a1", "agent-1", at(1003)));
  auto delivered = done("a5", "agent-5", at(1001));
  delivered.delivery_status = Delivery::delivered;
  delivered.delivered_claim_id = "c1";
  write_attempt(f.store, delivered);

  const std::optional<std::string> s1 = "s1";
  EXPECT_EQ(f.ids(await(f.store.list_background_subagents("local", std::nullopt, 10))),
            (std::vector<std::string>{"a4", "a1", "a2", "a5", "a3"}));
  EXPECT_EQ(f.ids(await(f.store.list_background_subagents("local", s1, 2))), (std::vector<std::string>{"a4", "a1"}));
  EXPECT_TRUE(f.ids(await(f.store.list_background_subagents("local", std::nullopt, 0))).empty());
  EXPECT_TRUE(f.ids(await(f.store.list_background_subagents("elsewhere", std::nullopt, 10))).empty());
  EXPECT_EQ(f.ids(await(f.store.list_pending_background_subagents("local", std::nullopt, 10))),
            (std::vector<std::string>{"a1", "a2"}));
  auto claimed = done("a1", "agent-1", at(1003));
  claimed.delivery_status = Delivery::claimed;
  claimed.delivery_claim = session::DurableBackgroundSubagentDeliveryClaim{.claim_id = "c1", .deadline = at(2000)};
  write_attempt(f.store, claimed);
  EXPECT_EQ(f.ids(await(f.store.list_pending_background_subagents("local", s1, 1))), (std::vector<std::string>{"a1"}));
  EXPECT_TRUE(f.ids(await(f.store.list_pending_background_subagents("local", s1, 0))).empty());

  f.execute("UPDATE background_subagent_records SET record = '{' WHERE attempt_id = 'a3'");
  EXPECT_FALSE(await(f.store.list_background_subagents("local", std::nullopt, 10)).has_value());
  EXPECT_EQ(outcome(await(f.store.load_background_subagent("a9"))), "session record not found: a9");
}

TEST(BackgroundDrain, WaitsForABodyWhoseCallerStoppedWaiting) {
  BackgroundFixture f;
  EXPECT_TRUE(await(f.store.drain_background_subagent_operations()).has_value());
  const std::string attempt_id = "a1";
  std::future<session::StoreResult<void>> drained;
  {
    auto guard = f.store.lock();
    ASSERT_TRUE(guard.has_value());
    // The load blocks on the held lock; its task is aborted, so nobody waits for its answer.
    auto load = async::spawn(f.store.load_background_subagent(attempt_id));
    while (f.store.tracker().in_flight() == 0) std::this_thread::yield();
    load.abort();
    drained = std::async(std::launch::async, [&] { return await(f.store.drain_background_subagent_operations()); });
    EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  }
  EXPECT_TRUE(drained.get().has_value());
  EXPECT_EQ(f.store.tracker().in_flight(), 0u);
}

TEST(BackgroundAcceptance, TwoHostsAcceptingOneAgentAtOnceStoreOneAttempt) {
  TwoHosts hosts;
  seed_parent(hosts.first);
  for (int round = 0; round < 5; ++round) {
    const auto a = "a" + std::to_string(round) + "x";
    const auto b = "a" + std::to_string(round) + "y";
    const auto agent = "agent-" + std::to_string(round);
    auto first = std::async(std::launch::async, [&] {
      return await(hosts.first.record_background_subagent_acceptance(acceptance(a, agent)));
    });
    auto second = std::async(std::launch::async, [&] {
      return await(hosts.second.record_background_subagent_acceptance(acceptance(b, agent)));
    });
    const auto results = std::vector{outcome(first.get()), outcome(second.get())};
    EXPECT_EQ(std::count(results.begin(), results.end(), "ok"), 1) << results[0] << " / " << results[1];
    EXPECT_EQ(std::count(results.begin(), results.end(),
                         "session record conflict: background agent " + agent + " already has an active durable attempt"),
              1);
  }
  EXPECT_EQ(hosts.count("background_subagent_records"), 5);
  EXPECT_TRUE(hosts.outside_check().empty());
}

}  // namespace
}  // namespace quorvantis::storage
