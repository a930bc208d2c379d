#include "quorvantis/session/store/store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/session/session_testing.hpp"
#include "quorvantis/session/store/executor.hpp"
#include "quorvantis/session/store/recording_store_testing.hpp"

namespace quorvantis::session {
namespace {

using boost::asio::awaitable;
using test_support::kRun;
using test_support::kSession;
using test_support::FencedStore;
using test_support::PlainStore;

// A background store that records terminal background states and offers nothing else.
class TerminalStore : public BackgroundSubagentStore {
 public:
  std::vector<std::string> calls;

  StoreFuture<BackgroundSubagentRecord> record_background_subagent_terminal(BackgroundSubagentRecord record) override {
    calls.push_back("record_background_subagent_terminal");
    record.profile = "recorded";
    co_return record;
  }

  // clang-format off
  StoreFuture<void> drain_background_subagent_operations() override { return unsupported_operation<void>(); }
  StoreFuture<BackgroundSubagentRecord> record_background_subagent_acceptance(BackgroundSubagentRecord) override { return unsupported_operation<BackgroundSubagentRecord>(); }
  StoreFuture<BackgroundSubagentRecord> update_background_subagent_execution(BackgroundSubagentRecord) override { return unsupported_operation<BackgroundSubagentRecord>(); }
  StoreFuture<BackgroundSubagentRecord> heartbeat_background_subagent(const std::string&, const std::string&, std::uint64_t, base::Timestamp) override { return unsupported_operation<BackgroundSubagentRecord>(); }
  StoreFuture<BackgroundSubagentArtifact> load_background_subagent_artifact(const std::string&) override { return unsupported_operation<BackgroundSubagentArtifact>(); }
  StoreFuture<std::vector<BackgroundSubagentRecord>> expire_background_subagent_retention(const std::string&, base::Timestamp, std::size_t) override { return unsupported_operation<std::vector<BackgroundSubagentRecord>>(); }
  StoreFuture<BackgroundSubagentRecord> load_background_subagent(const std::string&) override { return unsupported_operation<BackgroundSubagentRecord>(); }
  StoreFuture<std::vector<BackgroundSubagentRecord>> list_background_subagents(const std::string&, const std::optional<std::string>&, std::size_t) override { return unsupported_operation<std::vector<BackgroundSubagentRecord>>(); }
  StoreFuture<std::vector<BackgroundSubagentRecord>> list_pending_background_subagents(const std::string&, const std::optional<std::string>&, std::size_t) override { return unsupported_operation<std::vector<BackgroundSubagentRecord>>(); }
  StoreFuture<BackgroundSubagentRecord> claim_background_subagent_delivery(const std::string&, DurableBackgroundSubagentDeliveryClaim) override { return unsupported_operation<BackgroundSubagentRecord>(); }
  StoreFuture<BackgroundSubagentRecord> acknowledge_background_subagent_delivery(const std::string&, const std::string&) override { return unsupported_operation<BackgroundSubagentRecord>(); }
  StoreFuture<BackgroundSubagentRecord> release_background_subagent_delivery(const std::string&, const std::string&, std::optional<std::string>) override { return unsupported_operation<BackgroundSubagentRecord>(); }
  StoreFuture<BackgroundSubagentContinuationReceipt> acquire_background_subagent_continuation(AcquireBackgroundSubagentContinuation) override { return unsupported_operation<BackgroundSubagentContinuationReceipt>(); }
  StoreFuture<std::vector<BackgroundSubagentRecord>> reconcile_background_subagents(const std::string&, base::Timestamp) override { return unsupported_operation<std::vector<BackgroundSubagentRecord>>(); }
  // clang-format on
};

template <class T>
std::optional<SessionStoreError> error_of(const StoreResult<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Named arguments: GCC 12 destroys temporaries made inside a co_await expression twice.
struct Arguments {
  RunAdmissionLease lease;
  RunEvidenceCommit commit;
  context::AgentCheckpoint checkpoint;
  std::vector<stream::ReplayEvent> events;
  std::vector<PendingHostEventPublication> publications;
  DurableHostEventQuery host_query;
  DurableHostEventScope scope;
  std::vector<DurableHostEventClass> classes;
  SessionRecord session;
  UpdateManagedSession update;
  AcquireRunAdmission admission;
  RunTerminalProjection projection;
  ManagedSessionTarget session_target;
  ManagedRunTarget run_target;
  AdmitRunControl control;
  std::vector<DurableRunControlStatus> statuses;
  DurableControlReceipt receipt;
  BackgroundSubagentRecord attempt;
  BackgroundSubagentTerminalCommit terminal;
  DurableBackgroundSubagentDeliveryClaim claim;
  AcquireBackgroundSubagentContinuation continuation;
  base::Timestamp now;
  std::string text = "x";
  std::optional<std::string> none;
  std::optional<std::string> parent = "s";
  core::RunId run{"r"};
  core::SessionId session_id{"s"};
};

using Probe = std::function<awaitable<std::optional<SessionStoreError>>(SessionStore&, Arguments&)>;

#define SLOT(name, ...)                                                                            \
  {                                                                                                \
    #name, [](SessionStore& s, [[maybe_unused]] Arguments& a) -> awaitable<std::optional<SessionStoreError>> {      \
      co_return error_of(co_await s.name(__VA_ARGS__));                                            \
    }                                                                                              \
  }

TEST(SessionStore, UnprovidedOperationsAnswerUnsupportedAndTouchNothing) {
  const std::vector<std::pair<std::string, Probe>> slots = {
      SLOT(commit_run_evidence_fenced, a.lease, a.commit),
      SLOT(append_replay_events_fenced, a.lease, a.events),
      SLOT(commit_checkpoint_fenced, a.lease, a.checkpoint),
      SLOT(start_hitl_resume_effect, a.lease, a.run, a.text),
      SLOT(abort_admitted_hitl_resume, a.lease, a.run, a.text, a.text),
      SLOT(enqueue_host_event_publications, a.publications),
      SLOT(pending_host_event_publications, 10),
      SLOT(materialize_host_event_publications, 10),
      SLOT(replay_host_events, a.host_query),
      SLOT(host_event_fence, a.scope, a.classes),
      SLOT(create_session_idempotent, a.session, a.text, a.text),
      SLOT(create_session_idempotent_with_host_events, a.session, a.text, a.text, a.publications),
      SLOT(load_session_mutation_receipt, a.text, a.text, a.text),
      SLOT(update_managed_session, a.update, a.text),
      SLOT(update_managed_session_with_host_events, a.update, a.text, a.publications),
      SLOT(acquire_session_deletion_fence, a.session_id, 1, a.text, a.text, a.text, a.text),
      SLOT(tombstone_session, a.session_id, a.text),
      SLOT(tombstone_session_idempotent_with_host_events, a.session_id, a.text, a.text, a.text, a.publications),
      SLOT(session_continuation_fence, a.text, a.session_id),
      SLOT(acquire_run_admission, a.admission),
      SLOT(load_run_admission_receipt, a.text, a.text, a.text),
      SLOT(heartbeat_run_admission, a.lease, a.now),
      SLOT(release_run_admission, a.lease),
      SLOT(update_run_status_fenced, a.lease, DurableRunStatus::running, a.none),
      SLOT(finalize_run_admission, a.lease, a.projection),
      SLOT(load_run_admission, a.session_target),
      SLOT(reconcile_expired_run_admissions, a.text, a.now),
      SLOT(admit_run_control, a.control),
      SLOT(load_run_control_intent, a.run_target, a.text),
      SLOT(list_run_control_intents, a.run_target, a.statuses, 5),
      SLOT(advance_run_control_intent, a.lease, a.text, std::nullopt, DurableRunControlStatus::delivered,
           a.now),
      SLOT(reconcile_run_control_intent, a.run_target, a.text, a.now),
      SLOT(load_control_receipt, a.run_target, a.text),
      SLOT(reserve_control_receipt, a.receipt),
      SLOT(update_control_receipt_state, a.text, a.text),
      SLOT(drain_background_subagent_operations),
      SLOT(record_background_subagent_acceptance, a.attempt),
      SLOT(update_background_subagent_execution, a.attempt),
      SLOT(heartbeat_background_subagent, a.text, a.text, 1, a.now),
      SLOT(commit_background_subagent_terminal, a.terminal),
      SLOT(load_background_subagent_artifact, a.text),
      SLOT(expire_background_subagent_retention, a.text, a.now, 5),
      SLOT(record_background_subagent_terminal, a.attempt),
      SLOT(load_background_subagent, a.text),
      SLOT(list_background_subagents, a.text, a.none, 5),
      SLOT(list_pending_background_subagents, a.text, a.parent, 5),
      SLOT(claim_background_subagent_delivery, a.text, a.claim),
      SLOT(acknowledge_background_subagent_delivery, a.text, a.text),
      SLOT(release_background_subagent_delivery, a.text, a.text, a.none),
      SLOT(acquire_background_subagent_continuation, a.continuation),
      SLOT(reconcile_background_subagents, a.text, a.now),
  };
  EXPECT_EQ(SessionStoreError::unsupported().detail().size(), 55u);
  for (const auto& [name, probe] : slots) {
    WholeStore<PlainStore> store;
    Arguments arguments;
    const auto error = async::block_on(probe(store, arguments));
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->kind(), SessionStoreError::Kind::Failed) << name;
    EXPECT_EQ(error->display(), "session store failed: session store does not support agent session management")
        << name;
    EXPECT_TRUE(store.calls.empty()) << name;
  }
}

TEST(SessionStore, TerminalCommitFallsBackToTheTerminalRecordOnlyWithoutArtifact) {
  TerminalStore store;
  BackgroundSubagentTerminalCommit commit;
  commit.record.attempt_id = "a1";
  auto recorded = async::block_on(store.commit_background_subagent_terminal(commit));
  ASSERT_TRUE(recorded.has_value()) << recorded.error().display();
  EXPECT_EQ(recorded->attempt_id, "a1");
  EXPECT_EQ(recorded->profile, "recorded");
  EXPECT_EQ(store.calls, std::vector<std::string>{"record_background_subagent_terminal"});

  store.calls.clear();
  commit.artifact = BackgroundSubagentArtifact{};
  auto refused = async::block_on(store.commit_background_subagent_terminal(commit));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SessionStoreError::unsupported());
  EXPECT_TRUE(store.calls.empty());
}

stream::AgentStreamRecord record_at(std::uint64_t sequence) {
  stream::AgentStreamRecord record;
  record.sequence = sequence;
  return record;
}

TEST(SessionStore, DerivedReadsFollowTheProvidedOnes) {
  PlainStore store;
  auto none = async::block_on(store.latest_checkpoint(kSession, kRun));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  context::AgentCheckpoint first, second;
  first.checkpoint_id = core::CheckpointId("ckpt_1");
  second.checkpoint_id = core::CheckpointId("ckpt_2");
  store.checkpoints = {first, second};
  auto latest = async::block_on(store.latest_checkpoint(kSession, kRun));
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->checkpoint_id.str(), "ckpt_2");

  store.records = {record_at(1), record_at(2), record_at(3)};
  const auto sequences = [&](std::optional<std::uint64_t> after) {
    auto records = async::block_on(store.replay_stream_records_after(kSession, kRun, after));
    std::vector<std::uint64_t> out;
    for (const auto& r : records.value()) out.push_back(r.sequence);
    return out;
  };
  EXPECT_EQ(sequences(std::nullopt), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(sequences(1), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(sequences(3), std::vector<std::uint64_t>{});
}

TEST(SessionStore, PrepareContinuationReportsPreparationFailuresAsConflicts) {
  PlainStore store;
  auto missing = async::block_on(store.prepare_continuation(kSession, kRun, false));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SessionStoreError::Kind::NotFound);

  SessionResumeSnapshot snapshot;
  snapshot.session.session_id = kSession;
  snapshot.run.session_id = kSession;
  snapshot.run.run_id = kRun;
  snapshot.run.status = DurableRunStatus::completed;
  store.snapshot = snapshot;
  auto ordinary = async::block_on(store.prepare_continuation(kSession, kRun, false));
  ASSERT_TRUE(ordinary.has_value()) << ordinary.error().display();
  EXPECT_EQ(ordinary->kind, PreparedContinuationKind::Ordinary);

  auto waiting = async::block_on(store.prepare_continuation(kSession, kRun, true));
  ASSERT_FALSE(waiting.has_value());
  EXPECT_EQ(waiting.error().kind(), SessionStoreError::Kind::RecordConflict);
  EXPECT_EQ(waiting.error().display(), "session record conflict: run r is not waiting");
}

TEST(SessionStore, RunPageLimits) {
  for (std::size_t limit : {1u, 200u}) {
    auto query = RunPageQuery::create(7, limit);
    ASSERT_TRUE(query.has_value()) << limit;
    EXPECT_EQ(query->limit(), limit);
    EXPECT_EQ(query->before_sequence(), 7u);
  }
  for (std::size_t limit : {0u, 201u}) {
    auto query = RunPageQuery::create(std::nullopt, limit);
    ASSERT_FALSE(query.has_value()) << limit;
    EXPECT_EQ(query.error(), SessionStoreError::failed("stable page limit must be between 1 and 200"));
  }
}

TEST(SessionStoreExecutor, LeaseSelectsTheFencedCommit) {
  auto store = std::make_shared<FencedStore>();
  SessionStoreExecutor plain(kSession, std::nullopt, store);
  EXPECT_TRUE(plain.requires_durable_hitl_preparation());
  auto stored = async::block_on(plain.checkpoint(context::AgentCheckpoint{}));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(stored->suspends());
  EXPECT_EQ(store->calls, std::vector<std::string>{"commit_checkpoint"});

  store->calls.clear();
  SessionStoreExecutor fenced(kSession, RunAdmissionLease{}, store);
  EXPECT_TRUE(async::block_on(fenced.checkpoint(context::AgentCheckpoint{})).has_value());
  EXPECT_EQ(store->calls, std::vector<std::string>{"commit_checkpoint_fenced"});

  // A store without fenced checkpoints fails every checkpoint of a fenced executor.
  SessionStoreExecutor unsupported(kSession, RunAdmissionLease{}, std::make_shared<PlainStore>());
  auto refused = async::block_on(unsupported.checkpoint(context::AgentCheckpoint{}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "executor failed: session store failed: session store does not support agent session management");
}

TEST(SessionStoreExecutor, StoreErrorsKeepTheirText) {
  auto store = std::make_shared<PlainStore>();
  store->commit_error = SessionStoreError::not_found("run r");
  SessionStoreExecutor executor(kSession, std::nullopt, store);
  auto result = async::block_on(executor.checkpoint(context::AgentCheckpoint{}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "session record not found: run r");
  EXPECT_EQ(result.error().display(), "executor failed: session record not found: run r");
}

}  // namespace
}  // namespace quorvantis::session
