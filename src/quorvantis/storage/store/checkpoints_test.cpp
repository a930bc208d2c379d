#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using context::AgentCheckpoint;
using session::DurableRunStatus;
using session::SessionStoreError;
using testing::at;
using testing::await;

AgentCheckpoint checkpoint(const std::string& id, std::uint64_t step) { return testing::checkpoint_at(id, step); }

struct CheckpointFixture : testing::StoreFixture {
  const core::SessionId s{"s1"};
  const core::RunId r{"r1"};

  void with_run() {
    ASSERT_TRUE(await(store.save_session(testing::session_at("s1"))));
    ASSERT_TRUE(store.append_run_allocated(testing::run_at("s1", "r1")));
  }
  session::RunRecord run() { return await(store.load_run(s, r)).value(); }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const auto checkpoints = await(store.load_checkpoints(s, r)).value();
    for (const auto& c : checkpoints) out.push_back(c.checkpoint_id.str());
    return out;
  }
  std::string rows() const {
    return text("SELECT group_concat(checkpoint_id || sequence_no || record, ';') FROM checkpoint_records") +
           text("SELECT group_concat(record, ';') FROM run_records");
  }
};

TEST(SqliteCheckpoints, AppendInsertsOnceAndVerifiesRepeats) {
  CheckpointFixture f;
  f.with_run();
  const auto first = checkpoint("ckpt_a", 4);
  ASSERT_TRUE(await(f.store.append_checkpoint(f.s, first)));
  ASSERT_TRUE(await(f.store.append_checkpoint(f.s, first)));
  EXPECT_EQ(f.count("checkpoint_records"), 1);
  EXPECT_EQ(f.run().revision, 2u);
  EXPECT_EQ(f.run().latest_checkpoint->checkpoint_id, first.checkpoint_id);

  const auto before = f.rows();
  const auto moved = checkpoint("ckpt_a", 6);
  EXPECT_EQ(await(f.store.append_checkpoint(f.s, moved)).error().display(),
            "session store failed: checkpoint conflict for session s1 run r1 at sequence 6 checkpoint ckpt_a");
  EXPECT_EQ(f.rows(), before);

  // Same step, same time: insertion order.
  const auto z = checkpoint("ckpt_z", 9);
  const auto y = checkpoint("ckpt_y", 9);
  ASSERT_TRUE(await(f.store.append_checkpoint(f.s, z)));
  ASSERT_TRUE(await(f.store.append_checkpoint(f.s, y)));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"ckpt_a", "ckpt_z", "ckpt_y"}));

  const core::SessionId other("s9");
  EXPECT_EQ(await(f.store.append_checkpoint(other, first)), std::unexpected(SessionStoreError::not_found("s9:r1")));
  const auto huge = checkpoint("ckpt_h", std::uint64_t{1} << 63);
  EXPECT_EQ(await(f.store.append_checkpoint(f.s, huge)).error().display(),
            "session store failed: out of range integral type conversion attempted");
}

TEST(SqliteCheckpoints, AppendReportsAnUnreadableRunAsItIs) {
  CheckpointFixture f;
  f.with_run();
  auto stored = f.run();
  stored.config_snapshot = session::RuntimeConfigSnapshotRef{.generation = 0, .etag = "e", .materialization_digest = "d"};
  f.execute("UPDATE run_records SET record = ?1", sqlite::serialize_json_record(stored).value());
  const auto c = checkpoint("ckpt_a", 1);
  EXPECT_EQ(await(f.store.append_checkpoint(f.s, c)).error().display(),
            "session store failed: runtime config generation must be positive");
  f.execute("UPDATE run_records SET record = 'not json'");
  auto corrupt = await(f.store.append_checkpoint(f.s, c));
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().kind(), SessionStoreError::Kind::Failed);
  EXPECT_EQ(f.count("checkpoint_records"), 0);
}

TEST(SqliteCheckpoints, CommitCreatesTheSessionAndRun) {
  struct Case {
    core::RunLifecycle lifecycle;
    DurableRunStatus status;
    std::optional<session::RunTerminalError> error;
  };
  using L = core::RunLifecycle;
  const std::vector<Case> cases = {
      {L::starting, DurableRunStatus::running, std::nullopt},
      {L::running, DurableRunStatus::running, std::nullopt},
      {L::waiting, DurableRunStatus::waiting, std::nullopt},
      {L::completed, DurableRunStatus::completed, std::nullopt},
      {L::failed, DurableRunStatus::failed, session::RunTerminalError{"checkpoint_run_failed", "run failed while checkpointing"}},
      {L::cancelled, DurableRunStatus::cancelled,
       session::RunTerminalError{"checkpoint_run_cancelled", "run was cancelled while checkpointing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(session::status_text(c.status)));
    CheckpointFixture f;
    // Another run holds sequence 1 of the session already.
    ASSERT_TRUE(await(f.store.save_session(testing::session_at("s1"))));
    ASSERT_TRUE(f.store.append_run_allocated(testing::run_at("s1", "r0")));
    auto first = checkpoint("ckpt_a", 3);
    first.resume.status = c.lifecycle;
    ASSERT_TRUE(await(f.store.commit_checkpoint(f.s, first)));
    const auto run = f.run();
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.terminal_error, c.error);
    EXPECT_EQ(run.revision, 1u);
    EXPECT_EQ(run.sequence_no, 2u);
    ASSERT_TRUE(run.latest_checkpoint.has_value());
    EXPECT_EQ(run.latest_checkpoint->node, "ToolCall");
    EXPECT_EQ(run.latest_checkpoint->created_at, f.clock->now());
    EXPECT_EQ(await(f.store.load_checkpoints(f.s, f.r)).value().at(0).node, core::AgentExecutionNode::tool_call);
    EXPECT_EQ(await(f.store.load_session(f.s)).value().head_run_id, f.r);
  }

  CheckpointFixture f;
  ASSERT_TRUE(await(f.store.commit_checkpoint(f.s, checkpoint("ckpt_a", 3))));
  EXPECT_EQ(f.run().sequence_no, 1u);
  EXPECT_EQ(await(f.store.load_session(f.s)).value().active_run_id, f.r);
  ASSERT_TRUE(await(f.store.commit_checkpoint(f.s, checkpoint("ckpt_b", 4))));
  EXPECT_EQ(f.run().revision, 2u);
}

// A checkpoint rewrites only the session's run projection: the state and metadata it was saved
// with read back equal, and its stored text is the one the whole record is written as.
TEST(SqliteCheckpoints, CommitKeepsTheSessionsStateAndMetadata) {
  CheckpointFixture f;
  auto saved = testing::session_at("s1");
  model::ModelRequest prompt;
  model::UserPromptPart part;
  part.content.push_back(model::TextContent{"a question \"quoted\" \u00e9"});
  prompt.parts.push_back(std::move(part));
  saved.state.message_history.emplace_back(std::move(prompt));
  saved.state.message_history.emplace_back(model::ModelResponse::text("an answer"));
  saved.metadata = {{"agent_id", "agent_1"}, {"nested", base::Json{{"b", 2}, {"a", base::Json::array({1, 2.5})}}}};
  ASSERT_TRUE(await(f.store.save_session(saved)));

  ASSERT_TRUE(await(f.store.commit_checkpoint(f.s, checkpoint("ckpt_a", 1))));
  ASSERT_TRUE(await(f.store.commit_checkpoint(f.s, checkpoint("ckpt_b", 2))));
  const auto loaded = await(f.store.load_session(f.s)).value();
  EXPECT_EQ(base::to_json_text(loaded.state), base::to_json_text(saved.state));
  EXPECT_EQ(loaded.metadata, saved.metadata);
  EXPECT_EQ(loaded.head_run_id, f.r);
  EXPECT_EQ(loaded.active_run_id, f.r);
  EXPECT_EQ(loaded.revision, saved.revision + 2);
  EXPECT_EQ(f.text("SELECT record FROM session_records"), sqlite::serialize_json_record(loaded).value());
}

session::RunAdmissionLease lease(const std::string& run, base::Timestamp expires) {
  return {.target = {.namespace_id = "local", .session_id = "s1", .run_id = run},
          .admission_id = "adm_1",
          .host_instance_id = "host_1",
          .fencing_generation = 3,
          .lease_expires_at = expires};
}

// A run killed in the middle stays its session's active run, in no lease; the session's next run
// ends it once nothing has written it for as long as a lease lasts, and leaves it otherwise.
TEST(SqliteCheckpoints, ANewRunEndsTheUnownedRunItTakesTheSessionFrom) {
  struct Case {
    const char* name;
    core::RunLifecycle earlier;
    int quiet_seconds;
    bool leased;
    DurableRunStatus after;
  };
  const std::vector<Case> cases = {
      {"dead", core::RunLifecycle::running, 30, false, DurableRunStatus::cancelled},
      {"recent", core::RunLifecycle::running, 29, false, DurableRunStatus::running},
      {"waiting", core::RunLifecycle::waiting, 3600, false, DurableRunStatus::waiting},
      {"leased", core::RunLifecycle::running, 3600, true, DurableRunStatus::running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CheckpointFixture f;
    auto earlier = testing::checkpoint_at("ckpt_0", 1, "r0");
    earlier.resume.status = c.earlier;
    ASSERT_TRUE(await(f.store.commit_checkpoint(f.s, earlier)));
    if (c.leased) {
      f.execute("INSERT INTO run_admissions (namespace_id, session_id, run_id, generation, host_instance_id, "
                "lease_expires_at, record) VALUES ('local', 's1', 'rx', 3, 'host_1', ?1, ?2)",
                format_column_time(at(0)), sqlite::serialize_json_record(lease("rx", at(0))).value());
    }
    f.clock->advance(std::chrono::seconds(c.quiet_seconds));
    ASSERT_TRUE(await(f.store.commit_checkpoint(f.s, checkpoint("ckpt_a", 1))));
    const auto ended = await(f.store.load_run(f.s, core::RunId("r0"))).value();
    EXPECT_EQ(ended.status, c.after);
    if (c.after == DurableRunStatus::cancelled) {
      EXPECT_EQ(ended.terminal_error->code, "admission_lease_expired");
      EXPECT_EQ(ended.updated_at, f.clock->now());
      EXPECT_EQ(f.count("host_event_publication_outbox"), 2);  // its change and its output
    }
    EXPECT_EQ(await(f.store.load_session(f.s)).value().active_run_id, f.r);
  }
}

TEST(SqliteCheckpoints, FencedCommitNeedsTheLiveLease) {
  CheckpointFixture f;
  f.with_run();
  const auto stored_lease = lease("r1", at(1500));
  f.execute(
      "INSERT INTO run_admissions (namespace_id, session_id, run_id, generation, host_instance_id, lease_expires_at, "
      "record) VALUES ('local', 's1', 'r1', 3, 'host_1', ?1, ?2)",
      format_column_time(stored_lease.lease_expires_at), sqlite::serialize_json_record(stored_lease).value());
  const auto before = f.rows();

  const auto first = checkpoint("ckpt_a", 1);
  EXPECT_EQ(await(f.store.commit_checkpoint_fenced(lease("r2", at(1500)), first)).error().display(),
            "session record conflict: checkpoint does not match admission target");
  auto other_host = stored_lease;
  other_host.host_instance_id = "host_2";
  EXPECT_EQ(await(f.store.commit_checkpoint_fenced(other_host, first)),
            std::unexpected(SessionStoreError::stale_fence("stale admission owner")));
  EXPECT_EQ(f.rows(), before);

  ASSERT_TRUE(await(f.store.commit_checkpoint_fenced(stored_lease, first)));
  EXPECT_EQ(f.run().revision, 2u);

  f.clock->set(at(1500));  // expiry not later than now
  const auto second = checkpoint("ckpt_b", 2);
  EXPECT_EQ(await(f.store.commit_checkpoint_fenced(stored_lease, second)),
            std::unexpected(SessionStoreError::stale_fence("run admission lease expired")));
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"ckpt_a"}));
  // The stored checkpoint again: no lease check.
  EXPECT_TRUE(await(f.store.commit_checkpoint_fenced(stored_lease, first)));
  f.execute("DELETE FROM run_admissions");
  EXPECT_TRUE(await(f.store.commit_checkpoint_fenced(stored_lease, first)));
  EXPECT_EQ(await(f.store.commit_checkpoint_fenced(stored_lease, second)),
            std::unexpected(SessionStoreError::stale_fence("run has no active owner lease")));
}

TEST(SqliteCheckpoints, LatestIsTheLastInsertedReference) {
  CheckpointFixture f;
  f.with_run();
  EXPECT_EQ(await(f.store.latest_checkpoint(f.s, f.r)).value(), std::nullopt);
  const core::RunId missing("r9");
  EXPECT_EQ(await(f.store.latest_checkpoint(f.s, missing)), std::unexpected(SessionStoreError::not_found("s1:r9")));

  const auto five = checkpoint("ckpt_5", 5);
  const auto three = checkpoint("ckpt_3", 3);
  ASSERT_TRUE(await(f.store.append_checkpoint(f.s, five)));
  ASSERT_TRUE(await(f.store.append_checkpoint(f.s, three)));
  EXPECT_EQ(await(f.store.latest_checkpoint(f.s, f.r)).value(), three);
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"ckpt_3", "ckpt_5"}));

  auto dangling = f.run();
  dangling.latest_checkpoint->checkpoint_id = core::CheckpointId("ckpt_gone");
  f.execute("UPDATE run_records SET record = ?1", sqlite::serialize_json_record(dangling).value());
  EXPECT_EQ(await(f.store.latest_checkpoint(f.s, f.r)),
            std::unexpected(SessionStoreError::not_found("checkpoint ckpt_gone referenced by run r1")));
}

}  // namespace
}  // namespace quorvantis::storage
