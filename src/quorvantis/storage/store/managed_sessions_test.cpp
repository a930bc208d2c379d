// Managed sessions: receipts that answer repeats, create and update, the deletion fence, the
// tombstone and the continuation fence.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvantis/storage/store/managed_session_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::SessionRecord;
using session::UpdateManagedSession;
using namespace testing;

constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();

TEST(ManagedSessions, ReceiptsAnswerRepeatsWithTheirSnapshot) {
  ManagedFixture f;
  auto created = f.create(session_at("s1"));
  ASSERT_EQ(outcome(created), "ok");
  EXPECT_EQ(created->updated_at, at(1000));
  EXPECT_EQ(f.text("SELECT created_at FROM session_mutation_receipts WHERE idempotency_key = 'k-create'"),
            "2026-07-21T10:31:40+00:00");
  auto renamed = change(1);
  renamed.title = std::optional<std::string>("renamed");
  f.clock->set(at(1100));
  auto updated = f.update(renamed);
  ASSERT_EQ(outcome(updated), "ok");
  EXPECT_EQ(updated->revision, 2u);

  // Later changes do not reach a receipt's snapshot.
  EXPECT_EQ(f.create(session_at("s1")).value(), *created);
  EXPECT_EQ(f.receipt("k-create", "fp-create").value(), created.value());
  EXPECT_EQ(f.receipt("k-none", "fp").value(), std::nullopt);
  ASSERT_EQ(outcome(f.fence(2)), "ok");
  ASSERT_EQ(outcome(f.tombstone()), "ok");
  EXPECT_EQ(f.update(renamed).value(), *updated);
  EXPECT_EQ(f.create(session_at("s1")).value(), *created);

  // Another fingerprint under a used key, whatever the command and even for a missing session.
  const std::string conflict = "session idempotency conflict: k-create";
  EXPECT_EQ(outcome(f.create(session_at("s9"), "k-create", "fp-other")), conflict);
  EXPECT_EQ(outcome(f.receipt("k-create", "fp-other")), conflict);
  EXPECT_EQ(f.count("session_mutation_receipts"), 3);
}

TEST(ManagedSessions, AFailedCommandLeavesItsKeyFree) {
  ManagedFixture f;
  ASSERT_EQ(outcome(f.create(session_at("s1"))), "ok");
  EXPECT_EQ(outcome(f.update(change(7, "k-free"), "fp-a")), "session record conflict: expected revision 7, current 1");
  EXPECT_EQ(outcome(f.fence(9, "k-free", "fp-b")), "session record conflict: expected revision 9, current 1");
  EXPECT_EQ(f.receipt("k-free", "fp-c").value(), std::nullopt);
  auto archive = change(1, "k-free");
  archive.status = session::ManagedSessionStatus::archived;
  auto archived = f.update(archive, "fp-c");
  ASSERT_EQ(outcome(archived), "ok");
  EXPECT_EQ(archived->status, session::SessionStatus::archived);
  EXPECT_EQ(f.receipt("k-free", "fp-c").value(), archived.value());
}

TEST(ManagedSessions, CreateKeepsRevisionsAndSessionIdsAreGlobal) {
  ManagedFixture f;
  auto zero = session_at("s1");
  zero.revision = 0;
  EXPECT_EQ(f.create(zero, "k1").value().revision, 1u);
  EXPECT_EQ(f.load("s1").revision, 1u);
  auto five = session_at("s2");
  five.revision = 5;
  five.namespace_id = "elsewhere";
  EXPECT_EQ(f.create(five, "k2").value().revision, 5u);
  EXPECT_EQ(outcome(f.create(session_at("s1"), "k3")), "session record already exists: s1");
  // s2 lives in another namespace, and still its id is taken.
  EXPECT_EQ(outcome(f.create(session_at("s2"), "k4")), "session record already exists: s2");
  EXPECT_EQ(f.receipt("k4", "fp-create").value(), std::nullopt);
}

TEST(ManagedSessions, Updates) {
  const std::string title_300 = [] {
    std::string t;
    for (int i = 0; i < 300; ++i) t += i % 2 ? "é" : "a";
    return t;
  }();
  struct Case {
    const char* name;
    std::function<void(SessionRecord&)> seed;
    std::function<void(UpdateManagedSession&)> command;
    std::function<void(const SessionRecord&)> check;  // null: the update fails with `error`
    std::string error{};
  };
  const auto deleting = [](SessionRecord& r) {
    r.deletion_fence =
        session::FenceDeleting{.fence_id = "f", .expected_revision = 1, .requested_by = "x", .started_at = at(0)};
  };
  const std::vector<Case> cases = {
      {"a long title keeps its first 256 scalar values", [](auto&) {},
       [&](auto& c) { c.title = std::optional(title_300); },
       [&](const SessionRecord& r) { EXPECT_EQ(r.title, title_300.substr(0, 128 * 3)); }},
      {"a present empty title clears it", [](auto& r) { r.title = "old"; },
       [](auto& c) { c.title = std::optional<std::string>(); },
       [](const SessionRecord& r) { EXPECT_EQ(r.title, std::nullopt); }},
      {"profile set unshortened", [](auto&) {}, [](auto& c) { c.profile = std::optional(std::string(300, 'p')); },
       [](const SessionRecord& r) { EXPECT_EQ(r.profile, std::string(300, 'p')); }},
      {"metadata patch", [](auto& r) { r.metadata = {{"a", "x"}, {"c", 3}}; },
       [](auto& c) { c.metadata = {{"a", nullptr}, {"b", 1}, {"z", nullptr}}; },
       [](const SessionRecord& r) { EXPECT_EQ(base::Json(r.metadata), base::Json({{"b", 1}, {"c", 3}})); }},
      {"the largest revision stays", [](auto& r) { r.revision = kLargest; }, [](auto&) {},
       [](const SessionRecord& r) { EXPECT_EQ(r.revision, kLargest); }},
      {"a failed session can be updated", [](auto& r) { r.status = session::SessionStatus::failed; },
       [](auto& c) { c.status = session::ManagedSessionStatus::active; },
       [](const SessionRecord& r) { EXPECT_EQ(r.status, session::SessionStatus::active); }},
      {"deleting session", deleting, [](auto&) {}, nullptr, "session record conflict: session is deleting or deleted"},
      {"deleted session",
       [](auto& r) {
         r.status = session::SessionStatus::deleted;
         r.deletion_fence = session::FenceDeleted{.fence_id = "f", .deleted_at = at(0)};
       },
       [](auto&) {}, nullptr, "session record conflict: session is deleting or deleted"},
      {"revision mismatch", [](auto&) {}, [](auto& c) { c.expected_revision = 4; }, nullptr,
       "session record conflict: expected revision 4, current 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedFixture f;
    auto seeded = session_at("s1");
    seeded.revision = 3;
    c.seed(seeded);
    ASSERT_EQ(outcome(f.create(seeded)), "ok");
    const auto before = f.load();
    auto command = change(before.revision);
    c.command(command);
    f.clock->set(at(1200));
    auto updated = f.update(command);
    if (c.check) {
      ASSERT_EQ(outcome(updated), "ok");
      c.check(*updated);
      EXPECT_EQ(updated->updated_at, at(1200));
      EXPECT_EQ(updated->revision, before.revision == kLargest ? kLargest : before.revision + 1);
      EXPECT_EQ(f.load(), *updated);
      EXPECT_EQ(f.receipt("k-update", "fp-update").value(), *updated);
    } else {
      EXPECT_EQ(outcome(updated), c.error);
      EXPECT_EQ(f.load(), before);
      EXPECT_EQ(f.receipt("k-update", "fp-update").value(), std::nullopt);
    }
  }
}

TEST(ManagedSessions, DeletionFenceContinuationFenceAndTombstone) {
  ManagedFixture f;
  ASSERT_EQ(outcome(f.create(session_at("s1"))), "ok");
  ASSERT_EQ(outcome(f.update(change(1))), "ok");  // revision 2
  EXPECT_EQ(f.continuation().value(), (session::SessionContinuationFence{
                                          .namespace_id = "local", .session_id = "s1", .revision = 2,
                                          .accepts_continuation = true}));
  EXPECT_EQ(outcome(f.tombstone()), "session record conflict: deletion fence mismatch");

  f.clock->set(at(1300));
  auto fenced = f.fence(2);
  ASSERT_EQ(outcome(fenced), "ok");
  EXPECT_EQ(fenced->deletion_fence,
            session::SessionDeletionFence(session::FenceDeleting{
                .fence_id = "fence-1", .expected_revision = 2, .requested_by = "ops", .started_at = at(1300)}));
  EXPECT_EQ(fenced->revision, 3u);
  EXPECT_EQ(fenced->updated_at, at(1300));
  EXPECT_EQ(fenced->status, session::SessionStatus::active);
  EXPECT_EQ(f.load(), *fenced);
  EXPECT_EQ(f.continuation().value(),
            (session::SessionContinuationFence{.namespace_id = "local", .session_id = "s1",
                                               .deletion_fence_id = "fence-1", .revision = 3,
                                               .accepts_continuation = false}));
  // The revision is checked before the fence.
  EXPECT_EQ(outcome(f.fence(2, "k-other")), "session record conflict: expected revision 2, current 3");
  EXPECT_EQ(outcome(f.fence(3, "k-other")), "session record conflict: session already has a deletion fence");
  EXPECT_EQ(outcome(f.fence(3, "k-delete", "fp-changed")), "session idempotency conflict: k-delete");
  EXPECT_EQ(outcome(f.update(change(3, "k-late"))), "session record conflict: session is deleting or deleted");
  EXPECT_EQ(outcome(f.tombstone("fence-2")), "session record conflict: deletion fence mismatch");
  EXPECT_EQ(f.fence(2).value(), *fenced);

  f.clock->set(at(1400));
  auto tombstone = f.tombstone();
  ASSERT_EQ(outcome(tombstone), "ok");
  EXPECT_EQ(tombstone->status, session::SessionStatus::deleted);
  EXPECT_EQ(tombstone->revision, 4u);
  EXPECT_EQ(tombstone->updated_at, at(1400));
  EXPECT_EQ(tombstone->deletion_fence,
            session::SessionDeletionFence(session::FenceDeleted{.fence_id = "fence-1", .deleted_at = at(1400)}));
  EXPECT_EQ(f.load(), *tombstone);
  f.clock->set(at(1500));
  EXPECT_EQ(f.tombstone().value(), *tombstone);
  EXPECT_EQ(f.load(), *tombstone);
  EXPECT_EQ(outcome(f.tombstone("fence-2")), "session record conflict: deletion fence mismatch");
  // The plain tombstone leaves the fence's receipt holding the deleting snapshot.
  EXPECT_EQ(f.fence(2).value(), *fenced);
  EXPECT_EQ(outcome(f.fence(4, "k-again")), "session record conflict: session already has a deletion fence");
  EXPECT_EQ(f.continuation().value(),
            (session::SessionContinuationFence{.namespace_id = "local", .session_id = "s1",
                                               .deletion_fence_id = "fence-1", .revision = 4,
                                               .accepts_continuation = false}));
  EXPECT_EQ(outcome(f.continuation("elsewhere")), "session record not found: s1");
  EXPECT_EQ(outcome(f.continuation("local", "s9")), "session record not found: s9");
  EXPECT_EQ(outcome(f.tombstone("fence-1", "s9")), "session record not found: s9");
}

TEST(ManagedSessions, NothingThatStillOwnsTheSessionLetsItBeFenced) {
  const std::string admitted = "session run conflict: session still has an admitted active run";
  const std::string background = "session run conflict: session still has active background-subagent ownership";
  struct Case {
    const char* name;
    std::function<void(ManagedFixture&)> seed;
    std::string error;  // empty: fenced
  };
  const std::vector<Case> cases = {
      {"active run named, no admission row",
       [](ManagedFixture& f) {
         auto session = f.load();
         session.active_run_id = core::RunId("r1");
         ASSERT_TRUE(await(f.store.save_session(session)).has_value());
       },
       admitted},
      {"expired admission row not yet swept", [](ManagedFixture& f) { f.seed_admission(at(900)); }, admitted},
      {"waiting attempt with a live owner lease", [](ManagedFixture& f) { f.seed_attempt("waiting", at(1001)); },
       background},
      {"accepted attempt with a live owner lease", [](ManagedFixture& f) { f.seed_attempt("accepted", at(1001)); },
       background},
      {"waiting attempt whose owner lease expires now", [](ManagedFixture& f) { f.seed_attempt("waiting", at(1000)); },
       ""},
      {"terminal attempt", [](ManagedFixture& f) { f.seed_attempt("completed", at(5000)); }, ""},
      {"archived session",
       [](ManagedFixture& f) {
         auto archive = change(f.load().revision, "k-archive");
         archive.status = session::ManagedSessionStatus::archived;
         ASSERT_TRUE(f.update(archive).has_value());
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManagedFixture f;
    ASSERT_EQ(outcome(f.create(session_at("s1"))), "ok");
    f.seed_finished_run();
    c.seed(f);
    const auto before = f.load();
    const auto receipts = f.count("session_mutation_receipts");
    auto fenced = f.fence(before.revision);
    if (c.error.empty()) {
      ASSERT_EQ(outcome(fenced), "ok");
      EXPECT_EQ(fenced->status, before.status);
      EXPECT_EQ(fenced->revision, before.revision + 1);
    } else {
      EXPECT_EQ(outcome(fenced), c.error);
      EXPECT_EQ(f.load(), before);
      EXPECT_EQ(f.count("session_mutation_receipts"), receipts);
    }
  }
}

TEST(ManagedSessions, ADeletedSessionCannotBeFenced) {
  ManagedFixture f;
  auto deleted = session_at("s1");
  deleted.status = session::SessionStatus::deleted;
  deleted.deletion_fence = session::FenceDeleted{.fence_id = "old", .deleted_at = at(0)};
  ASSERT_EQ(outcome(f.create(deleted)), "ok");
  EXPECT_EQ(outcome(f.fence(1)), "session record conflict: session already has a deletion fence");
  EXPECT_EQ(f.continuation().value().accepts_continuation, false);
}

TEST(ManagedSessions, ATombstoneWaitsForRunsAndBackgroundWorkToFinish) {
  ManagedFixture f;
  ASSERT_EQ(outcome(f.create(session_at("s1"))), "ok");
  f.seed_finished_run();
  ASSERT_EQ(outcome(f.fence(f.load().revision)), "ok");
  // Runs that reach the session after its fence (written by paths that do not check it).
  auto waiting = run_at("s1", "r1");
  waiting.status = session::DurableRunStatus::waiting;
  ASSERT_TRUE(await(f.store.append_run(waiting)).has_value());
  const auto fenced = f.load();
  EXPECT_EQ(outcome(f.tombstone()), "session run conflict: session still has an active run");
  EXPECT_EQ(f.load(), fenced);
  ASSERT_TRUE(await(f.store.update_run_status(core::SessionId("s1"), core::RunId("r1"),
                                              session::DurableRunStatus::cancelled, std::nullopt))
                  .has_value());
  f.seed_attempt("running", at(1001));
  EXPECT_EQ(outcome(f.tombstone()), "session run conflict: session still has active background-subagent ownership");
  f.clock->set(at(1001));
  auto tombstone = f.tombstone();
  ASSERT_EQ(outcome(tombstone), "ok");
  EXPECT_EQ(tombstone->active_run_id, std::nullopt);
}

TEST(ManagedSessions, TheFenceTakesTheRevisionAnAdmissionLeaves) {
  ManagedFixture f;
  const auto revision = f.create(session_at("s1")).value().revision;
  auto admitted = await(f.store.acquire_run_admission(
      session::AcquireRunAdmission{.run = run_at("s1", "r1"),
                                   .namespace_id = "local",
                                   .host_instance_id = "host-a",
                                   .admission_id = "adm-1",
                                   .idempotency_key = "k-run",
                                   .command_fingerprint = "fp-run",
                                   .lease_expires_at = at(1060)}));
  ASSERT_EQ(outcome(admitted), "ok");
  // The admission spends two revisions: one for the run it stores, one for itself.
  EXPECT_EQ(outcome(f.fence(revision + 1, "k-early")),
            fmt::format("session record conflict: expected revision {}, current {}", revision + 1, revision + 2));
  EXPECT_EQ(outcome(f.fence(revision + 2)), "session run conflict: session still has an admitted active run");

  // Finalization spends one more as it moves the session's head to the run.
  auto finalized = await(f.store.finalize_run_admission(
      admitted.value().lease, {.output_preview = "done", .status = session::DurableRunStatus::completed}));
  ASSERT_EQ(outcome(finalized), "ok");
  EXPECT_EQ(outcome(f.fence(revision + 2, "k-late")),
            fmt::format("session record conflict: expected revision {}, current {}", revision + 2, revision + 3));
  EXPECT_EQ(outcome(f.fence(revision + 3)), "ok");
}

}  // namespace
}  // namespace quorvantis::storage
