#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::PendingStreamPublication;
using session::SessionStoreError;
using session::StreamPublicationTarget;
using testing::at;
using testing::await;
using testing::record;

struct ReadsFixture : testing::StoreFixture {
  const core::SessionId s{"s1"};
  const core::RunId r{"r1"};

  ReadsFixture() {
    auto session = testing::session_at("s1");
    session.state.notes["from"] = "session";
    EXPECT_TRUE(await(store.save_session(session)));
    EXPECT_TRUE(store.append_run_allocated(testing::run_at("s1", "r1")));
  }
  // An outbox entry as the evidence commit writes it.
  void outbox(const std::string& session_id, const std::string& run_id, bool archive, bool replay,
              base::Timestamp created) {
    if (session_id != "s1") {
      EXPECT_TRUE(await(store.save_session(testing::session_at(session_id))));
    }
    EXPECT_TRUE(store.append_run_allocated(testing::run_at(session_id, run_id)));
    const auto entry =
        PendingStreamPublication::create(core::SessionId(session_id), core::RunId(run_id), archive, replay, created);
    execute(
        "INSERT INTO stream_publication_outbox (publication_id, session_id, run_id, record, archive_pending, "
        "replay_pending, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
        entry.publication_id, session_id, run_id, sqlite::serialize_json_record(entry).value(),
        std::int64_t{archive ? 1 : 0}, std::int64_t{replay ? 1 : 0}, format_column_time(created));
  }
  std::vector<std::string> pending() {
    std::vector<std::string> out;
    const auto entries = await(store.pending_stream_publications(s)).value();
    for (const auto& e : entries) {
      out.push_back(e.run_id.str() + (e.archive_pending ? "A" : "") + (e.replay_pending ? "R" : ""));
    }
    return out;
  }
  std::string row(const std::string& run) const {
    return text("SELECT record || archive_pending || replay_pending || updated_at FROM stream_publication_outbox "
                "WHERE run_id = ?1",
                run);
  }
  StoreResult<void> acknowledge(const std::string& run, StreamPublicationTarget target) {
    const auto id = session::publication_id_for("s1", run);
    return await(store.acknowledge_stream_publication(id, target));
  }
};

TEST(SqliteStreamOutbox, AcknowledgementsWalkTheStateTable) {
  ReadsFixture f;
  f.outbox("s1", "rb", true, true, at(5));
  f.outbox("s1", "ra", true, false, at(4));
  f.outbox("s1", "rc", false, true, at(1));
  f.outbox("s2", "rx", true, true, at(0));
  EXPECT_EQ(f.pending(), (std::vector<std::string>{"rcR", "raA", "rbAR"}));

  f.clock->set(at(50));
  ASSERT_TRUE(f.acknowledge("rb", StreamPublicationTarget::archive));
  EXPECT_EQ(f.pending(), (std::vector<std::string>{"rcR", "raA", "rbR"}));
  const auto rb = f.row("rb");
  EXPECT_TRUE(rb.ends_with("01" + format_column_time(at(50)))) << rb;
  EXPECT_NE(rb.find(R"("archive_pending":false,"replay_pending":true)"), std::string::npos) << rb;

  // Again: only the time moves.
  f.clock->set(at(60));
  ASSERT_TRUE(f.acknowledge("rb", StreamPublicationTarget::archive));
  EXPECT_EQ(f.row("rb"), rb.substr(0, rb.size() - format_column_time(at(50)).size()) + format_column_time(at(60)));
  ASSERT_TRUE(f.acknowledge("rb", StreamPublicationTarget::replay));
  EXPECT_EQ(f.row("rb"), "<none>");
  ASSERT_TRUE(f.acknowledge("ra", StreamPublicationTarget::archive));
  EXPECT_EQ(f.pending(), (std::vector<std::string>{"rcR"}));

  const auto before = f.text("SELECT group_concat(record || updated_at) FROM stream_publication_outbox");
  EXPECT_TRUE(await(f.store.acknowledge_stream_publication("publication-sha256:unknown", StreamPublicationTarget::replay)));
  EXPECT_EQ(f.text("SELECT group_concat(record || updated_at) FROM stream_publication_outbox"), before);
}

TEST(SqliteStreamOutbox, EqualTimesListByPublicationId) {
  ReadsFixture f;
  for (const auto* run : {"r2", "r3", "r4"}) f.outbox("s1", run, true, true, at(9));
  std::vector<std::string> ids;
  const auto entries = await(f.store.pending_stream_publications(f.s)).value();
  for (const auto& e : entries) ids.push_back(e.publication_id);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_TRUE(std::ranges::is_sorted(ids));
}

context::AgentCheckpoint checkpoint(const std::string& id, std::uint64_t step, std::optional<std::uint64_t> cursor) {
  context::AgentCheckpoint c;
  c.checkpoint_id = core::CheckpointId(id);
  c.run_id = core::RunId("r1");
  c.run_step = step;
  c.resume.cursor.stream_cursor = cursor;
  return c;
}

session::StreamCursorRef cursor(const std::string& scope, std::uint64_t sequence) {
  return {.position = {.family = stream::ReplayCursorFamily::display, .scope = stream::ReplayScope(scope),
                       .sequence = sequence},
          .created_at = at(0)};
}

std::vector<std::uint64_t> sequences(const std::vector<stream::AgentStreamRecord>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.sequence);
  return out;
}

TEST(SqliteResumeSnapshot, EachPartFromItsSource) {
  ReadsFixture f;
  std::vector<stream::AgentStreamRecord> records;
  for (std::uint64_t s = 1; s <= 10; ++s) records.push_back(record(s));
  ASSERT_TRUE(await(f.store.append_stream_records(f.s, f.r, records)));
  auto snapshot = await(f.store.resume_snapshot(f.s, f.r)).value();
  EXPECT_EQ(snapshot.latest_checkpoint, std::nullopt);
  EXPECT_EQ(sequences(snapshot.stream_records).size(), 10u);
  EXPECT_EQ(snapshot.state, snapshot.session.state);
  EXPECT_EQ(snapshot.state.notes.at("from"), "session");

  // A checkpoint with stream cursor 7: records 8 onwards; one without a cursor: all of them.
  ASSERT_TRUE(await(f.store.append_checkpoint(f.s, checkpoint("ckpt_a", 1, 7))));
  snapshot = await(f.store.resume_snapshot(f.s, f.r)).value();
  EXPECT_EQ(sequences(snapshot.stream_records), (std::vector<std::uint64_t>{8, 9, 10}));
  ASSERT_TRUE(await(f.store.append_checkpoint(f.s, checkpoint("ckpt_b", 2, std::nullopt))));
  snapshot = await(f.store.resume_snapshot(f.s, f.r)).value();
  EXPECT_EQ(snapshot.stream_records.size(), 10u);
  EXPECT_EQ(snapshot.latest_checkpoint->checkpoint_id, core::CheckpointId("ckpt_b"));

  // The run's context row wins even over a newer session state.
  context::ResumableState row_state;
  row_state.started_at = at(3);
  row_state.notes["from"] = "run";
  f.execute("INSERT INTO run_context_records VALUES ('s1', 'r1', ?1, 't')",
            sqlite::serialize_json_record(row_state).value());
  context::ResumableState newer;
  newer.started_at = at(4);
  newer.notes["from"] = "newer session";
  ASSERT_TRUE(await(f.store.save_context_state(f.s, newer)));
  EXPECT_EQ(await(f.store.resume_snapshot(f.s, f.r)).value().state, row_state);

  // Environment: the session's when the run has none, else the run's. Cursors: session's, then run's.
  const session::EnvironmentStateRef session_env{.provider = "local", .reference = "session"};
  ASSERT_TRUE(await(f.store.save_environment_state(f.s, session_env)));
  EXPECT_EQ(await(f.store.resume_snapshot(f.s, f.r)).value().environment_state, session_env);
  auto run = await(f.store.load_run(f.s, f.r)).value();
  run.environment_state = session::EnvironmentStateRef{.provider = "local", .reference = "run"};
  run.stream_cursors = {cursor("run:r1", 2), cursor("run:r1c", 3)};
  f.execute("UPDATE run_records SET record = ?1", sqlite::serialize_json_record(run).value());
  auto session = await(f.store.load_session(f.s)).value();
  session.stream_cursors = {cursor("run:r0", 1), cursor("run:r1", 2)};
  f.execute("UPDATE session_records SET record = ?1", sqlite::serialize_json_record(session).value());
  snapshot = await(f.store.resume_snapshot(f.s, f.r)).value();
  EXPECT_EQ(snapshot.environment_state, run.environment_state);
  EXPECT_EQ(snapshot.stream_cursors, (std::vector<session::StreamCursorRef>{cursor("run:r0", 1), cursor("run:r1", 2),
                                                                            cursor("run:r1", 2), cursor("run:r1c", 3)}));

  f.execute("UPDATE run_context_records SET record = 'not an envelope'");
  EXPECT_FALSE(await(f.store.resume_snapshot(f.s, f.r)).has_value());
}

TEST(SqliteResumeSnapshot, MissingSessionOrRun) {
  ReadsFixture f;
  const core::SessionId missing_session("s9");
  const core::RunId missing_run("r9");
  EXPECT_EQ(await(f.store.resume_snapshot(missing_session, f.r)), std::unexpected(SessionStoreError::not_found("s9")));
  EXPECT_EQ(await(f.store.resume_snapshot(f.s, missing_run)), std::unexpected(SessionStoreError::not_found("s1:r9")));
}

TEST(SqliteCompactTraces, RunTrace) {
  ReadsFixture f;
  auto trace = await(f.store.compact_run_trace(f.s, f.r)).value();
  EXPECT_TRUE(trace.checkpoints.empty());
  EXPECT_EQ(trace.latest_checkpoint, std::nullopt);
  EXPECT_EQ(trace.stream_cursor, std::nullopt);

  for (const auto& [id, step] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"ckpt_z", 3}, {"ckpt_y", 3}, {"ckpt_x", 1}}) {
    ASSERT_TRUE(await(f.store.append_checkpoint(f.s, checkpoint(id, step, std::nullopt))));
  }
  std::vector<stream::AgentStreamRecord> records{record(41), record(7)};
  ASSERT_TRUE(await(f.store.append_stream_records(f.s, f.r, records)));
  for (const auto& [id, status] : std::vector<std::pair<std::string, session::ApprovalStatus>>{
           {"A", session::ApprovalStatus::pending},
           {"B", session::ApprovalStatus::approved},
           {"C", session::ApprovalStatus::pending}}) {
    session::ApprovalRecord approval;
    approval.approval_id = id;
    approval.session_id = "s1";
    approval.run_id = "r1";
    approval.status = status;
    ASSERT_TRUE(await(f.store.append_approval(approval)));
  }
  for (const auto& [id, status] : std::vector<std::pair<std::string, session::ExecutionStatus>>{
           {"D", session::ExecutionStatus::waiting}, {"E", session::ExecutionStatus::completed}}) {
    session::DeferredToolRecord deferred;
    deferred.deferred_id = id;
    deferred.session_id = "s1";
    deferred.run_id = "r1";
    deferred.status = status;
    ASSERT_TRUE(await(f.store.append_deferred_tool(deferred)));
  }
  trace = await(f.store.compact_run_trace(f.s, f.r)).value();
  EXPECT_EQ(trace.checkpoints, (std::vector<core::CheckpointId>{core::CheckpointId("ckpt_x"), core::CheckpointId("ckpt_z"),
                                                                core::CheckpointId("ckpt_y")}));
  EXPECT_EQ(trace.latest_checkpoint, core::CheckpointId("ckpt_y"));
  EXPECT_EQ(trace.approvals, 2u);
  EXPECT_EQ(trace.deferred_tools, 2u);
  EXPECT_EQ(trace.stream_cursor, 41u);

  const core::RunId missing("r9");
  EXPECT_EQ(await(f.store.compact_run_trace(f.s, missing)), std::unexpected(SessionStoreError::not_found("s1:r9")));
}

TEST(SqliteCompactTraces, SessionTrace) {
  testing::StoreFixture f;
  auto session = testing::session_at("s1");
  session.workspace = session::WorkspaceProvenanceRef{.workspace_id = "w1", .provenance_digest = "d1"};
  ASSERT_TRUE(await(f.store.save_session(session)));
  const core::SessionId s("s1");
  auto trace = await(f.store.compact_session_trace(s)).value();
  EXPECT_EQ(trace.runs, 0u);
  EXPECT_EQ(trace.latest_run_id, std::nullopt);
  EXPECT_EQ(trace.last_output_preview, std::nullopt);
  EXPECT_EQ(trace.workspace, "w1");

  auto first = testing::run_at("s1", "r1");
  first.output_preview = "earlier";
  ASSERT_TRUE(f.store.append_run_allocated(first));
  ASSERT_TRUE(f.store.append_run_allocated(testing::run_at("s1", "r2")));
  trace = await(f.store.compact_session_trace(s)).value();
  EXPECT_EQ(trace.runs, 2u);
  EXPECT_EQ(trace.latest_run_id, core::RunId("r2"));
  EXPECT_EQ(trace.last_output_preview, std::nullopt);
  const core::SessionId missing("s9");
  EXPECT_EQ(await(f.store.compact_session_trace(missing)), std::unexpected(SessionStoreError::not_found("s9")));
}

}  // namespace
}  // namespace quorvantis::storage
