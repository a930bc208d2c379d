#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/background_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::BackgroundArtifactQuota;
using session::BackgroundSubagentArtifact;
using session::BackgroundSubagentRecord;
using namespace testing;
using std::chrono::seconds;

const std::string kImmutable = "session record conflict: terminal background attempt a1 is immutable";
const std::string kBadTransition = "session record conflict: invalid terminal background transition for a1";

struct TerminalFixture : StoreFixture {
  TerminalFixture() { seed_parent(store); }

  BackgroundSubagentRecord running(const std::string& attempt_id, const std::string& agent_id = "agent-1") {
    return start_attempt(store, attempt_id, agent_id);
  }
  session::StoreResult<BackgroundSubagentRecord> commit(const BackgroundSubagentRecord& record,
                                                        std::optional<BackgroundSubagentArtifact> artifact = {},
                                                        std::optional<BackgroundArtifactQuota> quota = {}) {
    return await(store.commit_background_subagent_terminal(
        {.record = record, .artifact = std::move(artifact), .quota = quota}));
  }
  std::string fingerprint(const std::string& attempt_id) {
    return text("SELECT terminal_fingerprint FROM background_subagent_records WHERE attempt_id = ?1", attempt_id);
  }
  BackgroundSubagentRecord load(const std::string& attempt_id) {
    return await(store.load_background_subagent(attempt_id)).value();
  }
};

TEST(BackgroundTerminal, AnOutcomeIsCommittedOnceAndThenFrozen) {
  TerminalFixture f;
  const auto done = finished(f.running("a1"), at(1010));
  const auto stored = f.commit(done);
  ASSERT_EQ(outcome(stored), "ok");
  EXPECT_EQ(f.load("a1"), *stored);
  const auto fingerprint = f.fingerprint("a1");
  EXPECT_EQ(fingerprint.rfind("sha256:", 0), 0u);
  EXPECT_EQ(fingerprint.size(), 7u + 64u);

  // Delivery progress since the commit is answered as stored.
  auto claimed = *stored;
  claimed.delivery_status = Delivery::claimed;
  claimed.delivery_claim = session::DurableBackgroundSubagentDeliveryClaim{.claim_id = "c1", .deadline = at(2000)};
  claimed.updated_at = at(1020);
  write_attempt(f.store, claimed);
  EXPECT_EQ(f.commit(done).value(), claimed);
  auto delivered = claimed;
  delivered.delivery_status = Delivery::delivered;
  delivered.delivery_claim.reset();
  delivered.delivered_claim_id = "c1";
  write_attempt(f.store, delivered);
  EXPECT_EQ(f.commit(done).value(), delivered);
  auto heartbeat = done;
  heartbeat.owner_lease.heartbeat_at = at(1005);
  EXPECT_EQ(f.commit(heartbeat).value(), delivered);

  auto other_result = done;
  other_result.result_ref->content = "another answer";
  auto other_status = done;
  other_status.execution_status = Execution::cancelled;
  auto other_time = finished(done, at(1011));
  const auto artifact = artifact_of("art-1", "a1", "the answer");
  const std::vector<std::pair<BackgroundSubagentRecord, std::optional<BackgroundSubagentArtifact>>> others = {
      {other_result, std::nullopt},
      {other_status, std::nullopt},
      {other_time, std::nullopt},
      {finished_as_artifact(done, artifact, at(1010)), artifact},
  };
  for (const auto& [record, with_artifact] : others) {
    const auto quota = with_artifact ? std::optional(BackgroundArtifactQuota{100, 100}) : std::nullopt;
    EXPECT_EQ(outcome(f.commit(record, with_artifact, quota)), kImmutable);
  }
  EXPECT_EQ(f.fingerprint("a1"), fingerprint);
  EXPECT_EQ(f.count("background_subagent_artifacts"), 0);
}

TEST(BackgroundTerminal, ALegacyFinishedRowGetsItsFingerprintFromARepeat) {
  TerminalFixture f;
  const auto done = finished(f.running("a1"), at(1010));
  auto later = done;
  later.delivery_status = Delivery::delivered;
  later.delivered_claim_id = "c1";
  later.updated_at = at(1500);
  write_attempt(f.store, later);
  ASSERT_EQ(f.fingerprint("a1"), "<null>");
  EXPECT_EQ(f.commit(done).value(), later);
  const auto filled = f.fingerprint("a1");
  EXPECT_NE(filled, "<null>");

  f.execute("UPDATE background_subagent_records SET terminal_fingerprint = NULL");
  auto expired = later;
  expired.retention_status = Retention::expired;
  expired.retention_expires_at.reset();
  expired.result_ref->content.reset();
  write_attempt(f.store, expired);
  EXPECT_EQ(outcome(f.commit(done)), kImmutable);
}

std::string python_fingerprint(const std::string& envelope) {
  return python3_tool(R"(import hashlib, json, sys
p = json.load(open(sys.argv[1]))["payload"]
canonical = {
    "schema_version": p["schema_version"], "attempt_id": p["attempt_id"], "agent_id": p["agent_id"],
    "linked_task_id": p.get("linked_task_id"), "subagent_name": p["subagent_name"],
    "namespace_id": p["namespace_id"], "parent_session_id": p["parent_session_id"],
    "parent_run_id": p["parent_run_id"], "child_run_id": p.get("child_run_id"), "profile": p["profile"],
    "owner_host_instance_id": p["owner_lease"]["host_instance_id"],
    "owner_fencing_generation": p["owner_lease"]["fencing_generation"],
    "execution_status": p["execution_status"], "result_ref": p.get("result_ref"),
    "failure_category": p.get("failure_category"), "cancellation_reason": p.get("cancellation_reason"),
    "initial_retention_status": p["retention_status"],
    "initial_retention_expires_at": p.get("retention_expires_at"), "trace_context": p.get("trace_context"),
    "accepted_at": p["accepted_at"], "terminal_at": p.get("terminal_at"), "updated_at": p["updated_at"],
    "artifact": None,
}
text = json.dumps(canonical, separators=(",", ":"), ensure_ascii=False)
domain = b"quorvantis.session.background_subagent.terminal_commit.v1"
assert len(domain) == 57
print("sha256:" + hashlib.sha256(domain + b"\0" + text.encode("utf-8")).hexdigest(), end="")
)",
                      envelope);
}

TEST(BackgroundTerminal, TheStoredFingerprintIsTheCanonicalOne) {
  TerminalFixture f;
  auto running = f.running("a1");
  running.child_run_id = "run_child";
  ASSERT_EQ(outcome(await(f.store.update_background_subagent_execution(running))), "ok");
  auto done = finished(running, at(1010), Execution::failed, "ошибка: the tool broke");
  done.cancellation_reason.reset();
  ASSERT_EQ(outcome(f.commit(done)), "ok");
  const auto envelope = f.text("SELECT record FROM background_subagent_records WHERE attempt_id = 'a1'");
  EXPECT_EQ(python_fingerprint(envelope), f.fingerprint("a1"));
}

TEST(BackgroundTerminal, OnlyTheLiveOwnerEndsAnActiveAttempt) {
  struct Case {
    const char* name;
    base::Timestamp now;
    std::function<BackgroundSubagentRecord(BackgroundSubagentRecord)> request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"at the lease expiry", at(1060), [](auto r) { return finished(r, at(1010)); },
       "session record conflict: background owner lease expired for a1"},
      {"another host", at(1010),
       [](auto r) {
         r.owner_lease.host_instance_id = "host-b";
         return finished(r, at(1010));
       },
       kBadTransition},
      {"another generation", at(1010),
       [](auto r) {
         r.owner_lease.fencing_generation = 7;
         return finished(r, at(1010));
       },
       kBadTransition},
      {"accepted to completed", at(1010), [](auto r) { return finished(acceptance(r.attempt_id), at(1010)); },
       kBadTransition},
      {"earlier updated_at", at(1010), [](auto r) { return finished(r, at(1001)); }, kBadTransition},
  };
  for (const auto& c : cases) {
    TerminalFixture f;
    auto running = f.running("a1");
    if (std::string(c.name) == "accepted to completed") {
      f.execute("DELETE FROM background_subagent_records");
      ASSERT_EQ(outcome(await(f.store.record_background_subagent_acceptance(acceptance("a1")))), "ok");
    }
    const auto before = f.load("a1");
    f.clock->set(c.now);
    EXPECT_EQ(outcome(f.commit(c.request(running))), c.error) << c.name;
    EXPECT_EQ(f.load("a1"), before) << c.name;
    EXPECT_EQ(f.fingerprint("a1"), "<null>") << c.name;
  }
  TerminalFixture f;
  const auto running = f.running("a1");
  auto parent = await(f.store.load_session(core::SessionId("s1"))).value();
  parent.deletion_fence = session::FenceDeleting{.fence_id = "f1", .expected_revision = 1, .requested_by = "ops",
                                                 .started_at = at(0)};
  ASSERT_TRUE(await(f.store.save_session(parent)).has_value());
  EXPECT_EQ(outcome(f.commit(finished(running, at(1010)))),
            "session record conflict: background owner write rejected because parent session is deleting or deleted");
}

TEST(BackgroundTerminal, ArtifactQuota) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::pair<std::string, base::Timestamp>> others;  // live bytes and expiry of other attempts
    std::optional<BackgroundArtifactQuota> quota;
    bool with_artifact;
    bool corrupt_digest;
    std::string error;  // empty: stored
    bool own_row_stored = false;  // a retry: the artifact's own row is already there
    bool others_as_rows = false;  // the other artifacts are rows this store never committed
  };
  const std::string quota_error = "session quota exceeded: background-subagent artifact exceeds host retention quota";
  const std::string limits_error = "session record conflict: background-subagent artifact requires valid host quota limits";
  const std::vector<Case> cases = {
      {"exactly the largest artifact", std::string(10, 'x'), {}, BackgroundArtifactQuota{10, 100}, true, false, ""},
      {"one byte more", std::string(11, 'x'), {}, BackgroundArtifactQuota{10, 100}, true, false, quota_error},
      {"namespace total reaches the limit", std::string(10, 'x'), {{std::string(90, 'y'), at(90000)}},
       BackgroundArtifactQuota{10, 100}, true, false, ""},
      {"namespace total over the limit", std::string(10, 'x'), {{std::string(91, 'y'), at(90000)}},
       BackgroundArtifactQuota{10, 100}, true, false, quota_error},
      {"expired artifacts do not count", std::string(10, 'x'), {{std::string(95, 'y'), at(1010)}},
       BackgroundArtifactQuota{10, 100}, true, false, ""},
      {"rows another writer stored count", std::string(10, 'x'), {{std::string(91, 'y'), at(90000)}},
       BackgroundArtifactQuota{10, 100}, true, false, quota_error, false, true},
      {"a retry does not count its own row", std::string(10, 'x'), {}, BackgroundArtifactQuota{10, 15}, true, false,
       "", true},
      {"zero largest artifact", "x", {}, BackgroundArtifactQuota{0, 100}, true, false, limits_error},
      {"largest above retained", "x", {}, BackgroundArtifactQuota{101, 100}, true, false, limits_error},
      {"artifact without quota", "x", {}, std::nullopt, true, false, limits_error},
      {"quota without artifact", "x", {}, BackgroundArtifactQuota{10, 100}, false, false, limits_error},
      {"digest not of the content", std::string(11, 'x'), {}, BackgroundArtifactQuota{10, 100}, true, true,
       "session record conflict: background-subagent artifact is invalid or already expired"},
  };
  for (const auto& c : cases) {
    TerminalFixture f;
    for (std::size_t i = 0; i < c.others.size(); ++i) {
      const auto id = "other" + std::to_string(i);
      const auto other = artifact_of("art-" + id, id, c.others[i].first, c.others[i].second);
      const auto running = f.running(id, "agent-" + id);
      if (c.others_as_rows) {
        f.execute("INSERT INTO background_subagent_artifacts (artifact_ref, namespace_id, attempt_id, expires_at, "
                  "artifact) VALUES (?1, 'local', ?2, ?3, ?4)",
                  other.artifact_ref, id, format_column_time(other.expires_at),
                  sqlite::serialize_json_record(other).value());
        continue;
      }
      ASSERT_EQ(outcome(f.commit(finished_as_artifact(running, other, at(1005)), other,
                                 BackgroundArtifactQuota{1000, 1000})),
                "ok")
          << c.name;
    }
    f.clock->set(at(1010));
    auto artifact = artifact_of("art-a1", "a1", c.content);
    if (c.corrupt_digest) artifact.digest = session::background_subagent_result_digest("else", std::nullopt);
    const auto done = finished_as_artifact(f.running("a1"), artifact, at(1010));
    if (c.own_row_stored) {
      f.execute("INSERT INTO background_subagent_artifacts (artifact_ref, namespace_id, attempt_id, expires_at, "
                "artifact) VALUES (?1, 'local', 'a1', ?2, ?3)",
                artifact.artifact_ref, format_column_time(artifact.expires_at),
                sqlite::serialize_json_record(artifact).value());
    }
    auto committed = c.with_artifact ? f.commit(done, artifact, c.quota) : f.commit(finished(done, at(1010)), {}, c.quota);
    if (c.error.empty()) {
      ASSERT_EQ(outcome(committed), "ok") << c.name;
      EXPECT_EQ(await(f.store.load_background_subagent_artifact("art-a1")).value(), artifact) << c.name;
      EXPECT_EQ(f.load("a1"), *committed) << c.name;
    } else {
      EXPECT_EQ(outcome(committed), c.error) << c.name;
      EXPECT_EQ(f.load("a1").execution_status, Execution::running) << c.name;
      EXPECT_EQ(f.count("background_subagent_artifacts"), static_cast<std::int64_t>(c.others.size())) << c.name;
    }
  }
}

TEST(BackgroundTerminal, ArtifactsAreStoredWholeAndReadBackChecked) {
  TerminalFixture f;
  const auto artifact = artifact_of("art-1", "a1", "the long answer", at(2000));
  const auto done = finished_as_artifact(f.running("a1"), artifact, at(1010));
  EXPECT_EQ(outcome(await(f.store.record_background_subagent_terminal(done))),
            "session record conflict: artifact retention requires an atomic artifact payload");
  ASSERT_EQ(outcome(f.commit(done, artifact, BackgroundArtifactQuota{100, 100})), "ok");

  auto clash = artifact_of("art-1", "a2", "another answer", at(2000));
  EXPECT_EQ(outcome(f.commit(finished_as_artifact(f.running("a2", "agent-2"), clash, at(1010)), clash,
                             BackgroundArtifactQuota{100, 100})),
            "session record conflict: background-subagent artifact identity conflict");

  f.clock->set(at(1999));
  EXPECT_EQ(await(f.store.load_background_subagent_artifact("art-1")).value(), artifact);
  f.clock->set(at(2000));
  EXPECT_EQ(outcome(await(f.store.load_background_subagent_artifact("art-1"))), "session record not found: art-1");
  EXPECT_EQ(outcome(await(f.store.load_background_subagent_artifact("art-9"))), "session record not found: art-9");
  f.clock->set(at(1500));
  auto corrupted = artifact;
  corrupted.content = "the long answeR";
  f.execute("UPDATE background_subagent_artifacts SET artifact = ?1",
            sqlite::serialize_json_record(corrupted).value());
  EXPECT_EQ(outcome(await(f.store.load_background_subagent_artifact("art-1"))),
            "session record conflict: background-subagent artifact failed integrity validation");
}

}  // namespace
}  // namespace quorvantis::storage
