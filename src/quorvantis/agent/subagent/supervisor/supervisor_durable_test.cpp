#include "quorvantis/agent/subagent/supervisor/supervisor_durable.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor_testing.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/base/hex_pattern_testing.hpp"
#include "quorvantis/session/store/forwarding_store.hpp"

namespace quorvantis::agent::subagent::supervisor {
namespace {

using namespace std::chrono_literals;
using agent::test_support::eventually;
using session::SessionStoreError;
using testing::DurableSupervisorFixture;
using testing::kParentRun;
using testing::kParentSession;
using Status = BackgroundSubagentExecutionStatus;
using Durable = session::DurableBackgroundSubagentExecutionStatus;
using Lease = DurableLeaseState;

constexpr std::string_view kCommit = "commit_background_subagent_terminal";
constexpr std::string_view kHeartbeat = "heartbeat_background_subagent";

// Runs `operation` on the shared runtime; the test moves the manual time while it waits.
template <class T>
std::future<T> start(boost::asio::awaitable<T> operation) {
  return boost::asio::co_spawn(async::shared_runtime().executor(), std::move(operation), boost::asio::use_future);
}

template <class T>
bool finished(const std::future<T>& future) {
  return future.wait_for(0s) == std::future_status::ready;
}

std::size_t count_of(const std::vector<std::string>& operations, std::string_view name) {
  return static_cast<std::size_t>(std::ranges::count(operations, name));
}

// Once `calls()` has reached `count` and the sleep after it has set its timer, checks that the
// sleep lasts `pause` exactly, and ends it.
void expect_pause(async::ManualTimerSource& timers, const std::function<std::size_t()>& calls, std::size_t count,
                  std::chrono::milliseconds pause) {
  ASSERT_TRUE(eventually([&] { return calls() == count && timers.live_timers() == 1; }))
      << "no sleep after call " << count;
  timers.advance(pause - 1ms);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(calls(), count) << "woke before " << pause.count() << " ms";
  ASSERT_EQ(timers.live_timers(), 1u) << "woke before " << pause.count() << " ms";
  timers.advance(1ms);
}

BackgroundSubagentTaskInfo info_with(std::optional<std::string> session, std::optional<core::RunId> run) {
  BackgroundSubagentTaskInfo info;
  info.attempt_id = core::SubagentAttemptId("subattempt_a");
  info.agent_id = "agent_1";
  info.subagent_name = "researcher";
  info.parent_session_id = std::move(session);
  info.parent_run_id = std::move(run);
  info.accepted_at = info.updated_at = storage::testing::at(1000);
  return info;
}

TEST(DurableBackgroundAttempts, AcceptanceRecord) {
  const auto longest = std::chrono::seconds(9'223'372'036'854'775);
  core::TraceContext metadata_only;
  metadata_only.metadata.insert_or_assign("tenant", "a");
  struct Case {
    const char* name;
    std::optional<std::string> session;
    std::optional<core::RunId> run;
    core::TraceContext trace;
    WideDuration ttl;
    std::optional<std::string> error;
    std::optional<core::TraceContext> kept_trace;
  };
  const Case cases[] = {
      {"an empty trace context is left out", "session_p", core::RunId("run_p"), {}, 30s, std::nullopt, std::nullopt},
      {"a trace context of metadata only is kept", "session_p", core::RunId("run_p"), metadata_only, 30s, std::nullopt,
       metadata_only},
      {"the longest time to live", "session_p", core::RunId("run_p"), {}, {longest, 807'000'000ns}, std::nullopt,
       std::nullopt},
      {"a second beyond the longest", "session_p", core::RunId("run_p"), {}, {longest + 1s, 0ns},
       "invalid durable owner lease TTL: out of range", std::nullopt},
      {"a nanosecond beyond the longest", "session_p", core::RunId("run_p"), {}, {longest, 807'000'001ns},
       "invalid durable owner lease TTL: out of range", std::nullopt},
      {"no parent session", std::nullopt, core::RunId("run_p"), {}, 30s,
       "durable supervisor requires parent_session_id", std::nullopt},
      {"no parent run", "session_p", std::nullopt, {}, 30s, "durable supervisor requires parent_run_id", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = durable_acceptance_record(info_with(c.session, c.run), "local", "default", c.trace, "sdk-host-x", 1,
                                            c.ttl);
    if (c.error) {
      ASSERT_FALSE(record.has_value());
      EXPECT_EQ(record.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->trace_context, c.kept_trace);
    EXPECT_TRUE(record->is_valid_acceptance());
  }

  const auto record =
      durable_acceptance_record(info_with("session_p", core::RunId("run_p")), "local", "default", {}, "sdk-host-x", 1, 30s)
          .value();
  EXPECT_EQ(record.attempt_id, "subattempt_a");
  EXPECT_EQ(record.namespace_id, "local");
  EXPECT_EQ(record.parent_session_id, "session_p");
  EXPECT_EQ(record.parent_run_id, "run_p");
  EXPECT_EQ(record.profile, "default");
  EXPECT_EQ(record.owner_lease,
            (session::DurableBackgroundSubagentOwnerLease{"sdk-host-x", 1, storage::testing::at(1000),
                                                          storage::testing::at(1030)}));
  EXPECT_EQ(record.execution_status, Durable::accepted);
}

TEST(DurableBackgroundAttempts, LeaseClassification) {
  DurableSupervisorFixture fixture;
  auto& supervisor = *fixture.supervisor;
  const auto classify = [&](const std::string& attempt) {
    return async::block_on(supervisor.classify_durable_lease(core::SubagentAttemptId(attempt)));
  };
  fixture.accept_running("subattempt_live", "agent_live");
  fixture.accept_running("subattempt_host", "agent_host");
  fixture.rewrite_owner("subattempt_host", "sdk-host-elsewhere");
  fixture.accept_running("subattempt_generation", "agent_generation");
  fixture.rewrite_owner("subattempt_generation", supervisor.owner_id(), 2);
  fixture.accept_running("subattempt_done", "agent_done");
  auto done = storage::testing::finished(fixture.load("subattempt_done"), storage::testing::at(1001));
  ASSERT_TRUE(storage::testing::await(fixture.sqlite.record_background_subagent_terminal(done)).has_value());

  EXPECT_EQ(classify("subattempt_missing"), Lease::lost);
  EXPECT_EQ(classify("subattempt_done"), Lease::terminal);
  EXPECT_EQ(classify("subattempt_host"), Lease::lost);
  EXPECT_EQ(classify("subattempt_generation"), Lease::lost);
  EXPECT_EQ(classify("subattempt_live"), Lease::uncertain) << "a lease expiring later is still held";
  // The wrapper's sixth load, the first five being the lines above.
  fixture.store->fail("load_background_subagent", 6, SessionStoreError::failed("disk I/O error"));
  EXPECT_EQ(classify("subattempt_live"), Lease::uncertain) << "a load that fails otherwise";

  fixture.clock->set(storage::testing::at(1030));
  EXPECT_EQ(classify("subattempt_live"), Lease::lost) << "a lease expiring exactly now";

  auto memory_only = BackgroundSubagentSupervisor::with_limits({});
  EXPECT_EQ(async::block_on(memory_only->classify_durable_lease(core::SubagentAttemptId("subattempt_live"))),
            Lease::healthy);
  EXPECT_EQ(async::block_on(memory_only->heartbeat_durable_with_retry(core::SubagentAttemptId("subattempt_live"))),
            Lease::healthy);
}

TEST(DurableBackgroundAttempts, HeartbeatRenewsTheLeaseAndRetriesWhatIsUnavailable) {
  DurableSupervisorFixture fixture;
  auto& supervisor = *fixture.supervisor;
  const core::SubagentAttemptId attempt("subattempt_beat");
  fixture.accept_running(attempt.str());

  fixture.clock->set(storage::testing::at(1010));
  EXPECT_EQ(async::block_on(supervisor.heartbeat_durable_with_retry(attempt)), Lease::healthy);
  EXPECT_EQ(fixture.load(attempt.str()).owner_lease.lease_expires_at, storage::testing::at(1040));

  // Unavailable three times: three attempts, 25 ms and 100 ms apart, then uncertain.
  fixture.store->clear_calls();
  for (std::size_t n = 2; n <= 4; ++n) {
    fixture.store->fail(std::string(kHeartbeat), n, SessionStoreError::temporarily_unavailable("database is locked"));
  }
  auto beat = start(supervisor.heartbeat_durable_with_retry(attempt));
  const auto heartbeats = [&] { return fixture.store->operations().size(); };
  expect_pause(*fixture.timers, heartbeats, 1, 25ms);
  expect_pause(*fixture.timers, heartbeats, 2, 100ms);
  ASSERT_EQ(beat.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(beat.get(), Lease::uncertain);
  EXPECT_EQ(fixture.store->operations(), (std::vector<std::string>(3, std::string(kHeartbeat))));

  // A conflict is not retried: the record decides.
  fixture.store->clear_calls();
  fixture.store->fail(std::string(kHeartbeat), 5, SessionStoreError::record_conflict("stale heartbeat"));
  EXPECT_EQ(async::block_on(supervisor.heartbeat_durable_with_retry(attempt)), Lease::uncertain);
  EXPECT_EQ(fixture.store->operations(),
            (std::vector<std::string>{std::string(kHeartbeat), "load_background_subagent"}));

  // Another host's record is refused by the store itself, and so lost.
  fixture.rewrite_owner(attempt.str(), "sdk-host-elsewhere");
  EXPECT_EQ(async::block_on(supervisor.heartbeat_durable_with_retry(attempt)), Lease::lost);
  EXPECT_EQ(fixture.load(attempt.str()).owner_lease.host_instance_id, "sdk-host-elsewhere");
}

// Text of `bytes` bytes.
std::string text_of(std::size_t bytes) { return std::string(bytes, 'r'); }

TEST(DurableBackgroundAttempts, TerminalCommit) {
  struct Case {
    const char* name;
    Status status;
    std::optional<std::string> result;
    std::optional<std::string> error;
    bool store_quota_refuses;
    Status kept_status;
    std::optional<std::string> kept_error;
    std::optional<std::string> durable_error;
    std::string_view retention;
  };
  const auto host_limit = std::string(
      "background subagent result exceeded host artifact retention limits (logical_size_bytes: 8388609)");
  const auto store_quota = std::string(
      "background subagent result exceeded durable artifact retention quota (logical_size_bytes: 65537)");
  const Case cases[] = {
      {"a result of the inline limit", Status::completed, text_of(65536), std::nullopt, false, Status::completed,
       std::nullopt, std::nullopt, "inline"},
      {"a byte more is an artifact", Status::completed, text_of(65537), std::nullopt, false, Status::completed,
       std::nullopt, std::nullopt, "artifact"},
      {"above the host's artifact limit", Status::completed, text_of(8388609), std::nullopt, false, Status::failed,
       host_limit, "background subagent execution failed", "inline"},
      {"refused by the store's quota", Status::completed, text_of(65537), std::nullopt, true, Status::failed,
       store_quota, "background subagent execution failed", "inline"},
      {"a failure keeps its text in memory", Status::failed, std::nullopt, "tool exploded at /home/me", false,
       Status::failed, "tool exploded at /home/me", "background subagent execution failed", "inline"},
      {"a cancellation too", Status::cancelled, std::nullopt, "stopped by the parent", false, Status::cancelled,
       "stopped by the parent", "background subagent execution was cancelled", "inline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DurableSupervisorFixture fixture;
    const core::SubagentAttemptId attempt("subattempt_t");
    fixture.accept_running(attempt.str());
    if (c.store_quota_refuses) {
      fixture.store->fail(std::string(kCommit), 1, SessionStoreError::quota_exceeded("artifact bytes"));
    }
    auto kept = async::block_on(fixture.supervisor->record_terminal_with_retry(attempt, c.status, c.result, c.error));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->status, c.kept_status);
    EXPECT_EQ(kept->error, c.kept_error);
    EXPECT_EQ(fixture.supervisor->task_result(attempt), kept);
    EXPECT_TRUE(fixture.supervisor->active_tasks().empty());

    const auto record = fixture.load(attempt.str());
    ASSERT_TRUE(record.result_ref.has_value());
    EXPECT_EQ(record.result_ref->error, c.durable_error);
    EXPECT_EQ(record.execution_status, to_durable(c.kept_status));
    const auto row = fixture.sql(
        "SELECT execution_status, substr(owner_host_instance_id, 1, 9), owner_generation, retention_status "
        "FROM background_subagent_records WHERE attempt_id = 'subattempt_t'");
    EXPECT_EQ(row, fmt::format("{}|sdk-host-|1|{}\n", status_text(c.kept_status), c.retention));
    const auto artifacts = fixture.sql("SELECT artifact_ref FROM background_subagent_artifacts");
    if (c.retention == "artifact") {
      const auto expected_ref = "quorvantis-background://local/subattempt_t/" +
                                session::background_subagent_result_digest(*c.result, std::nullopt).substr(7);
      EXPECT_EQ(artifacts, expected_ref + "\n");
      EXPECT_TRUE(base::testing::matches_hex_pattern(std::string_view(expected_ref).substr(43), std::string(64, 'x')));
      EXPECT_EQ(kept->artifact_ref, expected_ref);
      EXPECT_EQ(kept->result, text_of(65533) + "...");
      EXPECT_EQ(record.result_ref->artifact_ref, expected_ref);
    } else {
      EXPECT_EQ(artifacts, "");
      EXPECT_EQ(record.result_ref->content, kept->result);
    }
  }
}

TEST(DurableBackgroundAttempts, CommittedCancellationKeepsItsReasonOnlyWhereTheStoreTakesOne) {
  for (const auto status : {Status::completed, Status::failed, Status::cancelled}) {
    SCOPED_TRACE(status_text(status));
    DurableSupervisorFixture fixture;
    const core::SubagentAttemptId attempt("subattempt_r");
    fixture.accept_running(attempt.str());
    ASSERT_TRUE(fixture.supervisor->request_cancellation_with_reason(attempt, "c1", "the user changed course"));
    // A child that ends on its own after cancellation was asked for is committed at once.
    auto kept = async::block_on(fixture.supervisor->record_terminal_with_retry(
        attempt, status, status == Status::completed ? std::optional<std::string>("done") : std::nullopt,
        status == Status::completed ? std::nullopt : std::optional<std::string>("stopped")));
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->cancellation_reason, "the user changed course");
    EXPECT_EQ(fixture.load(attempt.str()).cancellation_reason,
              status == Status::cancelled ? std::optional<std::string>("the user changed course") : std::nullopt);
    EXPECT_EQ(count_of(fixture.store->operations(), kCommit), 1u);
  }
}

// Forwards the background operations to the wrapper and keeps every terminal commit it is asked for;
// every other operation is unsupported.
class CommitTap final : public session::ForwardingStore<CommitTap> {
 public:
  explicit CommitTap(std::shared_ptr<session::SessionStore> inner) : inner_(std::move(inner)) {}

  std::vector<session::BackgroundSubagentTerminalCommit> commits() const {
    std::lock_guard lock(mutex_);
    return commits_;
  }

  session::StoreFuture<session::BackgroundSubagentRecord> commit_background_subagent_terminal(
      session::BackgroundSubagentTerminalCommit commit) override {
    {
      std::lock_guard lock(mutex_);
      commits_.push_back(commit);
    }
    return ForwardingStore::commit_background_subagent_terminal(std::move(commit));
  }

  template <class R, class Role, class... P>
  session::StoreFuture<R> forward(std::string_view, session::StoreFuture<R> (Role::*op)(P...),
                                  std::type_identity_t<P>... args) {
    if constexpr (std::is_same_v<Role, session::BackgroundSubagentStore>) {
      return ((*inner_).*op)(std::forward<P>(args)...);
    } else {
      return session::unsupported_operation<R>();
    }
  }

 private:
  std::shared_ptr<session::SessionStore> inner_;
  mutable std::mutex mutex_;
  std::vector<session::BackgroundSubagentTerminalCommit> commits_;
};

TEST(DurableBackgroundAttempts, UnavailableCommitsAreRetriedWithTheSameEvidence) {
  DurableSupervisorFixture fixture;
  const auto tap = std::make_shared<CommitTap>(fixture.store);
  const auto supervisor = fixture.make_supervisor(tap);
  // Accepted by this supervisor, as the fixture's own would be.
  fixture.supervisor = supervisor;
  const core::SubagentAttemptId attempt("subattempt_retry");
  fixture.accept_running(attempt.str());
  const std::vector<std::chrono::milliseconds> pauses{25ms,   50ms,   100ms,  200ms,  400ms,
                                                      800ms,  1600ms, 3200ms, 5000ms, 5000ms};
  for (std::size_t n = 1; n <= pauses.size(); ++n) {
    fixture.store->fail(std::string(kCommit), n, SessionStoreError::temporarily_unavailable("database is locked"));
  }
  auto recorded = start(supervisor->record_terminal_with_retry(attempt, Status::completed, text_of(70000), std::nullopt));
  const auto commits_made = [&] { return tap->commits().size(); };
  for (std::size_t n = 0; n < pauses.size(); ++n) expect_pause(*fixture.timers, commits_made, n + 1, pauses[n]);
  ASSERT_EQ(recorded.wait_for(5s), std::future_status::ready);
  const auto kept = recorded.get();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->retention_status, BackgroundSubagentRetentionStatus::artifact);

  const auto commits = tap->commits();
  ASSERT_EQ(commits.size(), pauses.size() + 1);
  for (const auto& commit : commits) {
    EXPECT_EQ(commit.canonical_fingerprint(), commits.front().canonical_fingerprint());
    EXPECT_EQ(commit.artifact, commits.front().artifact);
  }
  EXPECT_EQ(kept->completed_at, storage::testing::at(1000)) << "the evidence is the first pass's";

  // Recorded: asked again, the kept result comes back without a store call.
  fixture.store->clear_calls();
  EXPECT_EQ(async::block_on(supervisor->record_terminal_with_retry(attempt, Status::failed, std::nullopt, "late")),
            kept);
  EXPECT_TRUE(fixture.store->calls().empty());
}

TEST(DurableBackgroundAttempts, LostOwnershipAbandonsTheAttempt) {
  const core::SubagentAttemptId attempt("subattempt_lost");
  struct Case {
    const char* name;
    std::function<void(DurableSupervisorFixture&)> lose;
  };
  const Case cases[] = {
      {"the record is missing",
       [&](DurableSupervisorFixture& fixture) {
         ASSERT_TRUE(fixture.supervisor->accept({attempt, "agent_1", "researcher", "look it up", std::nullopt,
                                                 std::string(kParentSession), core::RunId(std::string(kParentRun)),
                                                 false}));
       }},
      {"another host owns the record",
       [&](DurableSupervisorFixture& fixture) {
         fixture.accept_running(attempt.str());
         fixture.rewrite_owner(attempt.str(), "sdk-host-elsewhere");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DurableSupervisorFixture fixture;
    c.lose(fixture);
    auto waiter = fixture.supervisor->changed().register_waiter();

    EXPECT_EQ(async::block_on(fixture.supervisor->record_terminal_with_retry(attempt, Status::completed, "done",
                                                                             std::nullopt)),
              std::nullopt);
    EXPECT_TRUE(waiter.is_raised());
    EXPECT_TRUE(fixture.supervisor->known_task_ids().empty()) << "a waiter sees the attempt unknown";
    EXPECT_FALSE(fixture.supervisor->task_result(attempt).has_value());
    EXPECT_TRUE(fixture.supervisor->with_state(
        [](BackgroundSubagentState& state) { return state.active_conversations.empty(); }));
  }
  // The refused record stays the other host's, not terminal.
  DurableSupervisorFixture fixture;
  fixture.accept_running("subattempt_other");
  fixture.rewrite_owner("subattempt_other", "sdk-host-elsewhere");
  async::block_on(fixture.supervisor->record_terminal_with_retry(core::SubagentAttemptId("subattempt_other"),
                                                                 Status::completed, "done", std::nullopt));
  const auto kept = fixture.load("subattempt_other");
  EXPECT_EQ(kept.execution_status, Durable::running);
  EXPECT_EQ(kept.owner_lease.host_instance_id, "sdk-host-elsewhere");
}

TEST(DurableBackgroundAttempts, WithoutAStoreTheResultIsKeptInMemory) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  const core::SubagentAttemptId attempt("subattempt_m");
  ASSERT_TRUE(supervisor->accept({attempt, "agent_1", "researcher", "p", std::nullopt, std::nullopt, std::nullopt,
                                  false}));
  auto kept = async::block_on(supervisor->record_terminal_with_retry(attempt, Status::completed, "done", std::nullopt));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->result, "done");
  EXPECT_EQ(async::block_on(supervisor->record_terminal_with_retry(core::SubagentAttemptId("subattempt_none"),
                                                                   Status::completed, "done", std::nullopt)),
            std::nullopt);
}

TEST(DurableBackgroundAttempts, DeliveryQueriesFollowParentRunTracking) {
  auto supervisor = BackgroundSubagentSupervisor::with_limits({});
  const core::SubagentAttemptId active("subattempt_1");
  const core::SubagentAttemptId kept("subattempt_2");
  const core::SubagentAttemptId unknown("subattempt_3");
  ASSERT_TRUE(supervisor->accept({active, "agent_1", "researcher", "p", std::nullopt, std::nullopt,
                                  core::RunId("run_tracked"), false}));
  ASSERT_TRUE(supervisor->accept({kept, "agent_2", "researcher", "p", std::nullopt, std::nullopt,
                                  core::RunId("run_other"), false}));
  ASSERT_TRUE(supervisor->record_terminal(kept, Status::completed, "done", std::nullopt));

  EXPECT_TRUE(supervisor->parent_run_is_active(unknown)) << "untracked parent runs count as active";
  EXPECT_TRUE(supervisor->direct_delivery_allowed(active));
  EXPECT_TRUE(supervisor->direct_delivery_allowed(kept));
  EXPECT_FALSE(supervisor->direct_delivery_allowed(unknown));

  supervisor->with_state([](BackgroundSubagentState& state) {
    state.track_parent_runs = true;
    state.active_parent_runs.insert(core::RunId("run_tracked"));
  });
  EXPECT_TRUE(supervisor->parent_run_is_active(active));
  EXPECT_FALSE(supervisor->parent_run_is_active(kept));
  EXPECT_FALSE(supervisor->parent_run_is_active(unknown));
  EXPECT_FALSE(supervisor->direct_delivery_allowed(active));
}

}  // namespace
}  // namespace quorvantis::agent::subagent::supervisor
