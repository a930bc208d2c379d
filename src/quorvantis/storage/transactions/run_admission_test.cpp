// Run admission leases: one active run per session, fencing generations, the fence of every
// fenced write, and the takeover of an expired lease with its orphaned run.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/storage/rows/management.hpp"
#include "quorvantis/storage/store/admission_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::DurableRunStatus;
using session::HitlResumeClaimState;
using session::RunAdmissionLease;
using session::SessionStoreError;
using testing::at;
using testing::await;
using testing::Coordination;
using testing::kNamespace;
using Kind = SessionStoreError::Kind;

TEST(RunAdmission, AdmitsOneRunWithTheNextGeneration) {
  Coordination c;
  const auto before = c.session("s1").revision;
  auto first = c.admit(c.command("s1", "r1"));
  EXPECT_FALSE(first.idempotent_replay);
  EXPECT_EQ(first.lease.fencing_generation, 1u);
  EXPECT_EQ(first.lease.target, (session::ManagedRunTarget{kNamespace, "s1", "r1"}));
  EXPECT_EQ(first.lease.heartbeat_at, at(1000));
  EXPECT_EQ(first.run.status, DurableRunStatus::queued);
  EXPECT_EQ(first.run.revision, 1u);
  EXPECT_EQ(c.run("s1", "r1"), first.run);
  // The run's own application to the session and the admission each raise it once.
  EXPECT_EQ(c.session("s1").revision, before + 2);
  EXPECT_EQ(c.session("s1").active_run_id, core::RunId("r1"));

  ASSERT_TRUE(await(c.second.release_run_admission(first.lease)).has_value());
  EXPECT_EQ(c.count("run_admissions"), 0);
  c.add_run("s1", "r1", DurableRunStatus::completed);  // the run ends, the session is free again
  auto second = c.admit(c.command("s1", "r2"));
  EXPECT_EQ(second.lease.fencing_generation, 2u);
  EXPECT_EQ(c.text("SELECT generation || ' ' || lease_expires_at FROM run_admissions"), "2 2026-07-21T10:32:40+00:00");
  EXPECT_TRUE(c.outside_check().empty());
}

TEST(RunAdmission, RepeatsAreAnsweredFromTheReceipt) {
  Coordination c;
  const auto command = c.command("s1", "r1");
  const auto first = c.admit(command);
  const auto replay = [&] { return await(c.second.acquire_run_admission(command)); };

  std::vector<std::pair<std::string, std::function<void()>>> afterwards = {
      {"right away", [] {}},
      {"after release", [&] { ASSERT_TRUE(await(c.first.release_run_admission(first.lease)).has_value()); }},
      {"after expiry", [&] { c.second_clock->set(at(5000)); }},
      {"after the session is gone", [&] { c.execute("DELETE FROM session_records"); }},
  };
  for (const auto& [name, change] : afterwards) {
    SCOPED_TRACE(name);
    change();
    auto again = replay();
    ASSERT_TRUE(again.has_value()) << again.error().display();
    EXPECT_TRUE(again->idempotent_replay);
    EXPECT_EQ(again->lease, first.lease);
    EXPECT_EQ(again->run, first.run);
    auto loaded = await(c.second.load_run_admission_receipt(kNamespace, "key-r1", "fp-r1"));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE((*loaded)->idempotent_replay);
  }
  auto other = command;
  other.command_fingerprint = "fp-other";
  auto conflict = await(c.first.acquire_run_admission(other));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().display(), "session idempotency conflict: key-r1");
  EXPECT_EQ(await(c.first.load_run_admission_receipt(kNamespace, "key-r1", "fp-other")).error().kind(),
            Kind::IdempotencyConflict);
  EXPECT_EQ(await(c.first.load_run_admission_receipt(kNamespace, "key-none", "fp")).value(), std::nullopt);
}

TEST(RunAdmission, RefusalsLeaveNothingBehind) {
  struct Case {
    std::string name;
    std::function<void(Coordination&)> setup;
    std::function<session::AcquireRunAdmission(Coordination&)> command;
    Kind kind;
    std::string detail;
  };
  const auto replacing = [](Coordination& c, std::string source, std::optional<std::string> claim) {
    auto command = c.command("s1", "r2");
    command.run.restore_from_run_id = core::RunId(source);
    command.replace_waiting_run_id = core::RunId(source);
    command.preflight_claim_id = std::move(claim);
    return command;
  };
  const std::vector<Case> cases = {
      {"a live lease", [](Coordination& c) { c.admit(c.command("s1", "r1")); },
       [](Coordination& c) { return c.command("s1", "r2"); }, Kind::RunConflict,
       "session s1 already has active run r1"},
      {"a replacement without its claim, before any read",
       [](Coordination& c) { c.execute("DELETE FROM session_records"); },
       [&](Coordination& c) { return replacing(c, "r1", std::nullopt); }, Kind::RecordConflict,
       "waiting-run replacement requires exactly one preflight HITL claim"},
      {"a session of another namespace",
       [](Coordination& c) {
         c.execute("UPDATE session_records SET record = json_set(record, '$.payload.namespace_id', 'other')");
       },
       [](Coordination& c) { return c.command("s1", "r1"); }, Kind::NotFound, "s1"},
      {"an active run that is not replaced", [](Coordination& c) { c.add_run("s1", "r1", DurableRunStatus::waiting); },
       [](Coordination& c) { return c.command("s1", "r2"); }, Kind::RunConflict,
       "session s1 already has active run r1"},
      {"a missing claim", [](Coordination& c) { c.add_run("s1", "r1", DurableRunStatus::waiting); },
       [&](Coordination& c) { return replacing(c, "r1", "claim-1"); }, Kind::NotFound, "resume claim for r1"},
      {"an admitted claim",
       [](Coordination& c) {
         c.add_run("s1", "r1", DurableRunStatus::waiting);
         c.seed_claim("s1", "r1", "claim-1", HitlResumeClaimState::admitted);
       },
       [&](Coordination& c) { return replacing(c, "r1", "claim-1"); }, Kind::RecordConflict,
       "invalid preflight resume claim for run r1"},
      {"a claim of another id",
       [](Coordination& c) {
         c.add_run("s1", "r1", DurableRunStatus::waiting);
         c.seed_claim("s1", "r1", "claim-0", HitlResumeClaimState::preflight);
       },
       [&](Coordination& c) { return replacing(c, "r1", "claim-1"); }, Kind::RecordConflict,
       "invalid preflight resume claim for run r1"},
      {"a source that is not waiting", [](Coordination& c) { c.add_run("s1", "r1", DurableRunStatus::completed); },
       [&](Coordination& c) { return replacing(c, "r1", "claim-1"); }, Kind::RecordConflict,
       "waiting-run replacement has no retryable waiting source"},
      {"a run id already stored", [](Coordination& c) { c.add_run("s1", "r2", DurableRunStatus::completed); },
       [](Coordination& c) { return c.command("s1", "r2"); }, Kind::RecordConflict, "run r2 already exists"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Coordination c;
    test.setup(c);
    const auto rows_before = c.text(
        "SELECT (SELECT COUNT(*) FROM run_admissions) || ' ' || (SELECT COUNT(*) FROM "
        "run_admission_receipts) || ' ' || (SELECT COUNT(*) FROM run_records)");
    const auto generations_before = c.count("run_admission_generations");
    auto refused = await(c.second.acquire_run_admission(test.command(c)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), test.kind);
    EXPECT_EQ(refused.error().detail(), test.detail);
    EXPECT_EQ(c.text("SELECT (SELECT COUNT(*) FROM run_admissions) || ' ' || (SELECT COUNT(*) FROM "
                     "run_admission_receipts) || ' ' || (SELECT COUNT(*) FROM run_records)"),
              rows_before);
    EXPECT_EQ(c.count("run_admission_generations"), generations_before);
  }
}

TEST(RunAdmission, ReplacesAWaitingRunWithItsPreflightClaim) {
  Coordination c;
  c.add_run("s1", "r1", DurableRunStatus::waiting);
  c.seed_claim("s1", "r1", "claim-1", HitlResumeClaimState::preflight);
  auto command = c.command("s1", "r2");
  command.run.restore_from_run_id = core::RunId("r1");
  command.replace_waiting_run_id = core::RunId("r1");
  command.preflight_claim_id = "claim-1";
  auto receipt = c.admit(command);
  EXPECT_EQ(receipt.run.status, DurableRunStatus::queued);
  EXPECT_EQ(c.claim_state("s1", "r1"), "admitted");
  EXPECT_EQ(c.session("s1").active_run_id, core::RunId("r2"));
  EXPECT_EQ(c.run("s1", "r1").status, DurableRunStatus::waiting);
}

TEST(RunAdmissionFence, OutcomesOfTheStoredLease) {
  Coordination c;
  const auto lease = c.admit(c.command("s1", "r1")).lease;
  const auto other = [&](auto change) {
    auto copy = lease;
    change(copy);
    return copy;
  };
  struct Case {
    std::string name;
    RunAdmissionLease caller;
    base::Timestamp now;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"own live lease", lease, at(1059), ""},
      {"own lease expiring exactly now", lease, at(1060), "run admission lease expired"},
      {"another run", other([](auto& l) { l.target.run_id = "r9"; }), at(1000), "stale admission owner"},
      {"another admission id", other([](auto& l) { l.admission_id = "a9"; }), at(1000), "stale admission owner"},
      {"another host", other([](auto& l) { l.host_instance_id = "host-9"; }), at(1000), "stale admission owner"},
      {"another generation", other([](auto& l) { l.fencing_generation = 2; }), at(1000), "stale admission owner"},
      {"no row for the session", other([](auto& l) { l.target.session_id = "s9"; }), at(1000),
       "run has no active owner lease"},
      // Expiry, heartbeat time, fingerprint and key of the caller's copy play no part.
      {"the caller's own copy differs elsewhere", other([](auto& l) {
         l.lease_expires_at = at(1);
         l.command_fingerprint = "x";
         l.idempotency_key = "y";
       }),
       at(1000), ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto guard = c.first.lock();
    ASSERT_TRUE(guard.has_value());
    auto fenced = management::ensure_run_admission_in_transaction(**guard, test.caller, test.now);
    if (test.error.empty()) {
      EXPECT_TRUE(fenced.has_value()) << fenced.error().display();
    } else {
      ASSERT_FALSE(fenced.has_value());
      EXPECT_EQ(fenced.error().kind(), Kind::StaleFence);
      EXPECT_EQ(fenced.error().detail(), test.error);
    }
  }
}

TEST(RunAdmissionFence, HeartbeatAndRelease) {
  Coordination c;
  const auto lease = c.admit(c.command("s1", "r1")).lease;
  c.first_clock->set(at(1030));
  auto renewed = await(c.first.heartbeat_run_admission(lease, at(1020)));  // a shorter lease is the owner's call
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(renewed->lease_expires_at, at(1020));
  EXPECT_EQ(renewed->heartbeat_at, at(1030));
  EXPECT_EQ(c.text("SELECT lease_expires_at FROM run_admissions"), "2026-07-21T10:32:00+00:00");
  EXPECT_EQ(await(c.first.load_run_admission({kNamespace, "s1"})).value(), renewed.value());

  // Expired though nobody took over: neither heartbeat nor release passes, and the row stays.
  auto late = await(c.first.heartbeat_run_admission(lease, at(2000)));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().display(), "session stale fence: run admission lease expired");
  auto release = await(c.first.release_run_admission(lease));
  ASSERT_FALSE(release.has_value());
  EXPECT_EQ(release.error().detail(), "run admission lease expired");
  EXPECT_EQ(c.count("run_admissions"), 1);
  EXPECT_EQ(await(c.first.load_run_admission({kNamespace, "s1"})).value(), renewed.value());
  EXPECT_EQ(await(c.first.load_run_admission({kNamespace, "s9"})).value(), std::nullopt);

  c.execute("DELETE FROM run_admissions");
  EXPECT_TRUE(await(c.first.release_run_admission(lease)).has_value());
  auto missing = await(c.first.heartbeat_run_admission(lease, at(2000)));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "session record not found: a1");
}

// An expired lease is taken over by the next admission: its run is cancelled and announced.
TEST(RunAdmission, TakesOverAnExpiredLease) {
  Coordination c;
  const auto old = c.admit(c.command("s1", "r1")).lease;
  c.first_clock->set(at(1060));  // expiry equal to now counts as expired
  auto receipt = c.admit(c.command("s1", "r2", "a2"));
  EXPECT_EQ(receipt.lease.fencing_generation, 2u);
  const auto orphan = c.run("s1", "r1");
  EXPECT_EQ(orphan.status, DurableRunStatus::cancelled);
  EXPECT_EQ(orphan.terminal_error,
            (session::RunTerminalError{"admission_lease_expired", "interrupted after host lease expired"}));
  EXPECT_EQ(orphan.output_preview, "interrupted after host lease expired");
  EXPECT_EQ(orphan.revision, 2u);
  EXPECT_EQ(c.text("SELECT group_concat(event_class, ',') FROM (SELECT event_class FROM host_event_publication_outbox "
                   "ORDER BY enqueue_sequence)"),
            "output_available,run_changed");
  EXPECT_EQ(c.text("SELECT run_id || ' ' || generation FROM run_admissions"), "r2 2");
  auto stale = await(c.first.release_run_admission(old));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().detail(), "stale admission owner");
  EXPECT_TRUE(c.outside_check().empty());
}

// The takeover applies the source checks of a replacement too, after the orphan was ended.
TEST(RunAdmission, TakeoverKeepsReplacementsToRetryableSources) {
  struct Case {
    std::string name;
    std::string replaced;
    std::string restores_from;
  };
  for (const auto& test : std::vector<Case>{{"the source is the orphan itself", "r1", "r1"},
                                            {"the new run does not restore from it", "r0", "r1"}}) {
    SCOPED_TRACE(test.name);
    Coordination c;
    c.add_run("s1", "r0", DurableRunStatus::waiting);
    c.seed_claim("s1", "r0", "claim-0", HitlResumeClaimState::preflight);
    c.execute("UPDATE session_records SET record = json_remove(record, '$.payload.active_run_id')");
    c.admit(c.command("s1", "r1"));
    c.seed_claim("s1", "r1", "claim-1", HitlResumeClaimState::preflight);
    c.first_clock->set(at(2000));
    const auto runs_before = c.text("SELECT group_concat(record, '|') FROM run_records");
    auto command = c.command("s1", "r2", "a2");
    command.run.restore_from_run_id = core::RunId(test.restores_from);
    command.replace_waiting_run_id = core::RunId(test.replaced);
    command.preflight_claim_id = test.replaced == "r0" ? "claim-0" : "claim-1";
    auto refused = await(c.first.acquire_run_admission(command));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "session record conflict: waiting-run replacement has no retryable waiting source");
    EXPECT_EQ(c.text("SELECT group_concat(record, '|') FROM run_records"), runs_before);
    EXPECT_EQ(c.count("run_admissions"), 1);
    EXPECT_EQ(c.count("host_event_publication_outbox"), 0);
  }
}

TEST(OrphanTermination, SettlesTheSourceClaim) {
  struct Case {
    std::string name;
    DurableRunStatus source_status;
    std::optional<HitlResumeClaimState> claim;
    std::string error;  // empty: succeeds
    DurableRunStatus source_after;
    bool claim_left;
    std::string published;  // event classes in queue order
  };
  const std::vector<Case> cases = {
      {"admitted claim", DurableRunStatus::waiting, HitlResumeClaimState::admitted, "", DurableRunStatus::waiting,
       false, "r1:output_available,r1:run_changed"},
      {"started claim", DurableRunStatus::waiting, HitlResumeClaimState::started, "", DurableRunStatus::cancelled,
       false, "r0:output_available,r0:run_changed,r1:output_available,r1:run_changed"},
      {"preflight claim", DurableRunStatus::waiting, HitlResumeClaimState::preflight,
       "session record conflict: waiting replacement source r0 has an invalid preflight claim",
       DurableRunStatus::waiting, true, ""},
      {"no claim", DurableRunStatus::waiting, std::nullopt,
       "session record conflict: waiting replacement source r0 has no resume claim", DurableRunStatus::waiting, false,
       ""},
      {"source not waiting", DurableRunStatus::completed, HitlResumeClaimState::admitted, "",
       DurableRunStatus::completed, true, "r1:output_available,r1:run_changed"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Coordination c;
    const auto source = c.add_run("s1", "r0", test.source_status);
    if (test.claim) c.seed_claim("s1", "r0", "claim-0", *test.claim);
    const auto orphan = c.add_run("s1", "r1", DurableRunStatus::running, "r0");
    const RunAdmissionLease lease{.target = {kNamespace, "s1", "r1"}, .admission_id = "a1", .fencing_generation = 3};
    auto outcome = await(c.first.run_locked(immediate([lease](sqlite::Connection& connection) {
      return management::terminalize_orphan(connection, lease, at(1500));
    })));
    if (test.error.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      EXPECT_EQ(c.run("s1", "r1").status, DurableRunStatus::cancelled);
      EXPECT_EQ(c.run("s1", "r1").updated_at, at(1500));
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().display(), test.error);
      EXPECT_EQ(c.run("s1", "r1"), orphan);
    }
    EXPECT_EQ(c.run("s1", "r0").status, test.source_after);
    EXPECT_EQ(c.count("hitl_resume_claims"), test.claim_left ? 1 : 0);
    // The source, when it changed, is announced first.
    EXPECT_EQ(c.text("SELECT COALESCE(group_concat(entry, ','), '') FROM (SELECT run_id || ':' || event_class AS "
                     "entry FROM host_event_publication_outbox ORDER BY enqueue_sequence)"),
              test.published);
    if (test.source_after != DurableRunStatus::cancelled) {
      EXPECT_EQ(c.run("s1", "r0").revision, source.revision);
    }
    if (test.source_after == DurableRunStatus::cancelled) {
      const base::Json marker = {{"phase", "started"}, {"outcome", "indeterminate"}};
      EXPECT_EQ(c.run("s1", "r0").metadata.at("quorvantis.continuation.effect"), marker);
      EXPECT_EQ(c.run("s1", "r1").metadata.at("quorvantis.continuation.effect"), marker);
      EXPECT_EQ(c.run("s1", "r0").revision, source.revision + 1);
    }
  }
}

TEST(OrphanTermination, AnEndedOrphanIsLeftAlone) {
  Coordination c;
  const auto done = c.add_run("s1", "r1", DurableRunStatus::completed);
  const RunAdmissionLease lease{.target = {kNamespace, "s1", "r1"}, .admission_id = "a1", .fencing_generation = 1};
  for (int repeat = 0; repeat < 2; ++repeat) {
    ASSERT_TRUE(await(c.first.run_locked(immediate([lease](sqlite::Connection& connection) {
                  return management::terminalize_orphan(connection, lease, at(1500));
                }))).has_value());
  }
  EXPECT_EQ(c.run("s1", "r1"), done);
  EXPECT_EQ(c.count("host_event_publication_outbox"), 0);
}

// Two hosts sharing one clock race to admit runs of one session.
TEST(RunAdmission, RaceOfTwoHosts) {
  Coordination c;
  auto second = c.second.with_clock(c.first_clock);
  const auto race = [&](const std::string& prefix, base::Timestamp expires) {
    std::atomic<int> admitted{0};
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
      threads.emplace_back([&, i] {
        auto store = i % 2 == 0 ? c.first : second;
        auto command = c.command("s1", prefix + std::to_string(i), prefix + "-a" + std::to_string(i));
        command.lease_expires_at = expires;
        auto result = await(store.acquire_run_admission(command));
        if (result) {
          ++admitted;
        } else if (result.error().kind() == Kind::RunConflict) {
          ++conflicts;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(conflicts.load(), 5);
  };
  race("first", at(1060));
  c.first_clock->set(at(1060));
  race("second", at(2000));
  EXPECT_EQ(c.text("SELECT generation || '' FROM run_admissions"), "2");
  EXPECT_EQ(
      c.text("SELECT COUNT(*) || '' FROM run_records WHERE json_extract(record, '$.payload.status') = 'cancelled'"),
      "1");
  EXPECT_EQ(c.count("host_event_publication_outbox"), 2);
  EXPECT_TRUE(c.outside_check().empty());
}

}  // namespace
}  // namespace quorvantis::storage
