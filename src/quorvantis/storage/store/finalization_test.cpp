// Ending an admission: finalization with its outcome and host events, fenced status updates, and
// the sweep of expired admissions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/session/run_publications.hpp"
#include "quorvantis/storage/store/admission_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::DurableRunStatus;
using session::HitlResumeClaimState;
using session::RunAdmissionLease;
using session::RunTerminalError;
using session::RunTerminalProjection;
using session::SessionStoreError;
using testing::at;
using testing::await;
using testing::Coordination;
using testing::kNamespace;
using Kind = SessionStoreError::Kind;

RunTerminalProjection completed(std::optional<std::string> preview = "done") {
  return {.output_preview = std::move(preview), .status = DurableRunStatus::completed};
}

std::string outbox_classes(Coordination& c) {
  return c.text(
      "SELECT COALESCE(group_concat(event_class, ','), '') FROM (SELECT event_class FROM "
      "host_event_publication_outbox ORDER BY enqueue_sequence)");
}

// A steer intent of the lease's admission.
session::AdmitRunControl steer(const RunAdmissionLease& lease) {
  return session::AdmitRunControl{.effect = session::SteerEffect{"x"},
                                  .lease = lease,
                                  .authority_binding = "b",
                                  .operation_id = "op",
                                  .receipt_id = "rc",
                                  .idempotency_key = "k",
                                  .command_fingerprint = "fp",
                                  .created_at = at(1001)};
}

TEST(AdmissionFinalization, ProjectionChecks) {
  Coordination c;
  const auto lease = c.admit(c.command("s1", "r1")).lease;
  {
    auto guard = c.first.lock();  // refused before locking
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(await(c.first.finalize_run_admission(lease, {.status = DurableRunStatus::waiting})).error().display(),
              "session record conflict: run admission can only finalize to a non-active status");
    EXPECT_EQ(
        await(c.first.update_run_status_fenced(lease, DurableRunStatus::completed, std::nullopt)).error().detail(),
        "fenced status updates are non-terminal; use finalize_run_admission");
  }
  const std::vector<std::pair<RunTerminalProjection, std::string>> invalid = {
      {{.status = DurableRunStatus::failed}, "failed run requires a terminal diagnostic"},
      {{.terminal_error = RunTerminalError{"c", "m"}, .status = DurableRunStatus::completed},
       "completed run cannot carry a terminal diagnostic"},
      {{.terminal_error = RunTerminalError{"", "m"}, .status = DurableRunStatus::failed},
       "terminal diagnostic code is empty"},
      {{.terminal_error = RunTerminalError{"c", ""}, .status = DurableRunStatus::cancelled},
       "terminal diagnostic message is empty"},
  };
  for (const auto& [projection, text] : invalid) {
    auto refused = await(c.first.finalize_run_admission(lease, projection));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), Kind::RecordConflict);
    EXPECT_EQ(refused.error().detail(), text);
  }
  EXPECT_EQ(c.count("run_admissions"), 1);
  EXPECT_EQ(c.run("s1", "r1").status, DurableRunStatus::queued);
}

TEST(AdmissionFinalization, EndsTheRunOnceAndAnnouncesIt) {
  Coordination c;
  auto lease = c.admit(c.command("s1", "r1")).lease;
  // Revision 4 under generation 2, as after two status updates of a second admission.
  c.execute("UPDATE run_records SET record = json_set(record, '$.payload.revision', 4)");
  c.execute("UPDATE run_admission_generations SET generation = 2");
  lease.fencing_generation = 2;
  c.execute("UPDATE run_admissions SET generation = 2, record = ?1", sqlite::serialize_json_record(lease).value());
  c.first_clock->set(at(1030));

  auto finalized = await(c.second.with_clock(c.first_clock).finalize_run_admission(lease, completed()));
  ASSERT_TRUE(finalized.has_value()) << finalized.error().display();
  EXPECT_EQ(finalized->status, DurableRunStatus::completed);
  EXPECT_EQ(finalized->revision, 5u);
  EXPECT_EQ(finalized->updated_at, at(1030));
  EXPECT_EQ(c.run("s1", "r1"), *finalized);
  EXPECT_EQ(c.session("s1").active_run_id, std::nullopt);
  EXPECT_EQ(c.session("s1").head_success_run_id, core::RunId("r1"));
  EXPECT_EQ(c.count("run_admissions"), 0);

  std::vector<session::PendingHostEventPublication> expected;
  ASSERT_TRUE(session::append_authoritative_run_publications(expected, "run-admission-finalize:a1:2:5",
                                                             std::span(&*finalized, 1)));
  EXPECT_EQ(await(c.first.pending_host_event_publications(10)).value(), expected);
  EXPECT_EQ(outbox_classes(c), "output_available,run_changed");

  // A repeat answers from the run; another outcome is a conflict, not a stale fence.
  EXPECT_EQ(await(c.first.finalize_run_admission(lease, completed())), finalized);
  EXPECT_EQ(c.count("host_event_publication_outbox"), 2);
  EXPECT_EQ(await(c.first.finalize_run_admission(lease, {.status = DurableRunStatus::cancelled})),
            std::unexpected(SessionStoreError::record_conflict("stale admission owner")));
  EXPECT_TRUE(c.outside_check().empty());
}

TEST(AdmissionFinalization, WithoutAPreviewOnlyTheRunChanges) {
  Coordination c;
  const auto lease = c.admit(c.command("s1", "r1")).lease;
  ASSERT_TRUE(await(c.first.finalize_run_admission(lease, completed(std::nullopt))).has_value());
  EXPECT_EQ(outbox_classes(c), "run_changed");
}

TEST(AdmissionFinalization, StaleOwners) {
  Coordination c;
  const auto old = c.admit(c.command("s1", "r1")).lease;
  // Expired while its row is still there: refused, and the row stays for the sweep.
  c.first_clock->set(testing::lease_end());
  EXPECT_EQ(await(c.first.finalize_run_admission(old, completed())),
            std::unexpected(SessionStoreError::stale_fence("run admission lease expired")));
  EXPECT_EQ(c.count("run_admissions"), 1);
  // Replaced by a newer admission: refused, and the newer row is untouched.
  const auto newer = c.admit(c.command("s1", "r2", "a2")).lease;
  const auto row = c.text("SELECT record FROM run_admissions");
  EXPECT_EQ(await(c.first.finalize_run_admission(old, {.status = DurableRunStatus::cancelled})),
            std::unexpected(SessionStoreError::stale_fence("stale admission owner")));
  EXPECT_EQ(c.text("SELECT record FROM run_admissions"), row);
  EXPECT_EQ(await(c.first.update_run_status_fenced(old, DurableRunStatus::running, "x")),
            std::unexpected(SessionStoreError::stale_fence("stale admission owner")));
  EXPECT_EQ(c.run("s1", "r2").status, DurableRunStatus::queued);
  EXPECT_EQ(newer.fencing_generation, 2u);
}

TEST(AdmissionFinalization, AnAlreadyTerminalRunOnlyLosesItsAdmission) {
  Coordination c;
  const auto lease = c.admit(c.command("s1", "r1")).lease;
  auto intent = await(c.first.admit_run_control(steer(lease)));
  ASSERT_TRUE(intent.has_value());
  const auto done = c.add_run("s1", "r1", DurableRunStatus::completed);
  const auto outbox = c.count("host_event_publication_outbox");
  auto finalized = await(c.first.finalize_run_admission(lease, {.status = DurableRunStatus::cancelled}));
  ASSERT_TRUE(finalized.has_value()) << finalized.error().display();
  EXPECT_EQ(*finalized, done);
  EXPECT_EQ(c.run("s1", "r1"), done);
  EXPECT_EQ(c.count("run_admissions"), 0);
  EXPECT_EQ(c.count("host_event_publication_outbox"), outbox);
  EXPECT_EQ(c.text("SELECT status FROM run_control_intents"), "reconciled");
}

TEST(FencedStatusUpdate, ChangesOnlyWhatDiffers) {
  Coordination c;
  const auto lease = c.admit(c.command("s1", "r1")).lease;
  c.first_clock->set(at(1010));
  auto running = await(c.first.update_run_status_fenced(lease, DurableRunStatus::running, "working"));
  ASSERT_TRUE(running.has_value()) << running.error().display();
  EXPECT_EQ(running->revision, 2u);
  EXPECT_EQ(running->updated_at, at(1010));
  c.first_clock->set(at(1020));
  EXPECT_EQ(await(c.first.update_run_status_fenced(lease, DurableRunStatus::running, "working")), running);

  // A stored terminal error is cleared and the preview replaced, also by none.
  c.execute(
      "UPDATE run_records SET record = json_set(record, '$.payload.terminal_error', json('{\"code\":\"c\","
      "\"message\":\"m\"}'))");
  auto cleared = await(c.first.update_run_status_fenced(lease, DurableRunStatus::running, std::nullopt));
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->terminal_error, std::nullopt);
  EXPECT_EQ(cleared->output_preview, std::nullopt);
  EXPECT_EQ(cleared->revision, 3u);
  EXPECT_EQ(c.session("s1").active_run_id, core::RunId("r1"));
  EXPECT_EQ(c.count("run_admissions"), 1);
  EXPECT_EQ(c.count("host_event_publication_outbox"), 0);
}

TEST(ExpiredAdmissionSweep, SweepsExpiredAdmissionsOfOneNamespace) {
  Coordination c;
  for (const auto* id : {"s2", "s3"}) c.add_session(id);
  const auto l2 = c.admit(c.command("s2", "r2")).lease;
  auto l1_command = c.command("s1", "r1");
  l1_command.lease_expires_at = at(1100);
  c.admit(l1_command);
  auto live = c.command("s3", "r3");
  live.lease_expires_at = at(5000);
  c.admit(live);
  // Another namespace, long expired.
  c.execute(
      "INSERT INTO run_admissions (namespace_id, session_id, run_id, generation, host_instance_id, "
      "lease_expires_at, record) VALUES ('other', 's9', 'r9', 1, 'h', '2000-01-01T00:00:00+00:00', '{}')");

  EXPECT_TRUE(await(c.first.reconcile_expired_run_admissions(kNamespace, at(1059))).value().empty());
  EXPECT_EQ(c.count("run_admissions"), 4);

  const auto before = c.session("s1");
  auto swept = await(c.second.reconcile_expired_run_admissions(kNamespace, at(1100)));
  ASSERT_TRUE(swept.has_value()) << swept.error().display();
  EXPECT_EQ(*swept, (std::vector<session::ManagedRunTarget>{{kNamespace, "s1", "r1"}, {kNamespace, "s2", "r2"}}));
  EXPECT_EQ(c.text("SELECT group_concat(session_id, ',') FROM run_admissions"), "s3,s9");
  const auto after = c.session("s1");
  EXPECT_EQ(after.active_run_id, std::nullopt);
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(after.updated_at, at(1100));
  const auto orphan = c.run("s2", "r2");
  EXPECT_EQ(orphan.status, DurableRunStatus::cancelled);
  EXPECT_EQ(orphan.updated_at, at(1100));
  EXPECT_EQ(l2.fencing_generation, 1u);
  EXPECT_TRUE(c.outside_check().empty());
}

TEST(ExpiredAdmissionSweep, AnEndedOrphanKeepsItsOutcome) {
  Coordination c;
  const auto lease = c.admit(c.command("s1", "r1")).lease;
  ASSERT_TRUE(await(c.first.admit_run_control(steer(lease))).has_value());
  const auto done = c.add_run("s1", "r1", DurableRunStatus::completed);
  // The session still names the run as active, as a host that died mid-write could leave it.
  c.execute("UPDATE session_records SET record = json_set(record, '$.payload.active_run_id', 'r1')");
  const auto revision = c.session("s1").revision;
  ASSERT_TRUE(await(c.first.reconcile_expired_run_admissions(kNamespace, at(2000))).has_value());
  EXPECT_EQ(c.run("s1", "r1"), done);
  EXPECT_EQ(c.count("host_event_publication_outbox"), 0);
  EXPECT_EQ(c.text("SELECT status FROM run_control_intents"), "reconciled");
  EXPECT_EQ(c.session("s1").active_run_id, std::nullopt);
  EXPECT_EQ(c.session("s1").revision, revision + 1);
  EXPECT_EQ(c.count("run_admissions"), 0);
}

TEST(ExpiredAdmissionSweep, OneBadSourceFailsTheWholeSweep) {
  Coordination c;
  c.add_session("s2");
  c.admit(c.command("s1", "r1"));
  c.add_run("s2", "r0", DurableRunStatus::waiting);
  c.seed_claim("s2", "r0", "claim-0", HitlResumeClaimState::preflight);
  c.execute(
      "UPDATE session_records SET record = json_remove(record, '$.payload.active_run_id') WHERE session_id = "
      "'s2'");
  auto resuming = c.command("s2", "r2");
  resuming.run.restore_from_run_id = core::RunId("r0");
  c.admit(resuming);
  const auto before = c.text(
      "SELECT group_concat(record, '|') FROM (SELECT record FROM run_records UNION ALL "
      "SELECT record FROM session_records UNION ALL SELECT record FROM run_admissions)");
  auto swept = await(c.first.reconcile_expired_run_admissions(kNamespace, at(2000)));
  ASSERT_FALSE(swept.has_value());
  EXPECT_EQ(swept.error().detail(), "waiting replacement source r0 has an invalid preflight claim");
  EXPECT_EQ(c.text("SELECT group_concat(record, '|') FROM (SELECT record FROM run_records UNION ALL "
                   "SELECT record FROM session_records UNION ALL SELECT record FROM run_admissions)"),
            before);
}

// A finalization on one host and a sweep on the other race for one admission: the file ends in one
// of the two serial outcomes, never a mix.
TEST(ExpiredAdmissionSweep, RaceWithAFinalization) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    Coordination c;
    const auto lease = c.admit(c.command("s1", "r1")).lease;
    StoreResult<session::RunRecord> finalized = std::unexpected(SessionStoreError::failed("not run"));
    StoreResult<std::vector<session::ManagedRunTarget>> swept = std::unexpected(SessionStoreError::failed("not run"));
    std::thread finalizer([&] { finalized = await(c.first.finalize_run_admission(lease, completed())); });
    std::thread sweeper([&] { swept = await(c.second.reconcile_expired_run_admissions(kNamespace, at(1060))); });
    finalizer.join();
    sweeper.join();
    ASSERT_TRUE(swept.has_value()) << swept.error().display();
    const auto run = c.run("s1", "r1");
    if (finalized) {
      EXPECT_TRUE(swept->empty());
      EXPECT_EQ(run.status, DurableRunStatus::completed);
      EXPECT_EQ(run.output_preview, "done");
    } else {
      EXPECT_EQ(finalized.error(), SessionStoreError::record_conflict("stale admission owner"));
      EXPECT_EQ(swept->size(), 1u);
      EXPECT_EQ(run.status, DurableRunStatus::cancelled);
      EXPECT_EQ(run.terminal_error->code, "admission_lease_expired");
    }
    EXPECT_EQ(run.revision, 2u);
    EXPECT_EQ(c.count("run_admissions"), 0);
    // The publications of the winner's reason, and no other.
    std::vector<session::PendingHostEventPublication> expected;
    const auto* reason = finalized ? "run-admission-finalize:a1:1:2" : "run-admission-expired:a1:1";
    ASSERT_TRUE(session::append_authoritative_run_publications(expected, reason, std::span(&run, 1)));
    EXPECT_EQ(await(c.first.pending_host_event_publications(10)).value(), expected);
    EXPECT_TRUE(c.outside_check().empty());
  }
}

}  // namespace
}  // namespace quorvantis::storage
