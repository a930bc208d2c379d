// Fenced evidence writes: the evidence commit, the checkpoint commit and the replay-event append
// land only while the caller's lease is the session's live admission.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/store/admission_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::DurableRunStatus;
using session::RunAdmissionLease;
using session::SessionStoreError;
using testing::at;
using testing::await;
using testing::Coordination;
using Kind = SessionStoreError::Kind;

context::AgentCheckpoint checkpoint_of(const std::string& run, const std::string& id, std::uint64_t step) {
  return testing::checkpoint_at(id, step, run);
}

stream::ReplayEvent event_of(const std::string& run, std::uint64_t sequence, std::int64_t second = 1) {
  return stream::ReplayEvent{.scope = stream::run_scope(run), .sequence = sequence, .timestamp = at(second)};
}

session::RunEvidenceCommit evidence_of(const std::string& session_id, const std::string& run) {
  session::RunEvidenceCommit commit;
  commit.run = testing::run_at(session_id, run, at(100));
  commit.run.status = DurableRunStatus::completed;
  commit.run.output_preview = "done";
  commit.replay_events.push_back(event_of(run, 1));
  return commit;
}

// Every row a fenced write could leave.
std::string rows_of(Coordination& c) {
  return c.text(
      "SELECT (SELECT COUNT(*) FROM replay_events) || ' ' || (SELECT COUNT(*) FROM checkpoint_records) || ' ' || "
      "(SELECT COUNT(*) FROM run_evidence_commits) || ' ' || (SELECT group_concat(record, '|') FROM run_records)");
}

using FencedWrite = std::function<StoreResult<void>(SqliteSessionStore&, const RunAdmissionLease&)>;

const std::vector<std::pair<std::string, FencedWrite>>& fenced_writes() {
  static const std::vector<std::pair<std::string, FencedWrite>> writes = {
      {"evidence commit",
       [](SqliteSessionStore& store, const RunAdmissionLease& lease) -> StoreResult<void> {
         auto committed =
             await(store.commit_run_evidence_fenced(lease, evidence_of(lease.target.session_id, lease.target.run_id)));
         if (!committed) return base::forward_error(committed);
         return {};
       }},
      {"replay append",
       [](SqliteSessionStore& store, const RunAdmissionLease& lease) {
         const auto& run = lease.target.run_id;
         return await(store.append_replay_events_fenced(lease, {event_of(run, 1), event_of(run, 2)}));
       }},
      {"checkpoint commit",
       [](SqliteSessionStore& store, const RunAdmissionLease& lease) {
         return await(store.commit_checkpoint_fenced(lease, checkpoint_of(lease.target.run_id, "ckpt_1", 1)));
       }},
  };
  return writes;
}

TEST(FencedWrites, OutcomeOfTheFence) {
  struct Case {
    std::string name;
    std::function<void(RunAdmissionLease&)> caller;
    base::Timestamp now;
    std::string error;  // empty: lands
  };
  const std::vector<Case> cases = {
      {"no admission row", [](auto& l) { l.target.session_id = "s2"; }, at(1000), "run has no active owner lease"},
      {"another run", [](auto& l) { l.target.run_id = "r9"; }, at(1000), "stale admission owner"},
      {"another admission id", [](auto& l) { l.admission_id = "a9"; }, at(1000), "stale admission owner"},
      {"another host", [](auto& l) { l.host_instance_id = "host-9"; }, at(1000), "stale admission owner"},
      {"another generation", [](auto& l) { l.fencing_generation = 7; }, at(1000), "stale admission owner"},
      {"own lease expiring exactly now", [](auto&) {}, testing::lease_end(), "run admission lease expired"},
      {"own live lease", [](auto&) {}, at(1059), ""},
  };
  for (const auto& [write_name, write] : fenced_writes()) {
    for (const auto& test : cases) {
      SCOPED_TRACE(write_name + ": " + test.name);
      Coordination c;
      c.add_session("s2");
      c.add_run("s2", "r1", DurableRunStatus::queued);
      auto lease = c.admit(c.command("s1", "r1")).lease;
      test.caller(lease);
      c.first_clock->set(test.now);
      const auto before = rows_of(c);
      auto outcome = write(c.first, lease);
      if (test.error.empty()) {
        EXPECT_TRUE(outcome.has_value()) << outcome.error().display();
        EXPECT_NE(rows_of(c), before);
      } else {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind(), Kind::StaleFence);
        EXPECT_EQ(outcome.error().detail(), test.error);
        EXPECT_EQ(rows_of(c), before);
      }
    }
  }
}

TEST(FencedWrites, ReplayAppend) {
  Coordination c;
  const auto lease = c.admit(c.command("s1", "r1")).lease;
  auto stale = lease;
  stale.fencing_generation = 9;

  // An empty list still passes the fence and writes nothing.
  EXPECT_EQ(await(c.first.append_replay_events_fenced(stale, {})).error().detail(), "stale admission owner");
  EXPECT_TRUE(await(c.first.append_replay_events_fenced(lease, {})).has_value());
  EXPECT_EQ(c.count("replay_events"), 0);

  const std::vector<stream::ReplayEvent> events = {event_of("r1", 1), event_of("r1", 2)};
  for (int repeat = 0; repeat < 2; ++repeat) {
    EXPECT_TRUE(await(c.second.append_replay_events_fenced(lease, events)).has_value());
  }
  EXPECT_EQ(c.count("replay_events"), 2);
  EXPECT_EQ(c.text("SELECT created_at FROM replay_events WHERE sequence_no = 1"), "2026-07-21T10:15:01+00:00");

  struct Refusal {
    std::string name;
    RunAdmissionLease lease;
    std::vector<stream::ReplayEvent> events;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"one sequence, two contents",
       lease,
       {event_of("r1", 3, 5), event_of("r1", 3, 6)},
       "session store failed: replay event conflict for scope run:r1 at sequence 3"},
      {"another run's scope under a stale fence",
       stale,
       {event_of("r1", 4), event_of("r2", 5)},
       "session record conflict: replay event scope run:r2 does not match admission run r1"},
      {"a sequence beyond the column",
       lease,
       {event_of("r1", 4), event_of("r1", std::uint64_t{1} << 63)},
       "session store failed: out of range integral type conversion attempted"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    auto refused = await(c.first.append_replay_events_fenced(refusal.lease, refusal.events));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), refusal.error);
    EXPECT_EQ(c.count("replay_events"), 2);
  }
  {
    // Refused before the database: the connection stays locked meanwhile.
    auto guard = c.first.lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(await(c.first.append_replay_events_fenced(stale, {event_of("r2", 1)})).error().kind(),
              Kind::RecordConflict);
  }
  EXPECT_TRUE(c.outside_check().empty());
}

TEST(FencedWrites, IdenticalRepeatsNeedNoFence) {
  Coordination c;
  const auto lease = c.admit(c.command("s1", "r1")).lease;
  ASSERT_TRUE(await(c.first.commit_checkpoint_fenced(lease, checkpoint_of("r1", "ckpt_1", 1))).has_value());
  const auto committed = await(c.first.commit_run_evidence_fenced(lease, evidence_of("s1", "r1")));
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  c.execute("DELETE FROM run_admissions");

  EXPECT_EQ(await(c.second.commit_run_evidence_fenced(lease, evidence_of("s1", "r1"))), committed);
  EXPECT_TRUE(await(c.second.commit_checkpoint_fenced(lease, checkpoint_of("r1", "ckpt_1", 1))).has_value());
  EXPECT_EQ(await(c.second.commit_checkpoint_fenced(lease, checkpoint_of("r1", "ckpt_2", 2))).error().detail(),
            "run has no active owner lease");
  EXPECT_EQ(await(c.second.commit_checkpoint_fenced(lease, checkpoint_of("r2", "ckpt_3", 1))).error().display(),
            "session record conflict: checkpoint does not match admission target");
}

// Runner 1 keeps writing while store 2, whose clock runs ahead, sees its lease expired and takes the
// session over. Whatever runner 1 believes, the two never both write.
TEST(FencedWrites, RaceOfLeaseFencingAcrossHosts) {
  Coordination c;
  const auto first_lease = c.admit(c.command("s1", "r1")).lease;
  c.second_clock->set(at(1061));  // store 2 is ahead: for it the lease has expired

  std::atomic<bool> taken_over{false};
  std::vector<std::string> successes;
  std::vector<bool> outcomes;
  std::thread runner([&] {
    for (std::uint64_t step = 1; step <= 40; ++step) {
      auto appended = await(c.first.append_replay_events_fenced(first_lease, {event_of("r1", step)}));
      outcomes.push_back(appended.has_value());
      if (appended) successes.push_back("event " + std::to_string(step));
      if (!appended) {
        EXPECT_EQ(appended.error().detail(), "stale admission owner");
      }
      auto id = "ckpt_" + std::to_string(step);
      auto checked = await(c.first.commit_checkpoint_fenced(first_lease, checkpoint_of("r1", id, step)));
      outcomes.push_back(checked.has_value());
      if (checked) successes.push_back(id);
    }
  });
  std::thread taker([&] {
    auto command = c.command("s1", "r2", "a2");
    command.host_instance_id = "host-2";
    command.lease_expires_at = at(5000);
    auto receipt = await(c.second.acquire_run_admission(command));
    ASSERT_TRUE(receipt.has_value()) << receipt.error().display();
    taken_over = true;
    for (std::uint64_t step = 1; step <= 10; ++step) {
      EXPECT_TRUE(await(c.second.append_replay_events_fenced(receipt->lease, {event_of("r2", step)})).has_value());
      EXPECT_TRUE(await(c.second.commit_checkpoint_fenced(receipt->lease,
                                                          checkpoint_of("r2", "ckpt_r2_" + std::to_string(step), step)))
                      .has_value());
    }
  });
  runner.join();
  taker.join();
  ASSERT_TRUE(taken_over);

  // Once refused, always refused.
  const auto first_failure = std::find(outcomes.begin(), outcomes.end(), false);
  EXPECT_TRUE(std::all_of(first_failure, outcomes.end(), [](bool ok) { return !ok; }));
  // Runner 1's rows are exactly its successful calls.
  std::set<std::string> stored;
  for (const auto& [sql, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"SELECT group_concat(sequence_no, ',') FROM replay_events WHERE scope = 'run:r1'", "event "},
           {"SELECT group_concat(checkpoint_id, ',') FROM checkpoint_records WHERE run_id = 'r1'", ""}}) {
    const auto list = c.text(sql);
    if (list == "<null>") continue;
    std::size_t start = 0;
    while (start <= list.size()) {
      const auto end = std::min(list.find(',', start), list.size());
      stored.insert(prefix + list.substr(start, end - start));
      start = end + 1;
    }
  }
  EXPECT_EQ(stored, std::set<std::string>(successes.begin(), successes.end()));
  EXPECT_EQ(c.text("SELECT COUNT(*) || '' FROM replay_events WHERE scope = 'run:r2'"), "10");
  EXPECT_EQ(c.text("SELECT COUNT(*) || '' FROM checkpoint_records WHERE run_id = 'r2'"), "10");
  EXPECT_TRUE(c.outside_check().empty());
}

}  // namespace
}  // namespace quorvantis::storage
