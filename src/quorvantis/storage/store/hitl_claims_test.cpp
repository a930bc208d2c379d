// HITL resume claims: one resumer at a time for a waiting run, from the claim through the
// continuation's admission and the start of the resumed effect to its settlement, abort or release.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvantis/storage/store/admission_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::DurableRunStatus;
using session::HitlResumeAbortOutcome;
using session::HitlResumeClaim;
using session::RunAdmissionLease;
using session::SessionStoreError;
using testing::at;
using testing::await;
using State = session::HitlResumeClaimState;

HitlResumeClaim claim_of(const std::string& run, const std::string& claim_id, base::Timestamp created = at(20)) {
  return HitlResumeClaim{.claim_id = claim_id,
                         .session_id = core::SessionId("s1"),
                         .run_id = core::RunId(run),
                         .state = State::preflight,
                         .created_at = created};
}

// A waiting source run "src" of session "s1" and its continuation "cont", admitted under a lease
// that lasts until at(1060); the clocks stand at at(1000).
struct ResumeFixture : testing::ControlFixture {
  RunAdmissionLease lease;
  ResumeFixture() {
    add_run("s1", "src", DurableRunStatus::waiting);
    add_run("s1", "cont", DurableRunStatus::queued, "src");
    lease = seed_lease("s1", "cont");
  }
};

TEST(HitlResumeClaims, OperationsFromEachClaimState) {
  // Each operation answers its outcome's text: "" for success, "aborted" or "already started" for
  // the abort's two successes, else the error's display.
  using Op = std::function<std::string(ResumeFixture&)>;
  const auto text_of = [](const StoreResult<void>& outcome) {
    return outcome ? std::string() : outcome.error().display();
  };
  const std::vector<std::pair<std::string, Op>> operations = {
      {"claim", [&](ResumeFixture& f) { return text_of(await(f.first.claim_hitl_resume(claim_of("src", "c1", at(99))))); }},
      {"claim another", [&](ResumeFixture& f) { return text_of(await(f.first.claim_hitl_resume(claim_of("src", "c2")))); }},
      {"mark started",
       [&](ResumeFixture& f) {
         return text_of(await(f.first.mark_hitl_resume_started(core::SessionId("s1"), core::RunId("src"), "c1")));
       }},
      {"start effect",
       [&](ResumeFixture& f) { return text_of(await(f.first.start_hitl_resume_effect(f.lease, core::RunId("src"), "c1"))); }},
      {"abort",
       [](ResumeFixture& f) {
         auto outcome = await(f.first.abort_admitted_hitl_resume(f.lease, core::RunId("src"), "c1", "no tools"));
         if (!outcome) return outcome.error().display();
         return std::string(*outcome == HitlResumeAbortOutcome::Aborted ? "aborted" : "already started");
       }},
      {"release",
       [&](ResumeFixture& f) {
         return text_of(await(f.first.release_hitl_resume_claim(core::SessionId("s1"), core::RunId("src"), "c1")));
       }},
  };
  const std::string missing = "session record not found: resume claim for src";
  const std::string taken = "session store failed: run src already has an active resume claim";
  const std::string not_admitted = "session record conflict: invalid admitted resume claim for run src";
  const std::string not_releasable = "session store failed: started resume claim for run src cannot be released";
  // Per seeded state ("none": no row), per operation: the outcome and the claim's state afterwards.
  const std::map<std::string, std::map<std::string, std::pair<std::string, std::string>>> table = {
      {"none",
       {{"claim", {"", "preflight"}},
        {"claim another", {"", "preflight"}},
        {"mark started", {missing, "<none>"}},
        {"start effect", {missing, "<none>"}},
        {"abort", {missing, "<none>"}},
        {"release", {"", "<none>"}}}},
      {"preflight",
       {{"claim", {"", "preflight"}},
        {"claim another", {taken, "preflight"}},
        {"mark started", {"", "started"}},
        {"start effect", {not_admitted, "preflight"}},
        {"abort", {not_admitted, "preflight"}},
        {"release", {"", "<none>"}}}},
      {"admitted",
       {{"claim", {taken, "admitted"}},
        {"claim another", {taken, "admitted"}},
        {"mark started", {"", "admitted"}},
        {"start effect", {"", "started"}},
        {"abort", {"aborted", "<none>"}},
        {"release", {not_releasable, "admitted"}}}},
      {"started",
       {{"claim", {taken, "started"}},
        {"claim another", {taken, "started"}},
        {"mark started", {"", "started"}},
        {"start effect", {not_admitted, "started"}},
        {"abort", {"already started", "started"}},
        {"release", {not_releasable, "started"}}}},
  };
  const std::map<std::string, State> states = {
      {"preflight", State::preflight}, {"admitted", State::admitted}, {"started", State::started}};
  for (const auto& [seeded, row] : table) {
    for (const auto& [name, op] : operations) {
      SCOPED_TRACE(seeded + " / " + name);
      ResumeFixture f;
      if (seeded != "none") f.seed_claim("s1", "src", "c1", states.at(seeded));
      const auto claims_before = f.text("SELECT group_concat(record || created_at) FROM hitl_resume_claims");
      const auto runs_before = f.text("SELECT group_concat(record) FROM run_records");
      const auto& [outcome, state_after] = row.at(name);
      EXPECT_EQ(op(f), outcome);
      EXPECT_EQ(f.claim_state("s1", "src"), state_after);
      if (!outcome.empty() && outcome != "aborted" && outcome != "already started") {
        EXPECT_EQ(f.text("SELECT group_concat(record || created_at) FROM hitl_resume_claims"), claims_before);
      }
      // A repeated claim keeps the first claim's creation time.
      if (seeded == "preflight" && name == "claim") {
        EXPECT_EQ(f.text("SELECT created_at FROM hitl_resume_claims"), "2026-07-21T10:15:10+00:00");
      }
      // Only an abort of an admitted claim touches a run: it fails the continuation.
      if (outcome != "aborted") {
        EXPECT_EQ(f.text("SELECT group_concat(record) FROM run_records"), runs_before);
      }
      EXPECT_EQ(f.run("s1", "src").status, DurableRunStatus::waiting);
    }
  }
}

TEST(HitlResumeClaims, StartAndAbortNeedTheBoundAdmission) {
  struct Case {
    std::string name;
    std::function<void(ResumeFixture&)> setup;
    std::function<RunAdmissionLease(const RunAdmissionLease&)> lease;
    SessionStoreError error;
  };
  const auto same = [](const RunAdmissionLease& lease) { return lease; };
  const std::vector<Case> cases = {
      {"a superseded generation", [](ResumeFixture& f) { f.seed_lease("s1", "cont", "a2", 2); }, same,
       SessionStoreError::stale_fence("stale admission owner")},
      {"an expired lease", [](ResumeFixture& f) { f.first_clock->set(at(1060)); }, same,
       SessionStoreError::stale_fence("run admission lease expired")},
      {"a completed continuation",
       [](ResumeFixture& f) {
         f.execute("UPDATE run_records SET record = json_set(record, '$.payload.status', 'completed') WHERE run_id = "
                   "'cont'");
       },
       same, SessionStoreError::record_conflict("active admission is not bound to the HITL source run")},
      {"a continuation of another run",
       [](ResumeFixture& f) {
         f.add_run("s1", "other", DurableRunStatus::queued, "elsewhere");
         f.seed_lease("s1", "other");
       },
       [](const RunAdmissionLease& lease) {
         auto other = lease;
         other.target.run_id = "other";
         return other;
       },
       SessionStoreError::record_conflict("active admission is not bound to the HITL source run")},
      {"a source no longer waiting",
       [](ResumeFixture& f) {
         f.execute("UPDATE run_records SET record = json_set(record, '$.payload.status', 'cancelled') WHERE run_id = "
                   "'src'");
       },
       same, SessionStoreError::record_conflict("HITL source run is not waiting")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeFixture f;
    f.seed_claim("s1", "src", "c1", State::admitted);
    c.setup(f);
    const auto lease = c.lease(f.lease);
    EXPECT_EQ(await(f.first.start_hitl_resume_effect(lease, core::RunId("src"), "c1")), std::unexpected(c.error));
    EXPECT_EQ(await(f.first.abort_admitted_hitl_resume(lease, core::RunId("src"), "c1", "x")),
              std::unexpected(c.error));
    EXPECT_EQ(f.claim_state("s1", "src"), "admitted");
  }

  // A claim of another id, or one whose record names another run, is not the bound claim.
  ResumeFixture f;
  f.seed_claim("s1", "src", "c1", State::admitted);
  EXPECT_EQ(await(f.first.start_hitl_resume_effect(f.lease, core::RunId("src"), "c9")),
            std::unexpected(SessionStoreError::record_conflict("invalid admitted resume claim for run src")));
  EXPECT_EQ(await(f.first.abort_admitted_hitl_resume(f.lease, core::RunId("src"), "c9", "x")),
            std::unexpected(SessionStoreError::record_conflict("invalid resume claim for run src")));
  EXPECT_EQ(await(f.first.mark_hitl_resume_started(core::SessionId("s1"), core::RunId("src"), "c9")),
            std::unexpected(SessionStoreError::failed("resume claim conflict for run src")));
  EXPECT_EQ(await(f.first.release_hitl_resume_claim(core::SessionId("s1"), core::RunId("src"), "c9")),
            std::unexpected(SessionStoreError::failed("resume claim conflict for run src")));
  EXPECT_EQ(f.claim_state("s1", "src"), "admitted");
}

TEST(HitlResumeClaims, ClaimRefusals) {
  ResumeFixture f;
  f.add_run("s1", "done", DurableRunStatus::completed);
  f.add_run("s1", "other", DurableRunStatus::waiting);
  ASSERT_TRUE(await(f.first.claim_hitl_resume(claim_of("other", "taken"))).has_value());
  const std::vector<std::pair<HitlResumeClaim, SessionStoreError>> refusals = {
      {claim_of("done", "c1"), SessionStoreError::failed("run done is not waiting")},
      {claim_of("missing", "c1"), SessionStoreError::not_found("s1:missing")},
      // The id is another run's: nothing is inserted and this run has no row to compare with.
      {claim_of("src", "taken"), SessionStoreError::failed("Query returned no rows")},
  };
  for (const auto& [claim, error] : refusals) {
    SCOPED_TRACE(error.display());
    EXPECT_EQ(await(f.second.claim_hitl_resume(claim)), std::unexpected(error));
  }
  EXPECT_EQ(f.count("hitl_resume_claims"), 1);

  // Refused before the database: the held lock is never waited for.
  auto guard = f.first.lock();
  ASSERT_TRUE(guard.has_value());
  auto admitted = claim_of("src", "c9");
  admitted.state = State::admitted;
  for (const auto& claim : {claim_of("src", " \t "), claim_of("src", ""), admitted}) {
    EXPECT_EQ(await(f.first.claim_hitl_resume(claim)),
              std::unexpected(SessionStoreError::failed("invalid HITL preflight claim")));
  }
}

// A preflight claim kept in a form the codec reads but does not write is still released.
TEST(HitlResumeClaims, ReleasesClaimsStoredInOtherForms) {
  const std::vector<std::string> forms = {
      // other spacing
      R"({ "schema": "quorvantis.session.hitl_resume_claim", "version": 1, "payload": { "claim_id": "c1", )"
      R"("session_id": "s1", "run_id": "src", "state": "preflight", "created_at": "2026-07-21T10:15:20Z" } })",
      // other key order and a time with fraction digits
      R"({"version":1,"payload":{"state":"preflight","run_id":"src","session_id":"s1","claim_id":"c1",)"
      R"("created_at":"2026-07-21T10:15:20.000+00:00"},"schema":"quorvantis.session.hitl_resume_claim"})",
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    ResumeFixture f;
    const auto decoded = sqlite::deserialize_json_record<HitlResumeClaim>(form);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().display();
    ASSERT_NE(sqlite::serialize_json_record(*decoded).value(), form);
    f.execute("INSERT INTO hitl_resume_claims (session_id, run_id, claim_id, record, created_at) VALUES ('s1', "
              "'src', 'c1', ?1, '2026-07-21T10:15:20+00:00')",
              form);
    auto released = await(f.first.release_hitl_resume_claim(core::SessionId("s1"), core::RunId("src"), "c1"));
    EXPECT_TRUE(released.has_value()) << released.error().display();
    EXPECT_EQ(f.count("hitl_resume_claims"), 0);
  }
}

TEST(HitlResumeClaims, RaceOfTwoClaimants) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ResumeFixture f;
    std::vector<std::optional<SessionStoreError>> outcomes(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&f, &outcomes, i] {
        auto store = i == 0 ? f.first : f.second;
        auto claimed = await(store.claim_hitl_resume(claim_of("src", "c" + std::to_string(i))));
        if (!claimed) outcomes[i] = claimed.error();
      });
    }
    for (auto& thread : threads) thread.join();
    const auto winner = f.text("SELECT claim_id FROM hitl_resume_claims");
    ASSERT_TRUE(winner == "c0" || winner == "c1") << winner;
    const int won = winner == "c0" ? 0 : 1;
    EXPECT_EQ(outcomes[won], std::nullopt);
    EXPECT_EQ(outcomes[1 - won], SessionStoreError::failed("run src already has an active resume claim"));
    EXPECT_EQ(f.text("SELECT json_extract(record, '$.payload.claim_id') FROM hitl_resume_claims"), winner);
  }
}

// End to end with the admission: a waiting run "src" of session "s1", claimed as "c1".
struct ResumptionFixture : testing::Coordination {
  ResumptionFixture() {
    add_run("s1", "src", DurableRunStatus::waiting);
    EXPECT_TRUE(await(first.claim_hitl_resume(claim_of("src", "c1"))).has_value());
  }
  // Admits continuation "cont" of "src" under the claim, its lease lasting until `expires`.
  RunAdmissionLease admit_continuation(base::Timestamp expires = testing::lease_end()) {
    auto command = this->command("s1", "cont");
    command.run.restore_from_run_id = core::RunId("src");
    command.replace_waiting_run_id = core::RunId("src");
    command.preflight_claim_id = "c1";
    command.lease_expires_at = expires;
    return admit(std::move(command)).lease;
  }
};

TEST(HitlResumption, ClaimAdmitStartAndSettle) {
  ResumptionFixture f;
  // Far ahead: the evidence commit below checks the fence against the time it runs at.
  const auto lease = f.admit_continuation(at(100LL * 365 * 24 * 3600));
  EXPECT_EQ(f.claim_state("s1", "src"), "admitted");  // in the commit that wrote the lease
  EXPECT_EQ(f.count("run_admissions"), 1);
  ASSERT_TRUE(await(f.second.start_hitl_resume_effect(lease, core::RunId("src"), "c1")).has_value());
  EXPECT_EQ(f.claim_state("s1", "src"), "started");

  session::RunEvidenceCommit commit;
  commit.run = f.run("s1", "cont");
  commit.run.status = DurableRunStatus::completed;
  commit.run.output_preview = "resumed";
  commit.related_run_updates.push_back(
      {.run_id = core::RunId("src"), .status = DurableRunStatus::completed, .resume_claim_id = "c1"});
  auto committed = await(f.first.commit_run_evidence_fenced(lease, commit));
  ASSERT_TRUE(committed.has_value()) << committed.error().display();
  EXPECT_EQ(f.count("hitl_resume_claims"), 0);
  EXPECT_EQ(f.run("s1", "src").status, DurableRunStatus::completed);
  EXPECT_EQ(f.run("s1", "cont").status, DurableRunStatus::completed);
  EXPECT_TRUE(f.outside_check().empty());
}

TEST(HitlResumption, AnAbortLeavesTheSourceClaimable) {
  ResumptionFixture f;
  const auto lease = f.admit_continuation();
  const auto admitted = f.run("s1", "cont");
  f.first_clock->set(at(1010));
  auto outcome = await(f.first.abort_admitted_hitl_resume(lease, core::RunId("src"), "c1", "no tools"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(*outcome, HitlResumeAbortOutcome::Aborted);
  const auto failed = f.run("s1", "cont");
  EXPECT_EQ(failed.status, DurableRunStatus::failed);
  EXPECT_EQ(failed.terminal_error, (session::RunTerminalError{"hitl_resume_preparation_failed", "no tools"}));
  EXPECT_EQ(failed.output_preview, "no tools");
  EXPECT_EQ(failed.revision, admitted.revision + 1);
  EXPECT_EQ(failed.updated_at, at(1010));
  const auto session = f.session("s1");
  EXPECT_EQ(session.head_run_id, core::RunId("cont"));
  EXPECT_EQ(session.active_run_id, std::nullopt);
  EXPECT_EQ(f.run("s1", "src").status, DurableRunStatus::waiting);
  EXPECT_EQ(f.count("hitl_resume_claims"), 0);
  EXPECT_EQ(f.count("run_admissions"), 1);  // the caller releases or finalizes its lease
  EXPECT_TRUE(await(f.first.claim_hitl_resume(claim_of("src", "c2"))).has_value());
  EXPECT_TRUE(f.outside_check().empty());
}

TEST(HitlResumption, TheSweepSettlesAnOrphanedContinuation) {
  for (const auto started : {false, true}) {
    SCOPED_TRACE(started ? "started" : "admitted");
    ResumptionFixture f;
    const auto lease = f.admit_continuation();
    if (started) {
      ASSERT_TRUE(await(f.first.start_hitl_resume_effect(lease, core::RunId("src"), "c1")).has_value());
    }
    ASSERT_TRUE(await(f.first.reconcile_expired_run_admissions(testing::kNamespace, at(2000))).has_value());
    EXPECT_EQ(f.count("hitl_resume_claims"), 0);
    EXPECT_EQ(f.count("run_admissions"), 0);
    const auto continuation = f.run("s1", "cont");
    const auto source = f.run("s1", "src");
    EXPECT_EQ(continuation.status, DurableRunStatus::cancelled);
    EXPECT_EQ(continuation.metadata.contains("quorvantis.continuation.effect"), started);
    if (started) {
      EXPECT_EQ(source.status, DurableRunStatus::cancelled);
      EXPECT_TRUE(source.metadata.contains("quorvantis.continuation.effect"));
    } else {
      EXPECT_EQ(source.status, DurableRunStatus::waiting);
      EXPECT_TRUE(await(f.first.claim_hitl_resume(claim_of("src", "c2"))).has_value());
    }
  }
}

// A process that died in the middle of durable runs leaves expired admissions behind; the next open
// of the file reclaims them in every namespace, whatever the next admission of their sessions.
TEST(HitlResumption, OpeningTheFileReclaimsTheAdmissionsOfDeadOwners) {
  ResumptionFixture f;
  f.admit_continuation();  // until at(1060)
  f.add_session("s2");
  auto live = f.command("s2", "r2");
  live.lease_expires_at = at(5000);
  f.admit(live);
  // Another namespace, also expired, and one whose lease cannot be read: it stays, the rest go on.
  auto other = testing::session_at("z1");
  other.namespace_id = "zz";
  ASSERT_TRUE(await(f.first.save_session(other)).has_value());
  auto elsewhere = f.command("z1", "rz");
  elsewhere.namespace_id = "zz";
  f.admit(elsewhere);
  f.execute(
      "INSERT INTO run_admissions (namespace_id, session_id, run_id, generation, host_instance_id, "
      "lease_expires_at, record) VALUES ('aa', 'sa', 'ra', 1, 'h', '2000-01-01T00:00:00+00:00', '{}')");

  f.open_store(std::make_shared<base::ManualClock>(at(1059)));
  EXPECT_EQ(f.count("run_admissions"), 4);
  EXPECT_EQ(f.claim_state("s1", "src"), "admitted");

  f.open_store(std::make_shared<base::ManualClock>(at(1100)));
  EXPECT_EQ(f.text("SELECT group_concat(session_id, ',') FROM run_admissions"), "sa,s2");
  const auto continuation = f.run("s1", "cont");
  EXPECT_EQ(continuation.status, DurableRunStatus::cancelled);
  EXPECT_EQ(continuation.terminal_error->code, "admission_lease_expired");
  // The source waits again with its claim gone: a new resume may claim it.
  EXPECT_EQ(f.run("s1", "src").status, DurableRunStatus::waiting);
  EXPECT_EQ(f.count("hitl_resume_claims"), 0);
  EXPECT_EQ(f.session("s1").active_run_id, std::nullopt);
  EXPECT_EQ(f.run("z1", "rz").status, DurableRunStatus::cancelled);
  EXPECT_EQ(f.run("s2", "r2").status, DurableRunStatus::queued);
  EXPECT_TRUE(await(f.first.claim_hitl_resume(claim_of("src", "c2"))).has_value());
}

}  // namespace
}  // namespace quorvantis::storage
