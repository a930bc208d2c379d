#include "quorvantis/agent/durable/admission_heartbeat.hpp"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/durable/run_liveness.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/session/store/run_admission_store.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/store/admission_testing.hpp"

namespace quorvantis::agent::durable {
namespace {

using namespace std::chrono_literals;
using session::SessionStoreError;
using session::StoreFuture;
using session::unsupported_operation;

// A store that answers only lease renewals: it logs each (when it was asked, the lease, the expiry
// asked for), fails the n-th on request, and holds the n-th until the test releases it.
class RenewalStore final : public session::RunAdmissionStore {
 public:
  struct Renewal {
    base::Timestamp asked_at;
    session::RunAdmissionLease lease;
    base::Timestamp expiry;
  };

  explicit RenewalStore(std::shared_ptr<const base::Clock> clock) : clock_(std::move(clock)) {}

  std::vector<Renewal> renewals;
  std::size_t fail_call = 0;  // 1-based; 0: none fails
  std::size_t hold_call = 0;
  async::Event release;

  StoreFuture<session::RunAdmissionLease> heartbeat_run_admission(const session::RunAdmissionLease& lease,
                                                                  base::Timestamp expiry) override {
    renewals.push_back(Renewal{clock_->now(), lease, expiry});
    const auto call = renewals.size();
    auto renewed = lease;
    if (call == hold_call) co_await release.wait();
    if (call == fail_call) co_return std::unexpected(SessionStoreError::stale_fence(renewed.admission_id));
    renewed.lease_expires_at = expiry;
    co_return renewed;
  }

  // Nothing else is asked of it.
  StoreFuture<session::RunAdmissionReceipt> acquire_run_admission(session::AcquireRunAdmission) override {
    return unsupported_operation<session::RunAdmissionReceipt>();
  }
  StoreFuture<std::optional<session::RunAdmissionReceipt>> load_run_admission_receipt(const std::string&,
                                                                                      const std::string&,
                                                                                      const std::string&) override {
    return unsupported_operation<std::optional<session::RunAdmissionReceipt>>();
  }
  StoreFuture<void> release_run_admission(const session::RunAdmissionLease&) override {
    return unsupported_operation<void>();
  }
  StoreFuture<session::RunRecord> update_run_status_fenced(const session::RunAdmissionLease&, session::DurableRunStatus,
                                                           std::optional<std::string>) override {
    return unsupported_operation<session::RunRecord>();
  }
  StoreFuture<session::RunRecord> finalize_run_admission(const session::RunAdmissionLease&,
                                                         session::RunTerminalProjection) override {
    return unsupported_operation<session::RunRecord>();
  }
  StoreFuture<std::optional<session::RunAdmissionLease>> load_run_admission(
      const session::ManagedSessionTarget&) override {
    return unsupported_operation<std::optional<session::RunAdmissionLease>>();
  }
  StoreFuture<std::vector<session::ManagedRunTarget>> reconcile_expired_run_admissions(const std::string&,
                                                                                       base::Timestamp) override {
    return unsupported_operation<std::vector<session::ManagedRunTarget>>();
  }

  // The renewals of runs no lease holds: when each was asked for and of which run. Each answers the
  // next of `run_answers` (the last one again once they run out; "kept" when none is set).
  struct RunRenewal {
    base::Timestamp asked_at;
    std::string run_id;
  };
  std::vector<RunRenewal> run_renewals;
  std::vector<session::StoreResult<bool>> run_answers;
  StoreFuture<bool> renew_unowned_run(const core::SessionId& session_id, const core::RunId& run_id) override {
    EXPECT_EQ(session_id.str(), "s1");
    run_renewals.push_back(RunRenewal{clock_->now(), run_id.str()});
    if (run_answers.empty()) co_return true;
    const auto answer = run_answers[std::min(run_renewals.size(), run_answers.size()) - 1];
    co_return answer;
  }
  StoreFuture<std::shared_ptr<void>> hold_unowned_run(const core::SessionId&, const core::RunId&) override {
    return unsupported_operation<std::shared_ptr<void>>();
  }

 private:
  std::shared_ptr<const base::Clock> clock_;
};

const base::Timestamp kHeartbeatStart = *base::parse_rfc3339("2026-07-21T10:15:00Z");

// The renewal task on an executor of the test's own, so the test runs it to quiescence after each
// step of manual time: nothing waits for seconds, and "no call followed" is a settled fact.
struct HeartbeatBench {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(kHeartbeatStart);
  std::shared_ptr<async::ManualTimerSource> timers = std::make_shared<async::ManualTimerSource>(clock);
  boost::asio::io_context io;
  std::shared_ptr<RenewalStore> store = std::make_shared<RenewalStore>(clock);
  session::RunAdmissionLease lease{.target = {"ns", "s1", "r1"},
                                   .admission_id = "a1",
                                   .host_instance_id = "host-1",
                                   .fencing_generation = 1,
                                   .lease_expires_at = kHeartbeatStart + 30s};

  // A heartbeat dropped last gets to see its stop signal before the executor goes.
  ~HeartbeatBench() { settle(); }

  SdkAdmissionHeartbeat start() {
    auto heartbeat = SdkAdmissionHeartbeat::start(
        store, lease, AdmissionHeartbeatOptions{.executor = io.get_executor(), .timers = timers, .clock = clock});
    settle();
    return heartbeat;
  }
  void settle() {
    io.restart();
    io.poll();
  }
  void advance(std::chrono::seconds by) {
    timers->advance(by);
    settle();
  }
  // When each renewal was asked for, in seconds from the start.
  std::vector<std::int64_t> renewal_times() const {
    std::vector<std::int64_t> times;
    for (const auto& renewal : store->renewals) {
      times.push_back(std::chrono::duration_cast<std::chrono::seconds>(renewal.asked_at - kHeartbeatStart).count());
    }
    return times;
  }
};

using Times = std::vector<std::int64_t>;

TEST(AdmissionHeartbeat, RenewsAtOnceThenEveryPeriodWithTheLeaseHeldSinceStart) {
  HeartbeatBench bench;
  auto heartbeat = bench.start();
  EXPECT_EQ(bench.renewal_times(), Times{0});
  bench.advance(9s);
  EXPECT_EQ(bench.renewal_times(), Times{0});
  bench.advance(1s);
  bench.advance(10s);
  EXPECT_EQ(bench.renewal_times(), (Times{0, 10, 20}));
  for (const auto& renewal : bench.store->renewals) {
    EXPECT_EQ(renewal.expiry, renewal.asked_at + 30s);
    EXPECT_EQ(renewal.lease, bench.lease);
  }
  EXPECT_TRUE(heartbeat.ensure_live().has_value());
}

TEST(AdmissionHeartbeat, AFailedRenewalLosesTheLeaseAndEndsTheRenewals) {
  HeartbeatBench bench;
  bench.store->fail_call = 2;
  auto heartbeat = bench.start();
  EXPECT_TRUE(heartbeat.ensure_live().has_value());
  bench.advance(10s);
  const auto live = heartbeat.ensure_live();
  ASSERT_FALSE(live.has_value());
  EXPECT_EQ(live.error().kind(), AgentDurabilityError::Kind::InvalidContinuationEvidence);
  EXPECT_EQ(live.error().display(),
            "invalid durable continuation evidence: SDK HITL continuation admission lease was lost");
  bench.advance(60s);
  EXPECT_EQ(bench.renewal_times(), (Times{0, 10}));
  EXPECT_EQ(bench.timers->live_timers(), 0u) << "the ended task still holds its timer";
}

TEST(AdmissionHeartbeat, DroppingItStopsTheRenewals) {
  HeartbeatBench bench;
  std::optional<SdkAdmissionHeartbeat> heartbeat = bench.start();
  bench.advance(10s);
  heartbeat.reset();
  bench.settle();
  EXPECT_EQ(bench.timers->live_timers(), 0u) << "the task did not end";
  bench.advance(60s);
  EXPECT_EQ(bench.renewal_times(), (Times{0, 10}));
}

// A renewal that outlasts three periods is followed by one renewal at once, not by the three it
// missed, and then by one per period again. The stop signal is not watched meanwhile.
TEST(AdmissionHeartbeat, ASlowRenewalIsFollowedOnceThenByThePeriod) {
  HeartbeatBench bench;
  bench.store->hold_call = 2;
  auto heartbeat = bench.start();
  bench.advance(10s);
  bench.advance(35s);
  EXPECT_EQ(bench.renewal_times(), (Times{0, 10}));
  bench.store->release.set();
  bench.settle();
  EXPECT_EQ(bench.renewal_times(), (Times{0, 10, 45}));
  bench.advance(9s);
  EXPECT_EQ(bench.renewal_times(), (Times{0, 10, 45}));
  bench.advance(1s);
  EXPECT_EQ(bench.renewal_times(), (Times{0, 10, 45, 55}));
  EXPECT_TRUE(heartbeat.ensure_live().has_value());
}

// The runs no lease holds are renewed by the same heartbeat, from one period after the first
// checkpoint on: a run shorter than a period asks nothing of the store.
struct LivenessBench : HeartbeatBench {
  RunLiveness liveness{store, core::SessionId("s1")};
  LivenessBench() {
    liveness.set_timing(AdmissionHeartbeatOptions{.executor = io.get_executor(), .timers = timers, .clock = clock});
  }
  ~LivenessBench() {
    liveness.let_go(core::RunId("r1"));
    liveness.let_go(core::RunId("r2"));
    settle();
  }
  Times run_renewal_times(const std::string& run_id) const {
    Times times;
    for (const auto& renewal : store->run_renewals) {
      if (renewal.run_id != run_id) continue;
      times.push_back(std::chrono::duration_cast<std::chrono::seconds>(renewal.asked_at - kHeartbeatStart).count());
    }
    return times;
  }
};

TEST(RunLiveness, RenewsARunEveryPeriodFromItsFirstCheckpointUntilItIsLetGo) {
  LivenessBench bench;
  bench.liveness.keep(core::RunId("r1"));
  bench.settle();
  bench.advance(9s);
  EXPECT_EQ(bench.run_renewal_times("r1"), Times{});
  bench.advance(1s);
  bench.liveness.keep(core::RunId("r1"));  // a later checkpoint of the same run
  bench.advance(10s);
  bench.liveness.keep(core::RunId("r2"));  // another run beside it
  bench.settle();
  bench.advance(10s);
  EXPECT_EQ(bench.run_renewal_times("r1"), (Times{10, 20, 30}));
  EXPECT_EQ(bench.run_renewal_times("r2"), (Times{30}));
  bench.liveness.let_go(core::RunId("r1"));
  bench.settle();
  for (int i = 0; i < 3; ++i) bench.advance(10s);
  EXPECT_EQ(bench.run_renewal_times("r1"), (Times{10, 20, 30}));
  EXPECT_EQ(bench.run_renewal_times("r2"), (Times{30, 40, 50, 60}));
  EXPECT_TRUE(bench.store->renewals.empty());
}

TEST(RunLiveness, ARunLetGoWithinAPeriodIsNeverRenewed) {
  LivenessBench bench;
  bench.liveness.keep(core::RunId("r1"));
  bench.settle();
  bench.advance(9s);
  bench.liveness.let_go(core::RunId("r1"));
  bench.settle();
  EXPECT_EQ(bench.timers->live_timers(), 0u) << "the task did not end";
  bench.advance(60s);
  EXPECT_TRUE(bench.store->run_renewals.empty());
}

// The renewals end when the store finds the run no longer active or has no such renewal; a
// renewal that failed otherwise (a busy file) is tried again a period later.
TEST(RunLiveness, TheRenewalsEndOnceThereIsNothingLeftToKeep) {
  struct Case {
    const char* name;
    std::vector<session::StoreResult<bool>> answers;
    Times renewed;
  };
  const auto busy = std::unexpected(SessionStoreError::temporarily_unavailable("database is locked"));
  const std::vector<Case> cases = {
      {"the run ended", {true, false}, {10, 20}},
      {"no such renewal", {std::unexpected(SessionStoreError::unsupported())}, {10}},
      {"a busy file", {busy, busy, true}, {10, 20, 30, 40, 50, 60}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LivenessBench bench;
    bench.store->run_answers = c.answers;
    bench.liveness.keep(core::RunId("r1"));
    bench.settle();
    for (int i = 0; i < 6; ++i) bench.advance(10s);
    EXPECT_EQ(bench.run_renewal_times("r1"), c.renewed);
  }
}

// On the shared runtime over the SQLite store: each renewal moves the stored lease's expiry, as an
// outside reader of the file sees it, until another handle releases the admission.
TEST(AdmissionHeartbeat, KeepsTheStoredLeaseAliveUntilAnotherHandleReleasesIt) {
  storage::testing::Coordination hosts;
  const auto receipt = hosts.admit(hosts.command("s1", "r1"));
  auto store = std::make_shared<storage::SqliteSessionStore>(hosts.open_store(hosts.first_clock));
  auto timers = std::make_shared<async::ManualTimerSource>(hosts.first_clock);
  const auto stored_expiry = [&] {
    return storage::testing::sqlite3_tool(hosts.path,
                                          "SELECT lease_expires_at FROM run_admissions WHERE session_id = 's1';\n");
  };
  const auto expiry_text = [](std::int64_t seconds) {
    return storage::format_column_time(storage::testing::at(seconds)) + "\n";
  };
  ASSERT_EQ(stored_expiry(), expiry_text(1060));

  const auto stored_heartbeat = [&] {
    return storage::testing::sqlite3_tool(
        hosts.path, "SELECT json_extract(record, '$.payload.heartbeat_at') FROM run_admissions WHERE session_id = 's1';\n");
  };
  const auto granted_heartbeat = stored_heartbeat();

  // The admission granted 60 seconds: renewals asking for 30 seconds from now keep that expiry
  // until now + 30 seconds passes it.
  timers->advance(5s);
  auto heartbeat = SdkAdmissionHeartbeat::start(store, receipt.lease,
                                                AdmissionHeartbeatOptions{.timers = timers, .clock = hosts.first_clock});
  EXPECT_TRUE(test_support::eventually([&] { return stored_heartbeat() != granted_heartbeat; }));
  EXPECT_EQ(stored_expiry(), expiry_text(1060));
  timers->advance(10s);
  timers->advance(10s);
  timers->advance(10s);
  EXPECT_TRUE(test_support::eventually([&] { return stored_expiry() == expiry_text(1065); })) << stored_expiry();
  EXPECT_TRUE(heartbeat.ensure_live().has_value());

  const auto released = async::block_on(hosts.second.release_run_admission(receipt.lease));
  ASSERT_TRUE(released.has_value()) << released.error().display();
  timers->advance(10s);
  EXPECT_TRUE(test_support::eventually([&] { return !heartbeat.ensure_live().has_value(); }));
  EXPECT_EQ(heartbeat.ensure_live().error().display(),
            "invalid durable continuation evidence: SDK HITL continuation admission lease was lost");
}

}  // namespace
}  // namespace quorvantis::agent::durable
