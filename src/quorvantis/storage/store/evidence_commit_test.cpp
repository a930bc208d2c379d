#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/storage/replay/stream_archive.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statement_replay_testing.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::DurableRunStatus;
using session::RunEvidenceCommit;
using session::SessionStoreError;
using testing::at;
using testing::await;
using testing::record;

stream::DisplayMessage message(const std::string& run, std::uint64_t sequence) {
  stream::DisplayMessage m;
  m.sequence = sequence;
  m.session_id = "s";
  m.run_id = run;
  m.timestamp = at(static_cast<std::int64_t>(sequence));
  m.payload = {{"text", "hello"}};
  return m;
}

context::AgentCheckpoint checkpoint(const std::string& run, const std::string& id, std::uint64_t step) {
  context::AgentCheckpoint c;
  c.checkpoint_id = core::CheckpointId(id);
  c.run_id = core::RunId(run);
  c.conversation_id = core::ConversationId("conv_1");
  c.node = core::AgentExecutionNode::tool_call;
  c.resume.node = c.node;
  c.run_step = step;
  c.resume.run_step = step;
  c.state.run_id = c.run_id;
  c.state.conversation_id = c.conversation_id;
  c.state.run_step = step;
  return c;
}

RunEvidenceCommit commit_of(const std::string& run, std::uint64_t records = 3) {
  RunEvidenceCommit c;
  c.run = testing::run_at("s", run, at(100));
  c.run.status = DurableRunStatus::completed;
  c.run.output_preview = "done";
  c.context_state.started_at = at(1);
  c.context_state.notes["k"] = "v";
  for (std::uint64_t s = 1; s <= records; ++s) {
    c.stream_records.push_back(record(s));
    c.display_messages.push_back(message(run, s));
    c.replay_events.push_back(stream::ReplayEvent{
        .scope = stream::ReplayScope("run:" + run), .sequence = s, .timestamp = at(static_cast<std::int64_t>(s))});
  }
  c.stream_cursors.push_back(session::StreamCursorRef{
      .position = {.family = stream::ReplayCursorFamily::raw_runtime,
                   .scope = stream::ReplayScope("run:" + run),
                   .sequence = records},
      .created_at = at(100)});
  c.publication_targets = {.archive = true, .replay = true};
  return c;
}

// A store and the storage it was made from, sharing one connection.
struct EvidenceFixture {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(at(1000));
  SqliteStorage storage = SqliteStorage::from_connection(sqlite::open_in_memory_sqlite_connection().value()).value();
  SqliteSessionStore store = storage.session_store().with_clock(clock);

  EvidenceFixture() { EXPECT_TRUE(await(store.save_session(testing::session_at("s")))); }

  StoreResult<session::RunRecord> commit(RunEvidenceCommit c) { return await(store.commit_run_evidence(std::move(c))); }
  template <class... Values>
  std::string text(const std::string& sql, const Values&... values) const {
    auto guard = storage.lock().value();
    auto statement = guard->prepare(sql).value();
    EXPECT_TRUE(statement.bind_all(values...).has_value());
    if (!statement.step().value()) return "<none>";
    return statement.optional_text(0).value().value_or("<null>");
  }
  template <class... Values>
  void execute(const std::string& sql, const Values&... values) const {
    auto guard = storage.lock().value();
    ASSERT_TRUE(guard->execute(sql, values...).has_value());
  }
};

// A text of every row of the tables a commit writes.
std::string snapshot_of(const EvidenceFixture& f) {
  std::string out;
  for (const auto* query : {
           "SELECT group_concat(record || updated_at, ';') FROM session_records",
           "SELECT group_concat(record || sequence_no || updated_at, ';') FROM run_records",
           "SELECT group_concat(digest, ';') FROM run_evidence_commits",
           "SELECT group_concat(record, ';') FROM hitl_resume_claims",
           "SELECT group_concat(record, ';') FROM run_context_records",
           "SELECT group_concat(record, ';') FROM stream_records",
           "SELECT group_concat(record, ';') FROM checkpoint_records",
           "SELECT group_concat(record, ';') FROM approval_records",
           "SELECT group_concat(record, ';') FROM deferred_tool_records",
           "SELECT group_concat(record, ';') FROM display_message_records",
           "SELECT group_concat(record, ';') FROM replay_events",
           "SELECT group_concat(record, ';') FROM display_snapshot_records",
           "SELECT group_concat(record || archive_pending || replay_pending, ';') FROM stream_publication_outbox",
           "SELECT group_concat(record, ';') FROM host_event_publication_outbox",
           "SELECT last_sequence || '' FROM host_event_outbox_state",
       }) {
    out += f.text(query);
    out += '\n';
  }
  return out;
}

TEST(RunEvidenceCommit, TheStoredDigestAndPublicationAreThoseOfTheCommit) {
  EvidenceFixture f;
  auto c = commit_of("r1");
  c.checkpoints = {checkpoint("r1", "ckpt_1", 1), checkpoint("r1", "ckpt_2", 2)};
  auto sent = c;
  sent.run.stream_cursors = sent.stream_cursors;
  ASSERT_TRUE(f.commit(c).has_value());
  EXPECT_EQ(f.text("SELECT digest FROM run_evidence_commits WHERE run_id = ?1", "r1"), sent.digest().value());

  const auto text = f.text("SELECT record FROM stream_publication_outbox WHERE run_id = ?1", "r1");
  auto publication = sqlite::deserialize_json_record<session::PendingStreamPublication>(text);
  ASSERT_TRUE(publication.has_value()) << text;
  EXPECT_EQ(publication->stream_records, c.stream_records);
  EXPECT_EQ(publication->display_messages, c.display_messages);
  EXPECT_EQ(publication->replay_events, c.replay_events);
  EXPECT_EQ(sqlite::serialize_json_record(*publication).value(), text);
}

// A commit of `records` stream records and `checkpoints` checkpoints of about `bytes` each, whose
// texts hold `text`.
RunEvidenceCommit commit_holding(const std::string& run, const std::string& text, std::uint64_t records,
                                 std::uint64_t checkpoints, std::size_t bytes) {
  auto c = commit_of(run, records);
  c.context_state.notes["text"] = text;
  for (auto& r : c.stream_records) r = record(r.sequence, text);
  std::string blob;
  while (blob.size() < bytes) blob += text;
  for (std::uint64_t step = 1; step <= checkpoints; ++step) {
    auto& added = c.checkpoints.emplace_back(checkpoint(run, "ckpt_" + std::to_string(step), step));
    added.metadata["blob"] = blob;
  }
  return c;
}

// The stored digest is the hash of the commit's whole canonical text, however its texts read and
// however long they are (the long ones are hashed on the blocking pool): checked by a repeat
// (accepted, nothing written) and by a changed commit (refused).
TEST(RunEvidenceCommit, TheDigestIsThatOfTheWholeTextWhereverItIsHashed) {
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t records;
    std::uint64_t checkpoints;
    std::size_t bytes;
    bool stored_before = false;
  };
  const std::vector<Case> cases = {
      {"empty lists", "x", 0, 0, 0},
      {"escapes", "\"q\" \\ \t\n\r\x01\x1f/", 2, 2, 100},
      {"non-ASCII", "h\u00e9llo \u2713 \U0001d11e", 2, 2, 100},
      {"invalid UTF-8", "a\xff\xfe\xc3(b", 2, 2, 100},
      {"large", "tool output line\n", 3, 13, 200'000},
      {"large escapes", "\"\\\t\u00e9\x02", 2, 3, 300'000},
      {"large, stored before", "x\"y", 1, 4, 100'000, true},
      {"large, one checkpoint", "z", 0, 1, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceFixture f;
    auto commit = commit_holding("r1", c.text, c.records, c.checkpoints, c.bytes);
    if (c.stored_before) {
      for (const auto& stored : commit.checkpoints) {
        ASSERT_TRUE(await(f.store.commit_checkpoint(core::SessionId("s"), stored)));
      }
    }
    auto sent = commit;
    sent.run.stream_cursors = sent.stream_cursors;
    const auto committed = f.commit(commit);
    ASSERT_TRUE(committed.has_value()) << committed.error().display();
    EXPECT_EQ(f.text("SELECT digest FROM run_evidence_commits WHERE run_id = ?1", "r1"), sent.digest().value());
    const auto before = snapshot_of(f);
    const auto repeated = f.commit(commit);
    ASSERT_TRUE(repeated.has_value()) << repeated.error().display();
    EXPECT_EQ(base::to_json_text(*repeated), base::to_json_text(*committed));
    auto changed = commit;
    changed.context_state.notes["text"] = c.text + ".";
    EXPECT_EQ(f.commit(changed).error().display(),
              "session store failed: run evidence conflict for session s and run r1");
    EXPECT_EQ(snapshot_of(f), before);
  }
}

// A value that cannot be written fails the commit as the digest fails on it, and nothing is
// written, however long the rest of the commit.
TEST(RunEvidenceCommit, AValueThatCannotBeWrittenFailsAsTheDigest) {
  struct Case {
    base::Json raw;
    std::string error;
  };
  const std::vector<Case> cases = {
      {base::Json(3),
       "session store failed: cannot serialize tagged newtype variant ReplayEventKind::Raw containing an integer"},
      {base::Json{{"kind", "x"}}, "session store failed: cannot serialize tagged newtype variant "
                                  "ReplayEventKind::Raw containing the tag key `kind`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EvidenceFixture f;
    const auto before = snapshot_of(f);
    auto commit = commit_holding("r1", "x", 2, 3, 300'000);
    commit.replay_events.push_back(stream::ReplayEvent{.scope = stream::ReplayScope("run:r1"), .sequence = 9,
                                                       .event = stream::ReplayRaw{c.raw}});
    EXPECT_EQ(commit.digest().error().display(), c.error);
    EXPECT_EQ(f.commit(commit).error().display(), c.error);
    EXPECT_EQ(snapshot_of(f), before);
  }
}

// The commit never waits for its digest's job while that is queued: with every thread of the
// blocking pool held, it hashes the digest itself and completes.
TEST(RunEvidenceCommit, ACommitWithThePoolHeldHashesItsDigestItself) {
  EvidenceFixture f;
  auto& pool = async::shared_runtime().blocking();
  constexpr int kThreads = 64;  // the pool's limit
  std::atomic<int> held{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < kThreads; ++i) {
    pool.submit([&] {
      ++held;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  for (int i = 0; i < 20'000 && held.load() < kThreads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(held.load(), kThreads);
  const auto submitted = pool.submitted();
  auto commit = commit_holding("r1", "x", 2, 4, 300'000);
  auto sent = commit;
  sent.run.stream_cursors = sent.stream_cursors;
  auto committing = std::async(std::launch::async, [&] { return f.storage.commit_run_evidence(commit); });
  const auto status = committing.wait_for(std::chrono::seconds(60));
  const bool completed_while_held = status == std::future_status::ready;
  const auto offered = pool.submitted() - submitted;
  release = true;
  ASSERT_TRUE(completed_while_held);
  const auto committed = committing.get();
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  EXPECT_EQ(offered, 1u);
  EXPECT_EQ(f.text("SELECT digest FROM run_evidence_commits WHERE run_id = ?1", "r1"), sent.digest().value());
}

TEST(RunEvidenceCommit, ARepeatReturnsTheStoredRunAndDifferentEvidenceIsRefused) {
  EvidenceFixture f;
  const auto first = f.commit(commit_of("r1"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  EXPECT_EQ(first->revision, 1u);
  EXPECT_EQ(first->sequence_no, 1u);
  const auto before = snapshot_of(f);

  int observed = 0;
  auto storage_commit = [&](RunEvidenceCommit c) {
    return f.storage.commit_run_evidence_observed(std::move(c), [&](sqlite::Connection&) -> StoreResult<void> {
      ++observed;
      return {};
    });
  };
  auto again = storage_commit(commit_of("r1"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(observed, 0);
  EXPECT_EQ(snapshot_of(f), before);

  auto more = commit_of("r1", 4);
  EXPECT_EQ(f.commit(more).error().display(), "session store failed: run evidence conflict for session s and run r1");
  EXPECT_EQ(snapshot_of(f), before);

  // A new run: the observer is called once, before anything is written.
  auto second = storage_commit(commit_of("r2"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(observed, 1);
  EXPECT_EQ(second->sequence_no, 2u);
}

session::RunAdmissionLease lease_for(const std::string& run, base::Timestamp expires) {
  return {.target = {.namespace_id = "local", .session_id = "s", .run_id = run},
          .admission_id = "adm_1",
          .host_instance_id = "host_1",
          .fencing_generation = 1,
          .lease_expires_at = expires};
}

void admit(const EvidenceFixture& f, const session::RunAdmissionLease& lease) {
  f.execute(
      "INSERT INTO run_admissions (namespace_id, session_id, run_id, generation, host_instance_id, lease_expires_at, "
      "record) VALUES ('local', 's', ?1, 1, 'host_1', ?2, ?3)",
      lease.target.run_id, format_column_time(lease.lease_expires_at),
      sqlite::serialize_json_record(lease).value());
}

TEST(RunEvidenceCommit, FencedByTheAdmissionLease) {
  EvidenceFixture f;
  const auto wrong_target = std::string("session record conflict: run evidence does not match admission target");
  const auto other = lease_for("r9", at(5000));
  {
    // Refused before the lock: the test holds it meanwhile.
    auto guard = f.storage.lock().value();
    auto refused = std::async(std::launch::async, [&] { return f.storage.commit_run_evidence_fenced(commit_of("r1"), other); });
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(refused.get().error().display(), wrong_target);
  }
  const auto before = snapshot_of(f);
  const auto expired = lease_for("r1", at(500));
  admit(f, expired);
  EXPECT_EQ(await(f.store.commit_run_evidence_fenced(expired, commit_of("r1"))),
            std::unexpected(SessionStoreError::stale_fence("run admission lease expired")));
  EXPECT_EQ(snapshot_of(f), before);

  // The fence reads the store's clock: a lease far in its future is live.
  auto far = lease_for("r1", *base::parse_rfc3339("2200-01-01T00:00:00Z"));
  f.execute("DELETE FROM run_admissions");
  admit(f, far);
  const auto committed = await(f.store.commit_run_evidence_fenced(far, commit_of("r1")));
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  // Released afterwards: a retry of the sealed evidence still succeeds; another target never does.
  f.execute("DELETE FROM run_admissions");
  EXPECT_EQ(await(f.store.commit_run_evidence_fenced(far, commit_of("r1"))), committed);
  EXPECT_EQ(await(f.store.commit_run_evidence_fenced(other, commit_of("r1"))).error().display(), wrong_target);
}

TEST(RunEvidenceCommit, TheStorageFenceJudgesTheLeaseByTheStorageClock) {
  // Each lease is live by one of the two clocks and over by the other.
  const auto far = *base::parse_rfc3339("2200-01-01T00:00:00Z");
  struct Case {
    const char* name;
    base::Timestamp now;
    base::Timestamp lease_end;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"live by the fixed clock, over by the system clock", at(1000), at(2000), "ok"},
      {"over by the fixed clock, live by the system clock", far + std::chrono::hours(1), far,
       "session stale fence: run admission lease expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceFixture f;
    f.clock->set(c.now);
    const auto storage = f.storage.with_clock(f.clock);
    EXPECT_EQ(storage.session_store().clock(), f.clock);
    const auto lease = lease_for("r1", c.lease_end);
    admit(f, lease);
    const auto committed = storage.commit_run_evidence_fenced(commit_of("r1"), lease);
    EXPECT_EQ(committed ? "ok" : committed.error().display(), c.outcome);
  }
}

TEST(RunEvidenceCommit, ACommitReadBackAndSentAgainIsTheSameCommit) {
  EvidenceFixture f;
  // Not started: the context state is written without "started_at".
  auto sent = commit_of("r1");
  sent.context_state.started_at = base::Timestamp{};
  const auto first = f.commit(sent);
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const auto before = snapshot_of(f);

  auto read_back = base::from_json_text<RunEvidenceCommit>(base::to_json_text(sent));
  ASSERT_TRUE(read_back.has_value()) << read_back.error().display();
  const auto again = f.commit(std::move(*read_back));
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(snapshot_of(f), before);
}

session::ApprovalRecord pending_approval(const std::string& run) {
  session::ApprovalRecord a;
  a.approval_id = "A";
  a.session_id = "s";
  a.run_id = run;
  a.action_id = "call_1";
  a.action_name = "delete";
  a.created_at = at(1);
  a.updated_at = at(1);
  return a;
}

TEST(RunEvidenceCommit, RelatedRunsNeedTheirStartedClaim) {
  EvidenceFixture f;
  // A waiting run with a pending approval.
  auto waiting = commit_of("r0", 1);
  waiting.run.status = DurableRunStatus::waiting;
  waiting.run.output_preview.reset();
  waiting.approvals.push_back(pending_approval("r0"));
  waiting.publication_targets = {};
  ASSERT_TRUE(f.commit(waiting));

  const auto claim = [&](session::HitlResumeClaimState state) {
    f.execute("DELETE FROM hitl_resume_claims");
    const session::HitlResumeClaim c{.claim_id = "claim_1", .session_id = core::SessionId("s"),
                                     .run_id = core::RunId("r0"), .state = state, .created_at = at(2)};
    f.execute("INSERT INTO hitl_resume_claims (session_id, run_id, claim_id, record, created_at) "
              "VALUES ('s', 'r0', 'claim_1', ?1, 't')",
              sqlite::serialize_json_record(c).value());
  };
  auto resolved = pending_approval("r0");
  resolved.status = session::ApprovalStatus::approved;
  resolved.decision = session::ApprovalDecision{.status = session::ApprovalStatus::approved, .decided_at = at(3)};
  resolved.updated_at = at(3);
  const auto resume = [&](std::optional<std::string> claim_id, DurableRunStatus expected) {
    auto c = commit_of("r1");
    c.run.restore_from_run_id = core::RunId("r0");
    c.related_run_updates.push_back(session::RelatedRunUpdate{.run_id = core::RunId("r0"),
                                                              .expected_status = expected,
                                                              .status = DurableRunStatus::completed,
                                                              .resume_claim_id = std::move(claim_id),
                                                              .output_preview = "resumed",
                                                              .approvals = {resolved}});
    return c;
  };

  struct Case {
    const char* what;
    std::optional<session::HitlResumeClaimState> stored;
    std::optional<std::string> claim_id;
    DurableRunStatus expected;
    std::string error;
  };
  using State = session::HitlResumeClaimState;
  const std::vector<Case> cases = {
      {"no claim id", State::started, std::nullopt, DurableRunStatus::waiting,
       "session store failed: related run update r0 requires an exclusive resume claim"},
      {"no claim row", std::nullopt, "claim_1", DurableRunStatus::waiting,
       "session store failed: related run r0 has no active resume claim"},
      {"admitted, not started", State::admitted, "claim_1", DurableRunStatus::waiting,
       "session store failed: started resume claim conflict for related run r0"},
      {"another claim id", State::started, "claim_2", DurableRunStatus::waiting,
       "session store failed: started resume claim conflict for related run r0"},
      {"wrong expected status", State::started, "claim_1", DurableRunStatus::running,
       "session store failed: related run r0 status conflict: expected running, found waiting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    f.execute("DELETE FROM hitl_resume_claims");
    if (c.stored) claim(*c.stored);
    const auto before = snapshot_of(f);
    EXPECT_EQ(f.commit(resume(c.claim_id, c.expected)).error().display(), c.error);
    EXPECT_EQ(snapshot_of(f), before);
  }

  claim(State::started);
  ASSERT_TRUE(f.commit(resume("claim_1", DurableRunStatus::waiting)));
  EXPECT_EQ(f.text("SELECT COUNT(*) || '' FROM hitl_resume_claims"), "0");
  const core::SessionId s("s");
  const core::RunId r0("r0");
  const auto related = await(f.store.load_run(s, r0)).value();
  EXPECT_EQ(related.status, DurableRunStatus::completed);
  EXPECT_EQ(related.output_preview, "resumed");
  EXPECT_EQ(await(f.store.load_approvals(s, r0)).value(), std::vector<session::ApprovalRecord>{resolved});
  const auto session = await(f.store.load_session(s)).value();
  EXPECT_EQ(session.head_run_id, core::RunId("r1"));
  EXPECT_EQ(session.active_run_id, std::nullopt);
}

// The checkpoint a run's reference names, re-offered by its commit, is verified against its row
// once: the latest checkpoint is taken from that, not read again. A row the store wrote with the
// kept text and nothing changed since is verified unread.
TEST(RunEvidenceCommit, ALatestCheckpointTheCommitOffersAgainIsReadOnce) {
  for (const bool written_by_the_store : {true, false}) {
    SCOPED_TRACE(written_by_the_store);
    EvidenceFixture f;
    const core::SessionId s("s");
    const auto offered = checkpoint("r1", "ckpt_a", 3);
    ASSERT_TRUE(await(f.store.commit_checkpoint(s, offered)));
    if (!written_by_the_store) {
      // The same text again, by a statement of no store operation.
      f.execute("UPDATE checkpoint_records SET record = record || '' WHERE checkpoint_id = 'ckpt_a'");
    }
    auto commit = commit_of("r1");
    commit.checkpoints = {offered};
    commit.run.latest_checkpoint =
        session::CheckpointRef{.checkpoint_id = core::CheckpointId("ckpt_a"), .run_id = core::RunId("r1"),
                               .sequence = 3, .node = "stale", .created_at = at(7)};
    sqlite3* db = f.storage.lock().value()->handle();
    testing::StatementTrace trace(db, true);
    const auto committed = f.commit(commit).value();
    const auto capture = trace.finish();
    const auto reads = std::ranges::count_if(capture.all, [](const std::string& sql) {
      return sql.starts_with("SELECT record FROM checkpoint_records") && sql.find("'ckpt_a'") != std::string::npos;
    });
    EXPECT_EQ(reads, written_by_the_store ? 0 : 1);
    ASSERT_TRUE(committed.latest_checkpoint.has_value());
    EXPECT_EQ(committed.latest_checkpoint->node, "ToolCall");
    EXPECT_EQ(committed.latest_checkpoint->created_at, at(7));
  }
}

TEST(RunEvidenceCommit, LatestCheckpoint) {
  EvidenceFixture f;
  const core::SessionId s("s");
  // No reference, checkpoints in the commit: the last of them, at the run's update time.
  auto with_checkpoints = commit_of("r1");
  with_checkpoints.checkpoints = {checkpoint("r1", "ckpt_a", 1), checkpoint("r1", "ckpt_b", 2)};
  const auto first = f.commit(with_checkpoints).value();
  ASSERT_TRUE(first.latest_checkpoint.has_value());
  EXPECT_EQ(first.latest_checkpoint->checkpoint_id, core::CheckpointId("ckpt_b"));
  EXPECT_EQ(first.latest_checkpoint->node, "ToolCall");
  EXPECT_EQ(first.latest_checkpoint->created_at, at(100));

  // No reference, no checkpoints: none.
  EXPECT_EQ(f.commit(commit_of("r2")).value().latest_checkpoint, std::nullopt);

  // A reference to a stored checkpoint: rebuilt from it, keeping the reference's time.
  auto referring = commit_of("r3");
  referring.checkpoints = {checkpoint("r3", "ckpt_c", 4)};
  referring.run.latest_checkpoint =
      session::CheckpointRef{.checkpoint_id = core::CheckpointId("ckpt_c"), .run_id = core::RunId("r3"),
                             .sequence = 4, .node = "stale", .storage_ref = "x", .created_at = at(7)};
  const auto third = f.commit(referring).value();
  EXPECT_EQ(third.latest_checkpoint->node, "ToolCall");
  EXPECT_EQ(third.latest_checkpoint->storage_ref, std::nullopt);
  EXPECT_EQ(third.latest_checkpoint->created_at, at(7));

  auto mismatch = commit_of("r4");
  mismatch.checkpoints = {checkpoint("r4", "ckpt_d", 4)};
  mismatch.run.latest_checkpoint = session::CheckpointRef{
      .checkpoint_id = core::CheckpointId("ckpt_d"), .run_id = core::RunId("r4"), .sequence = 5, .created_at = at(7)};
  EXPECT_EQ(f.commit(mismatch).error().display(),
            "session store failed: latest checkpoint sequence mismatch for run r4: reference 5, checkpoint 4");
  auto dangling = mismatch;
  dangling.run.latest_checkpoint->checkpoint_id = core::CheckpointId("ckpt_gone");
  EXPECT_EQ(f.commit(dangling), std::unexpected(SessionStoreError::not_found("checkpoint ckpt_gone referenced by run r4")));
  const core::RunId r4("r4");
  EXPECT_EQ(await(f.store.load_run(s, r4)), std::unexpected(SessionStoreError::not_found("s:r4")));
}

TEST(RunEvidenceCommit, OutboxEntryFollowsThePublicationTargets) {
  struct Case {
    session::StreamPublicationTargets targets;
    std::string row;
  };
  const std::vector<Case> cases = {
      {{.archive = false, .replay = false}, "<null>"},
      {{.archive = true, .replay = false}, "1/0"},
      {{.archive = true, .replay = true}, "1/1"},
  };
  for (const auto& c : cases) {
    EvidenceFixture f;
    auto commit = commit_of("r1");
    commit.publication_targets = c.targets;
    ASSERT_TRUE(f.commit(commit));
    EXPECT_EQ(f.text("SELECT group_concat(archive_pending || '/' || replay_pending) FROM stream_publication_outbox"),
              c.row);
  }
  EvidenceFixture f;
  auto commit = commit_of("r1");
  ASSERT_TRUE(f.commit(commit));
  EXPECT_EQ(f.text("SELECT publication_id FROM stream_publication_outbox"),
            "publication-sha256:3ddf49e86878ceda0ceeaf556f0d4ec01b41d9e1c0e6a620d09a6966d76f626b");
  // The run publications were queued with the commit.
  EXPECT_NE(f.text("SELECT COUNT(*) || '' FROM host_event_publication_outbox"), "0");
}

TEST(RunEvidenceCommit, RowsStoredBeforeMustBeEqual) {
  EvidenceFixture f;
  const core::SessionId s("s");
  const core::RunId r1("r1");
  ASSERT_TRUE(f.store.append_run_allocated(testing::run_at("s", "r1")));
  std::vector<stream::AgentStreamRecord> early{record(1), record(2)};
  ASSERT_TRUE(await(f.store.append_stream_records(s, r1, early)));
  SqliteStreamArchive archive(f.storage.connection());
  std::vector<stream::DisplayMessage> shown{message("r1", 1)};
  ASSERT_TRUE(await(archive.append_display_messages(stream::ReplayScope("run:r1"), shown)));
  const auto committed = f.commit(commit_of("r1"));
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  EXPECT_EQ(committed->revision, 3u);

  ASSERT_TRUE(f.store.append_run_allocated(testing::run_at("s", "r2")));
  const core::RunId r2("r2");
  std::vector<stream::AgentStreamRecord> other{record(2, "different")};
  ASSERT_TRUE(await(f.store.append_stream_records(s, r2, other)));
  EXPECT_EQ(f.commit(commit_of("r2")).error().display(),
            "session store failed: stream record conflict for session s run r2 at sequence 2");
  auto changed_message = message("r3", 2);
  changed_message.payload = {{"text", "changed"}};
  std::vector<stream::DisplayMessage> changed{changed_message};
  ASSERT_TRUE(await(archive.append_display_messages(stream::ReplayScope("run:r3"), changed)));
  EXPECT_EQ(f.commit(commit_of("r3")).error().display(),
            "session store failed: display event conflict for scope run:r3 at sequence 2");
}

// The grouped operations are the calls they group, one after another on one trip: the session's
// load, its save and the read of its pending publications; the run completion's commit and that
// read. An error ends the group where it arises, and what follows is not asked.
TEST(GroupedOperations, ASessionEnsureIsTheLoadTheSaveAndThePendingRead) {
  const core::SessionId s("s");
  const core::SessionId fresh("s_fresh");
  struct Case {
    std::string name;
    const core::SessionId* session;
    // What `record_of` answers: the loaded record with a mark, none, or an error.
    enum { save, skip, fail } answer;
    std::string outcome;
    std::string loaded;  // what `record_of` was given
    bool read;           // whether the pending publications were read
  };
  const std::vector<Case> cases{
      {"stored, saved", &s, Case::save, "ok", "s", true},
      {"none stored, saved", &fresh, Case::save, "ok", "session record not found: s_fresh", true},
      {"not saved", &s, Case::skip, "ok", "s", true},
      {"refused", &s, Case::fail, "session store failed: refused", "s", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EvidenceFixture f;
    ASSERT_TRUE(f.commit(commit_of("r1")).has_value());
    const auto before = f.text("SELECT record || updated_at FROM session_records WHERE session_id = ?1", c.session->str());
    const auto pending = await(f.store.pending_stream_publications(*c.session)).value();
    const auto stored_before = await(f.store.load_session(*c.session));
    const auto revision = stored_before ? stored_before->revision : 0;
    f.clock->advance(std::chrono::seconds(5));
    std::string loaded;
    std::optional<StoreResult<std::vector<session::PendingStreamPublication>>> read;
    session::SessionEnsure ensure{
        .session_id = *c.session,
        .record_of = [&](StoreResult<session::SessionRecord> got) -> StoreResult<std::optional<session::SessionRecord>> {
          loaded = got ? got->session_id.str() : got.error().display();
          if (c.answer == Case::fail) return std::unexpected(SessionStoreError::failed("refused"));
          if (c.answer == Case::skip) return std::nullopt;
          auto record = got ? std::move(*got) : testing::session_at(c.session->str());
          record.metadata.insert_or_assign("mark", "m");
          return std::optional(std::move(record));
        },
        .pending_publications = [&](auto answer) { read = std::move(answer); }};
    EXPECT_EQ(testing::outcome(await(f.store.ensure_session(std::move(ensure)))), c.outcome);
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(read.has_value(), c.read);
    if (read) {
      EXPECT_EQ(read->value(), pending);
    }
    const auto after = f.text("SELECT record || updated_at FROM session_records WHERE session_id = ?1", c.session->str());
    if (c.answer != Case::save) {
      EXPECT_EQ(after, before);
      continue;
    }
    // Saved as `save_session` saves: its next revision, at the store's time.
    const auto stored = await(f.store.load_session(*c.session)).value();
    EXPECT_EQ(stored.metadata.at("mark"), "m");
    EXPECT_EQ(stored.revision, c.session == &s ? revision + 1 : 1u);
    if (c.session == &s) {
      EXPECT_EQ(stored.updated_at, f.clock->now());
    }
  }
  EXPECT_TRUE(EvidenceFixture().store.offers_session_ensure());
}

TEST(GroupedOperations, ARunCompletionReadsThePendingPublicationsOnlyAfterItsCommit) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused);
    EvidenceFixture f;
    std::optional<StoreResult<std::vector<session::PendingStreamPublication>>> read;
    session::RunCompletion completion{
        .session_id = core::SessionId("s"),
        .run_id = core::RunId("r1"),
        .lease = std::nullopt,
        .commit_of_run = [&](StoreResult<session::RunRecord>) -> StoreResult<RunEvidenceCommit> {
          if (refused) return std::unexpected(SessionStoreError::failed("refused"));
          return commit_of("r1");
        },
        .checkpoints_of = [](auto) -> StoreResult<std::vector<context::AgentCheckpoint>> { return {}; },
        .pending_publications = [&](auto answer) { read = std::move(answer); }};
    const auto committed = await(f.store.commit_run_completion(std::move(completion)));
    EXPECT_EQ(committed.has_value(), !refused);
    EXPECT_EQ(read.has_value(), !refused);
    const auto pending = await(f.store.pending_stream_publications(core::SessionId("s"))).value();
    EXPECT_EQ(pending.size(), refused ? 0u : 1u);
    if (read) {
      EXPECT_EQ(read->value(), pending);
    }
  }
}

}  // namespace
}  // namespace quorvantis::storage
