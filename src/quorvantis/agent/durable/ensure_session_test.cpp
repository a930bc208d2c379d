#include "quorvantis/agent/durable/ensure_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "quorvantis/agent/durable/continuation_preparation.hpp"
#include "quorvantis/agent/durable/runtime_testing.hpp"
#include "quorvantis/agent/session/environment_state.hpp"
#include "quorvantis/async/blocking.hpp"
#include "quorvantis/environment/virtual_provider.hpp"
#include "quorvantis/model/test_models.hpp"

namespace quorvantis::agent::durable {
namespace {

using testing::DurableFixture;
using testing::kDurableSession;
using Strings = std::vector<std::string>;

const std::string kSession(kDurableSession);

AgentRuntime durable_runtime(DurableFixture& f, std::optional<session::RunAdmissionLease> lease = std::nullopt) {
  auto agent = AgentBuilder(std::make_shared<model::TestModel>(model::TestModel::with_text("done")));
  auto runtime = AgentRuntimeBuilder(std::move(agent), std::nullopt, std::move(lease))
                     .session_store(f.store)
                     .stream_archive(f.archive)
                     .replay_event_log(f.replay)
                     .durable_session_id(kSession)
                     .build();
  runtime.session().context().agent_registry.insert_or_assign("main", context::AgentInfo("main", "Helper"));
  return runtime;
}

std::string ensure_outcome(AgentRuntime& runtime) {
  auto ensured = async::block_on(ensure_durable_session(runtime));
  return ensured ? std::string("ok") : ensured.error().display();
}

session::SessionRecord stored_record(DurableFixture& f) {
  auto loaded = async::block_on(f.sqlite.load_session(core::SessionId(kSession)));
  EXPECT_TRUE(loaded.has_value());
  return loaded.value_or(session::SessionRecord{});
}

TEST(EnsureDurableSession, AnUnboundRuntimeTouchesNothing) {
  DurableFixture f;
  auto runtime = AgentRuntimeBuilder(AgentBuilder(std::make_shared<model::TestModel>(model::TestModel::with_text("x"))))
                     .build();
  EXPECT_EQ(ensure_outcome(runtime), "ok");
  EXPECT_TRUE(f.store->calls().empty());
}

TEST(EnsureDurableSession, ANewSessionIsSavedWithTheSessionsState) {
  DurableFixture f;
  auto runtime = durable_runtime(f);
  runtime.session().context().trace_snapshot.trace_id = "trace_1";
  EXPECT_EQ(ensure_outcome(runtime), "ok");
  EXPECT_EQ(f.store->calls(), (Strings{"load_session(" + kSession + ")", "save_session(" + kSession + ")",
                                       "pending_stream_publications(" + kSession + ")"}));
  const auto record = stored_record(f);
  EXPECT_EQ(base::to_json_text(record.state), base::to_json_text(runtime.export_full_state().value()));
  EXPECT_EQ(record.trace_context.trace_id, "trace_1");
  EXPECT_EQ(record.metadata, (base::JsonObject{{"agent_id", "main"}, {"agent_name", "Helper"}}));
}

TEST(EnsureDurableSession, ALaterRunKeepsTheRecordsOtherMetadata) {
  DurableFixture f;
  auto record = session::SessionRecord::create(core::SessionId(kSession));
  record.metadata = {{"agent_id", "old"}, {"agent_name", "Old"}, {"project", "kept"}};
  ASSERT_TRUE(async::block_on(f.sqlite.save_session(record)).has_value());
  auto runtime = durable_runtime(f);
  EXPECT_EQ(ensure_outcome(runtime), "ok");
  EXPECT_EQ(stored_record(f).metadata,
            (base::JsonObject{{"agent_id", "main"}, {"agent_name", "Helper"}, {"project", "kept"}}));
}

TEST(EnsureDurableSession, StoreOutcomesAndTheLease) {
  const auto busy = session::SessionStoreError::temporarily_unavailable("database is locked");
  struct Case {
    std::string name;
    bool leased;
    std::function<void(DurableFixture&)> arrange;
    std::string outcome;
    Strings operations;
    // Whether the seeded publication was delivered.
    bool flushed;
  };
  const std::vector<Case> cases = {
      {"a held lease saves nothing but still flushes",
       true,
       [](DurableFixture&) {},
       "ok",
       {"load_session", "pending_stream_publications", "acknowledge_stream_publication",
        "acknowledge_stream_publication"},
       true},
      {"a failing load ends it before the save and the flush",
       false,
       [&](DurableFixture& f) { f.store->fail("load_session", 1, busy); },
       "executor failed: " + busy.display(),
       {"load_session"},
       false},
      {"a failing flush is ignored",
       false,
       [&](DurableFixture& f) { f.store->fail("pending_stream_publications", 1, busy); },
       "ok",
       {"load_session", "save_session", "pending_stream_publications"},
       false},
  };
  for (const auto& c : cases) {
    DurableFixture f;
    f.seed_run("run_1");
    auto runtime = durable_runtime(f, c.leased ? std::optional(session::RunAdmissionLease{}) : std::nullopt);
    c.arrange(f);
    EXPECT_EQ(ensure_outcome(runtime), c.outcome) << c.name;
    EXPECT_EQ(f.store->operations(), c.operations) << c.name;
    EXPECT_EQ(f.sql("SELECT COUNT(*) FROM stream_publication_outbox"), c.flushed ? "0\n" : "1\n") << c.name;
  }
}

// A store that groups them is asked for the load, the save and the read of the pending
// publications at once, and records what the calls record: the session's state, trace and agent,
// and the delivery of what earlier runs left pending.
TEST(EnsureDurableSession, AStoreThatGroupsTheCallsRecordsWhatTheyRecord) {
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped);
    DurableFixture f;
    f.seed_run("run_1");
    auto bare = std::make_shared<storage::SqliteSessionStore>(f.sqlite);
    ASSERT_TRUE(bare->offers_session_ensure());
    EXPECT_FALSE(f.store->offers_session_ensure());
    auto runtime = AgentRuntimeBuilder(AgentBuilder(std::make_shared<model::TestModel>(model::TestModel::with_text("x"))))
                       .session_store(grouped ? std::shared_ptr<session::SessionStore>(bare) : f.store)
                       .stream_archive(f.archive)
                       .replay_event_log(f.replay)
                       .durable_session_id(kSession)
                       .build();
    runtime.session().context().agent_registry.insert_or_assign("main", context::AgentInfo("main", "Helper"));
    runtime.session().context().trace_snapshot.trace_id = "trace_1";
    const auto revision = stored_record(f).revision;
    EXPECT_EQ(ensure_outcome(runtime), "ok");
    EXPECT_EQ(f.store->calls().empty(), grouped);
    const auto record = stored_record(f);
    EXPECT_EQ(base::to_json_text(record.state), base::to_json_text(runtime.export_full_state().value()));
    EXPECT_EQ(record.trace_context.trace_id, "trace_1");
    EXPECT_EQ(record.metadata, (base::JsonObject{{"agent_id", "main"}, {"agent_name", "Helper"}}));
    EXPECT_EQ(record.revision, revision + 1);
    EXPECT_EQ(f.sql("SELECT COUNT(*) FROM stream_publication_outbox"), "0\n");
  }
}

// Over the SQLite store a durable run goes to the blocking pool once to ensure its session, once
// per checkpoint, and once to record its end with the read of the publications it left.
TEST(DurableRunTrips, OneAtTheStartOnePerCheckpointAndOneAtTheEnd) {
  auto store = std::make_shared<storage::SqliteSessionStore>(storage::SqliteSessionStore::in_memory().value());
  auto runtime = AgentRuntimeBuilder(AgentBuilder(std::make_shared<model::TestModel>(model::TestModel::with_text("done"))))
                     .session_store(store)
                     .durable_session_id(kSession)
                     .build();
  auto& pool = async::shared_runtime().blocking();
  for (int i = 0; i < 2000 && !pool.idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto before = pool.submitted();
  const auto outcome = async::block_on(runtime.run("go"));
  const auto trips = pool.submitted() - before;
  ASSERT_TRUE(outcome.has_value());
  const auto checkpoints =
      async::block_on(store->load_checkpoints(core::SessionId(kSession), outcome->result.state.run_id)).value();
  ASSERT_FALSE(checkpoints.empty());
  EXPECT_EQ(trips, checkpoints.size() + 2);
}

TEST(ExportEnvironmentState, TheAttachedProvidersState) {
  auto runtime = AgentRuntimeBuilder(AgentBuilder(std::make_shared<model::TestModel>(model::TestModel::with_text("x"))))
                     .build();
  auto none = async::block_on(agent::export_environment_state(runtime.session()));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  auto provider = std::make_shared<environment::VirtualEnvironmentProvider>(
      environment::VirtualEnvironmentProvider::create("virtual_env"));
  ASSERT_TRUE(runtime.set_environment(provider));
  auto exported = async::block_on(agent::export_environment_state(runtime.session()));
  ASSERT_TRUE(exported.has_value());
  ASSERT_TRUE(exported->has_value());
  auto direct = async::block_on(provider->export_state());
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(base::to_json_text(**exported), base::to_json_text(*direct));
  EXPECT_EQ((*exported)->provider_id, "virtual_env");
}

TEST(ContinuationPreparation, AFailureIsInvalidEvidence) {
  auto failed = continuation_preparation_result(
      std::unexpected(session::ContinuationPreparationError::not_waiting("run_1")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AgentDurabilityError::Kind::InvalidContinuationEvidence);
  EXPECT_EQ(failed.error().display(),
            "invalid durable continuation evidence: " +
                session::ContinuationPreparationError::not_waiting("run_1").display());
}

}  // namespace
}  // namespace quorvantis::agent::durable

namespace quorvantis::agent::durable {
namespace {

TEST(RecordingSessionStore, AHeldCallWaitsForItsRelease) {
  DurableFixture f;
  auto arrived = f.store->hold("load_session", 1);
  auto runtime = durable_runtime(f);
  auto ensured = std::async(std::launch::async, [&] { return ensure_outcome(runtime); });
  async::block_on(arrived.wait());
  EXPECT_EQ(ensured.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_EQ(f.store->operations(), Strings{"load_session"});
  f.store->release("load_session", 1);
  EXPECT_EQ(ensured.get(), "ok");
  EXPECT_EQ(f.store->operations(), (Strings{"load_session", "save_session", "pending_stream_publications"}));
}

}  // namespace
}  // namespace quorvantis::agent::durable
