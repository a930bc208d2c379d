#include "quorvantis/agent/durable/run_evidence.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/runtime_testing.hpp"
#include "quorvantis/agent/live/run_outcome.hpp"
#include "quorvantis/runtime/conventions/stream_push.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent::durable::evidence_commit_test {
namespace {

using runtime::test_support::ScriptedAttempt;
using testing::DurableFixture;
using testing::kDurableSession;
using Strings = std::vector<std::string>;

const std::string kSession(kDurableSession);

// Runs the input live on the runtime's session and writes the result back as a finished run does.
AgentStreamResult run_live(AgentRuntime& runtime, const runtime::AgentInput& input) {
  auto completion = async::block_on(spawn_live_run(runtime.session().agent(), runtime.session().context(), input).complete());
  if (!completion.live_result) throw std::runtime_error(completion.error->display());
  runtime.session().replace_context(completion.live_result->context);
  runtime.session().record_result(completion.live_result->stream_result.result);
  return into_stream_result(std::move(*completion.live_result));
}

std::string persist(AgentRuntime& runtime, const runtime::AgentInput& input, const AgentStreamResult& result,
                    std::optional<core::RunId> restore = std::nullopt) {
  // The session holds the run's state, as after a run that produced the result.
  runtime.session().context().run_id = result.result.state.run_id;
  runtime.session().context().conversation_id = result.result.state.conversation_id;
  auto persisted = async::block_on(testing::persist_stream_result(runtime, input, result, std::move(restore)));
  return persisted ? std::string("ok") : persisted.error().display();
}

// A result made by hand: a run of the given status with no records.
AgentStreamResult bare_result(const std::string& run_id, core::RunLifecycle status, std::string output = "") {
  AgentStreamResult result;
  result.result.output = std::move(output);
  result.result.state.run_id = core::RunId(run_id);
  result.result.state.conversation_id = core::ConversationId("conv_new");
  result.result.state.status = status;
  result.result.state.run_step = 3;
  return result;
}

std::vector<std::uint64_t> sequences(const auto& items) {
  std::vector<std::uint64_t> out;
  for (const auto& item : items) out.push_back(item.sequence);
  return out;
}

std::vector<std::uint64_t> counting(std::size_t n) {
  std::vector<std::uint64_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = i;
  return out;
}

std::string cursor_text(const std::vector<session::StreamCursorRef>& cursors) {
  std::string text;
  for (const auto& cursor : cursors) {
    text += std::string(boost::describe::enum_to_string(cursor.position.family, "?")) + "@" +
            cursor.position.scope.str() + ":" + std::to_string(cursor.position.sequence) + " ";
  }
  return text;
}

std::uint64_t highest_sequence(const runtime::StreamRecords& records) {
  std::uint64_t highest = 0;
  for (const auto& record : records) highest = std::max(highest, record.sequence);
  return highest;
}

TEST(PersistStreamResult, ACompletedRunIsOneCommitOfEverythingItLeft) {
  DurableFixture f;
  auto runtime = f.scripted_runtime({ScriptedAttempt::text("The answer is 42.")});
  runtime.session().context().trace_snapshot.trace_id = "trace_7";
  const auto input = runtime::AgentInput::text("What is the answer?");
  const auto result = run_live(runtime, input);
  const auto run_id = result.result.state.run_id.str();
  const auto scope = "run:" + run_id;
  f.clear_logs();

  EXPECT_EQ(persist(runtime, input, result), "ok");
  EXPECT_EQ(f.store->operations(),
            (Strings{"load_run", "load_checkpoints", "commit_run_evidence", "pending_stream_publications",
                     "acknowledge_stream_publication", "acknowledge_stream_publication"}));
  const auto commits = f.store->commits();
  ASSERT_EQ(commits.size(), 1u);
  const auto& commit = commits[0];

  const auto& run = commit.run;
  EXPECT_EQ(run.run_id.str(), run_id);
  EXPECT_EQ(run.conversation_id, result.result.state.conversation_id);
  EXPECT_EQ(base::to_json_text(run.input), base::to_json_text(input_parts_from_agent_input(input)));
  EXPECT_EQ(run.status, session::DurableRunStatus::completed);
  EXPECT_EQ(run.output_preview, std::optional<std::string>("The answer is 42."));
  EXPECT_TRUE(run.structured_output.is_null());
  EXPECT_EQ(run.trace_context.trace_id, "trace_7");
  EXPECT_FALSE(run.restore_from_run_id.has_value());
  EXPECT_FALSE(run.parent_run_id.has_value());
  EXPECT_FALSE(run.environment_state.has_value());
  EXPECT_EQ(run.metadata.at("run_step"), base::Json(result.result.state.run_step));

  EXPECT_EQ(base::to_json_text(commit.stream_records),
            base::to_json_text(runtime::project_stream_records_for_durable_evidence(result.records)));
  ASSERT_FALSE(commit.display_messages.empty());
  const auto shown = commit.display_messages.size();
  EXPECT_EQ(sequences(commit.display_messages), counting(shown));
  // One replay event per display message, then the completion marker one past the last.
  ASSERT_EQ(commit.replay_events.size(), shown + 1);
  EXPECT_EQ(sequences(commit.replay_events), counting(shown + 1));
  for (std::size_t i = 0; i < shown; ++i) {
    const auto* event = std::get_if<stream::ReplayDisplayMessage>(&commit.replay_events[i].event);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(base::to_json_text(*event->message), base::to_json_text(commit.display_messages[i]));
    EXPECT_EQ(commit.replay_events[i].scope.str(), scope);
  }
  const auto* marker = std::get_if<stream::ReplayTerminal>(&commit.replay_events.back().event);
  ASSERT_NE(marker, nullptr);
  EXPECT_TRUE(std::holds_alternative<stream::RunCompletedMarker>(marker->marker));
  EXPECT_EQ(cursor_text(commit.stream_cursors),
            "raw_runtime@" + scope + ":" + std::to_string(highest_sequence(result.records)) + " display@" + scope +
                ":" + std::to_string(shown - 1) + " replay_event@" + scope + ":" + std::to_string(shown) + " ");

  EXPECT_EQ(commit.context_state.metadata.at("quorvantis.durable_session_id"), kSession);
  EXPECT_EQ(commit.context_state.metadata.at("quorvantis.durable_run_id"), run_id);
  auto stored = async::block_on(f.sqlite.load_checkpoints(core::SessionId(kSession), core::RunId(run_id)));
  ASSERT_TRUE(stored.has_value());
  EXPECT_FALSE(commit.checkpoints.empty());
  EXPECT_EQ(commit.checkpoints, *stored);
  EXPECT_TRUE(commit.approvals.empty());
  EXPECT_TRUE(commit.deferred_tools.empty());
  EXPECT_FALSE(commit.environment_state.has_value());
  EXPECT_FALSE(commit.display_snapshot.has_value());
  EXPECT_TRUE(commit.publication_targets.archive);
  EXPECT_TRUE(commit.publication_targets.replay);
  EXPECT_TRUE(commit.host_event_publications.empty());
  EXPECT_TRUE(commit.related_run_updates.empty());
}

// The commit holds the run's checkpoints as the store lists them, and its run record is the one the
// first checkpoint created: read back, it keeps its creation time, however long the run took.
TEST(PersistStreamResult, TheCommitHoldsTheRunsCheckpointsAsStored) {
  using tools::test_support::call_of;
  struct Case {
    std::string name;
    std::vector<ScriptedAttempt> attempts;
    bool bound_id;
  };
  const std::vector<Case> cases{
      {"answer", {ScriptedAttempt::text("42")}, false},
      {"tool steps",
       {ScriptedAttempt::respond(runtime::test_support::calling({call_of("call_a", "add"), call_of("call_b", "add")})),
        ScriptedAttempt::text("done")},
       false},
      {"bound id", {ScriptedAttempt::text("42")}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<base::ManualClock>(base::system_clock()->now());
    DurableFixture f(clock);
    auto runtime = f.runtime(AgentBuilder(std::make_shared<runtime::test_support::ScriptedStreamModel>(c.attempts))
                                 .tool(tools::test_support::fake_tool("add")));
    if (c.bound_id) runtime.session().context().metadata.insert_or_assign(std::string(session::kDurableRunIdKey), "run_bound");
    const auto input = runtime::AgentInput::text("go");
    const auto result = run_live(runtime, input);
    const auto run_id = result.result.state.run_id.str();
    const auto created = async::block_on(f.sqlite.load_run(core::SessionId(kSession), core::RunId(run_id)));
    ASSERT_TRUE(created.has_value());
    clock->advance(std::chrono::seconds(7));
    f.clear_logs();
    ASSERT_EQ(persist(runtime, input, result), "ok");

    const auto operations = f.store->operations();
    ASSERT_GE(operations.size(), 3u);
    EXPECT_EQ(Strings(operations.begin(), operations.begin() + 3),
              (Strings{"load_run", "load_checkpoints", "commit_run_evidence"}));
    auto commit = f.store->commits().at(0);
    EXPECT_EQ(commit.run.created_at, created->created_at);
    const auto recorded = async::block_on(f.sqlite.load_run(core::SessionId(kSession), core::RunId(run_id)));
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->created_at, created->created_at);
    EXPECT_EQ(recorded->sequence_no, created->sequence_no);
    auto stored = async::block_on(f.sqlite.load_checkpoints(core::SessionId(kSession), core::RunId(run_id)));
    ASSERT_TRUE(stored.has_value());
    ASSERT_FALSE(stored->empty());
    EXPECT_EQ(commit.checkpoints, *stored);
    std::string texts;
    for (const auto& checkpoint : commit.checkpoints) texts += storage::sqlite::serialize_json_record(checkpoint).value() + "\n";
    EXPECT_EQ(f.sql("SELECT record FROM checkpoint_records WHERE run_id = '" + run_id +
                    "' ORDER BY sequence_no, created_at, rowid"),
              texts);
    // Sealed as the store seals: over the run as it stores it, its cursors the commit's.
    commit.checkpoints = std::move(*stored);
    commit.run.stream_cursors = commit.stream_cursors;
    EXPECT_EQ(f.sql("SELECT digest FROM run_evidence_commits WHERE run_id = '" + run_id + "'"),
              commit.digest().value() + "\n");
  }
}

// A store that reads on its commit's trip is asked once for the record, the checkpoints and the
// commit, and records what the three calls record: the run keeps its creation, its number and what
// the run does not write, and the evidence holds the run's checkpoints as stored. A store that logs
// each call does not offer it, so each call reaches it.
TEST(PersistStreamResult, AStoreReadingOnItsCommitsTripRecordsWhatTheCallsRecord) {
  using tools::test_support::call_of;
  auto clock = std::make_shared<base::ManualClock>(base::system_clock()->now());
  DurableFixture f(clock);
  EXPECT_FALSE(f.store->offers_run_completion());
  auto bare = std::make_shared<storage::SqliteSessionStore>(f.sqlite);
  ASSERT_TRUE(bare->offers_run_completion());
  auto runtime =
      AgentRuntimeBuilder(AgentBuilder(std::make_shared<runtime::test_support::ScriptedStreamModel>(std::vector{
                                           ScriptedAttempt::respond(runtime::test_support::calling(
                                               {call_of("call_a", "add"), call_of("call_b", "add")})),
                                           ScriptedAttempt::text("done")}))
                              .tool(tools::test_support::fake_tool("add")))
          .session_store(bare)
          .durable_session_id(std::string(kDurableSession))
          .build();
  const auto input = runtime::AgentInput::text("go");
  const auto result = run_live(runtime, input);
  const core::SessionId session_id(kSession);
  const core::RunId run_id(result.result.state.run_id.str());
  const auto created = async::block_on(f.sqlite.load_run(session_id, run_id));
  ASSERT_TRUE(created.has_value());
  clock->advance(std::chrono::seconds(7));
  ASSERT_EQ(persist(runtime, input, result, core::RunId("run_given")), "ok");

  const auto recorded = async::block_on(f.sqlite.load_run(session_id, run_id));
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->created_at, created->created_at);
  EXPECT_EQ(recorded->sequence_no, created->sequence_no);
  EXPECT_EQ(recorded->status, session::DurableRunStatus::completed);
  EXPECT_EQ(recorded->output_preview, std::optional<std::string>("done"));
  EXPECT_EQ(recorded->restore_from_run_id, std::optional(core::RunId("run_given")));
  EXPECT_EQ(recorded->metadata.at("run_step"), result.result.state.run_step);
  EXPECT_EQ(recorded->conversation_id, result.result.state.conversation_id);
  const auto stored = async::block_on(f.sqlite.load_checkpoints(session_id, run_id));
  ASSERT_TRUE(stored.has_value());
  ASSERT_FALSE(stored->empty());
  EXPECT_EQ(f.sql("SELECT count(*) FROM checkpoint_records WHERE run_id = '" + run_id.str() + "'"),
            std::to_string(stored->size()) + "\n");
  EXPECT_EQ(f.sql("SELECT count(*) FROM run_evidence_commits WHERE run_id = '" + run_id.str() + "'"), "1\n");
  EXPECT_EQ(recorded->latest_checkpoint->checkpoint_id, stored->back().checkpoint_id);
}

TEST(PersistStreamResult, SinksDecideWhatIsProjected) {
  struct Case {
    std::string name;
    bool archive;
    bool replay;
  };
  for (const auto& c : std::vector<Case>{{"both", true, true}, {"archive only", true, false}, {"none", false, false}}) {
    DurableFixture f;
    auto runtime = f.scripted_runtime({ScriptedAttempt::text("done")}, c.archive, c.replay);
    const auto input = runtime::AgentInput::text("go");
    const auto result = run_live(runtime, input);
    ASSERT_EQ(persist(runtime, input, result), "ok") << c.name;
    const auto commit = f.store->commits().at(0);
    EXPECT_EQ(commit.publication_targets.archive, c.archive) << c.name;
    EXPECT_EQ(commit.publication_targets.replay, c.replay) << c.name;
    EXPECT_EQ(commit.display_messages.empty(), !c.archive) << c.name;
    EXPECT_EQ(commit.replay_events.empty(), !c.replay) << c.name;
    // Without projections only the raw records have a cursor.
    EXPECT_EQ(commit.stream_cursors.size(), c.replay ? 3u : c.archive ? 2u : 1u) << c.name;
    EXPECT_EQ(commit.stream_cursors.at(0).position.family, stream::ReplayCursorFamily::raw_runtime) << c.name;
  }
}

TEST(PersistStreamResult, ARunWithoutDisplayRecordsGetsOnlyItsMarker) {
  DurableFixture f;
  auto runtime = f.scripted_runtime({});
  ASSERT_TRUE(async::block_on(f.sqlite.save_session(storage::testing::session_at(kSession))).has_value());
  ASSERT_EQ(persist(runtime, runtime::AgentInput::text("go"), bare_result("run_bare", core::RunLifecycle::completed, "x")),
            "ok");
  const auto commit = f.store->commits().at(0);
  EXPECT_TRUE(commit.display_messages.empty());
  ASSERT_EQ(commit.replay_events.size(), 1u);
  EXPECT_EQ(commit.replay_events[0].sequence, 0u);
  EXPECT_EQ(commit.replay_events[0].scope.str(), "run:run_bare");
  EXPECT_TRUE(std::holds_alternative<stream::ReplayTerminal>(commit.replay_events[0].event));
  EXPECT_EQ(cursor_text(commit.stream_cursors), "replay_event@run:run_bare:0 ");
}

TEST(PersistStreamResult, AWaitingRunListsItsApprovalsAndDeferredCallsWithoutAMarker) {
  DurableFixture f;
  auto write = tools::test_support::fake_tool("write");
  auto build = tools::test_support::fake_tool("build");
  build->handler_ = [](tools::ToolContext, base::Json) -> asio::awaitable<tools::ToolOutcome> {
    co_return std::unexpected(tools::ToolError::call_deferred(base::Json::object(), "build"));
  };
  auto model = std::make_shared<runtime::test_support::ScriptedStreamModel>(std::vector<ScriptedAttempt>{
      ScriptedAttempt::respond(runtime::test_support::calling(
          {tools::test_support::call_of("call_w", "write"), tools::test_support::call_of("call_b", "build")}))});
  auto runtime = f.runtime(AgentBuilder(model).tool(write).tool(build).approval_required_tool("write").value());
  const auto input = runtime::AgentInput::text("write and build");
  const auto result = run_live(runtime, input);
  ASSERT_EQ(result.result.state.status, core::RunLifecycle::waiting);
  ASSERT_EQ(persist(runtime, input, result), "ok");

  const auto commit = f.store->commits().at(0);
  EXPECT_EQ(commit.run.status, session::DurableRunStatus::waiting);
  EXPECT_FALSE(commit.run.output_preview.has_value());
  EXPECT_EQ(commit.replay_events.size(), commit.display_messages.size());
  for (const auto& event : commit.replay_events) EXPECT_FALSE(std::holds_alternative<stream::ReplayTerminal>(event.event));
  ASSERT_EQ(commit.approvals.size(), 1u);
  EXPECT_EQ(commit.approvals[0].action_name, "write");
  EXPECT_EQ(commit.approvals[0].run_id, result.result.state.run_id.str());
  ASSERT_EQ(commit.deferred_tools.size(), 1u);
  EXPECT_EQ(commit.deferred_tools[0].tool_name, "build");
  auto approvals = async::block_on(f.sqlite.load_approvals(core::SessionId(kSession), result.result.state.run_id));
  ASSERT_TRUE(approvals.has_value());
  EXPECT_EQ(approvals->size(), 1u);
}

// The run admitted by a host under a 30-second lease.
session::StoreResult<session::RunAdmissionReceipt> admit(DurableFixture& f, session::RunRecord run,
                                                         const base::Clock& clock) {
  return async::block_on(f.sqlite.acquire_run_admission(
      session::AcquireRunAdmission{.run = std::move(run),
                                   .namespace_id = session::SessionRecord{}.namespace_id,
                                   .host_instance_id = "host",
                                   .admission_id = "admission",
                                   .idempotency_key = "key",
                                   .command_fingerprint = "fingerprint",
                                   .lease_expires_at = clock.now() + std::chrono::seconds(30)}));
}

// The stored record is read back and keeps what the run does not write.
TEST(PersistStreamResult, AnAdmittedRunKeepsWhatTheRunDoesNotWrite) {
  auto clock = std::make_shared<base::ManualClock>(base::system_clock()->now());
  DurableFixture f(clock);
  ASSERT_TRUE(async::block_on(f.sqlite.save_session(session::SessionRecord::create(core::SessionId(kSession), *clock)))
                  .has_value());
  auto stored = session::RunRecord::create(core::SessionId(kSession), core::RunId("run_old"),
                                           core::ConversationId("conv_old"), *clock);
  stored.profile = "fast";
  stored.restore_from_run_id = core::RunId("run_origin");
  auto admitted = admit(f, stored, *clock);
  ASSERT_TRUE(admitted.has_value()) << admitted.error().display();
  const auto before = async::block_on(f.sqlite.load_run(core::SessionId(kSession), core::RunId("run_old"))).value();
  clock->advance(std::chrono::seconds(5));

  auto runtime = f.runtime(
      AgentBuilder(std::make_shared<runtime::test_support::ScriptedStreamModel>(std::vector<ScriptedAttempt>{})),
      true, true, admitted->lease);
  const auto input = runtime::AgentInput::text("again");
  f.clear_logs();
  ASSERT_EQ(persist(runtime, input, bare_result("run_old", core::RunLifecycle::waiting)), "ok");
  EXPECT_EQ(f.store->operations().front(), "load_run");
  auto run = f.store->commits().at(0).run;
  EXPECT_EQ(run.sequence_no, before.sequence_no);
  EXPECT_EQ(run.created_at, before.created_at);
  EXPECT_EQ(run.profile, std::optional<std::string>("fast"));
  EXPECT_EQ(run.conversation_id, core::ConversationId("conv_new"));
  EXPECT_FALSE(run.output_preview.has_value());
  EXPECT_EQ(run.restore_from_run_id, std::optional(core::RunId("run_origin")));

  f.store->fail("commit_run_evidence_fenced", 2, session::SessionStoreError::temporarily_unavailable("kept out"));
  (void)persist(runtime, input, bare_result("run_old", core::RunLifecycle::waiting), core::RunId("run_given"));
  EXPECT_EQ(f.store->commits().at(1).run.restore_from_run_id, std::optional(core::RunId("run_given")));

  // A run the store lacks: looked up all the same, and a new record.
  auto unadmitted = f.scripted_runtime({});
  f.clear_logs();
  ASSERT_EQ(persist(unadmitted, input, bare_result("run_other", core::RunLifecycle::waiting)), "ok");
  EXPECT_EQ(f.store->operations().front(), "load_run");
  EXPECT_FALSE(f.store->commits().back().run.profile.has_value());
}

TEST(PersistStreamResult, StoreFailuresAndTheFence) {
  auto clock = std::make_shared<base::ManualClock>(base::system_clock()->now());
  DurableFixture f(clock);
  ASSERT_TRUE(async::block_on(f.sqlite.save_session(session::SessionRecord::create(core::SessionId(kSession), *clock)))
                  .has_value());
  auto admitted = admit(f, session::RunRecord::create(core::SessionId(kSession), core::RunId("run_fenced"),
                                                      core::ConversationId("conv_1"), *clock),
                        *clock);
  ASSERT_TRUE(admitted.has_value()) << admitted.error().display();
  auto runtime = f.runtime(
      AgentBuilder(std::make_shared<runtime::test_support::ScriptedStreamModel>(std::vector<ScriptedAttempt>{})),
      true, true, admitted->lease);
  const auto input = runtime::AgentInput::text("go");
  f.clear_logs();

  clock->advance(std::chrono::seconds(31));
  const auto outcome = persist(runtime, input, bare_result("run_fenced", core::RunLifecycle::completed, "x"));
  EXPECT_EQ(f.store->operations(), (Strings{"load_run", "load_checkpoints", "commit_run_evidence_fenced"}));
  EXPECT_TRUE(outcome.starts_with("executor failed: ")) << outcome;
  EXPECT_NE(outcome.find("stale fence"), std::string::npos) << outcome;

  const auto busy = session::SessionStoreError::temporarily_unavailable("database is locked");
  f.clear_logs();
  // Calls are counted over the whole test: the fenced attempt above made the first of each.
  f.store->fail("load_checkpoints", 2, busy);
  EXPECT_EQ(persist(runtime, input, bare_result("run_fenced", core::RunLifecycle::completed, "x")),
            "executor failed: " + busy.display());
  EXPECT_EQ(f.store->operations(), (Strings{"load_run", "load_checkpoints"}));
  f.clear_logs();
  f.store->fail("load_checkpoints", 3, session::SessionStoreError::not_found("checkpoints"));
  f.store->fail("commit_run_evidence_fenced", 2, busy);
  EXPECT_EQ(persist(runtime, input, bare_result("run_fenced", core::RunLifecycle::completed, "x")),
            "executor failed: " + busy.display());
  EXPECT_TRUE(f.store->commits().back().checkpoints.empty());
}

TEST(PersistStreamResult, EndToEndOnOneFile) {
  DurableFixture f;
  auto runtime = f.scripted_runtime({ScriptedAttempt::text("All done here.")});
  const auto input = runtime::AgentInput::text("finish");
  const auto result = run_live(runtime, input);
  ASSERT_EQ(persist(runtime, input, result), "ok");
  const auto run_id = result.result.state.run_id.str();
  EXPECT_EQ(f.sql("SELECT json_extract(record, '$.payload.status'), json_extract(record, '$.payload.output_preview') FROM run_records WHERE run_id = '" +
                  run_id + "'"),
            "completed|All done here.\n");
  EXPECT_EQ(f.sql("SELECT COUNT(*) FROM stream_records WHERE run_id = '" + run_id + "'"),
            std::to_string(result.records.size()) + "\n");
  const auto shown = f.store->commits().at(0).display_messages.size();
  EXPECT_EQ(f.sql("SELECT COUNT(*) FROM display_message_records WHERE scope = 'run:" + run_id + "'"),
            std::to_string(shown) + "\n");
  EXPECT_EQ(f.sql("SELECT COUNT(*) FROM replay_events WHERE scope = 'run:" + run_id + "'"),
            std::to_string(shown + 1) + "\n");
  EXPECT_EQ(f.sql("SELECT COUNT(*) FROM stream_publication_outbox"), "0\n");
}

}  // namespace
}  // namespace quorvantis::agent::durable::evidence_commit_test
