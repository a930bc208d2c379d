// Run-control intents and control receipts: durable steer and interrupt commands bound to the
// run's admission, their status moves and the receipts that follow them.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/record.hpp"
#include "quorvantis/storage/rows/control_intents.hpp"
#include "quorvantis/storage/store/control_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::AdmitRunControl;
using session::DurableControlReceipt;
using session::DurableRunControlIntent;
using session::RunAdmissionLease;
using session::SessionStoreError;
using testing::at;
using testing::await;
using Kind = SessionStoreError::Kind;
using Status = session::DurableRunControlStatus;

AdmitRunControl steer(const RunAdmissionLease& lease, const std::string& operation, base::Timestamp created = at(1001),
                      const std::string& text = "go left") {
  return AdmitRunControl{.effect = session::SteerEffect{text},
                         .lease = lease,
                         .authority_binding = "binding",
                         .operation_id = operation,
                         .receipt_id = "receipt-" + operation,
                         .idempotency_key = "key-" + operation,
                         .command_fingerprint = "fp-" + operation,
                         .created_at = created};
}

std::string name(Status status) { return std::string(base::enum_name(status)); }

// Run "r1" of session "s1" admitted under generation 1 until at(1060); the clocks stand at at(1000).
struct IntentFixture : testing::ControlFixture {
  RunAdmissionLease lease;
  IntentFixture() {
    add_run("s1", "r1");
    lease = seed_lease("s1", "r1");
  }
  DurableRunControlIntent admit(const AdmitRunControl& command) {
    auto intent = await(first.admit_run_control(command));
    EXPECT_TRUE(intent.has_value()) << (intent ? "" : intent.error().display());
    return intent.value_or(DurableRunControlIntent{});
  }
  StoreResult<DurableRunControlIntent> advance(const std::string& operation, Status next, base::Timestamp when,
                                               std::optional<Status> expected = std::nullopt) {
    return await(first.advance_run_control_intent(lease, operation, expected, next, when));
  }
  DurableRunControlIntent stored(const std::string& operation) {
    return await(first.load_run_control_intent(lease.target, operation)).value().value();
  }
  std::string receipt_state(const std::string& receipt_id) {
    return text("SELECT json_extract(record, '$.payload.state') FROM run_control_receipts WHERE receipt_id = ?1",
                receipt_id);
  }
};

TEST(RunControlIntents, EveryTransitionUnderTheLease) {
  const std::vector<Status> all = {Status::pending, Status::delivered, Status::consumed, Status::reconciled};
  // How an intent reaches each status from pending, one second apart from at(1010).
  const std::map<Status, std::vector<Status>> path = {{Status::pending, {}},
                                                      {Status::delivered, {Status::delivered}},
                                                      {Status::consumed, {Status::delivered, Status::consumed}},
                                                      {Status::reconciled, {Status::reconciled}}};
  const std::set<std::pair<Status, Status>> accepted = {
      {Status::pending, Status::delivered},  {Status::pending, Status::reconciled},
      {Status::delivered, Status::consumed}, {Status::delivered, Status::reconciled},
      {Status::consumed, Status::reconciled}};
  for (const auto from : all) {
    for (const auto to : all) {
      SCOPED_TRACE(name(from) + " -> " + name(to));
      IntentFixture f;
      f.admit(steer(f.lease, "op"));
      std::int64_t second = 1010;
      for (const auto step : path.at(from)) ASSERT_TRUE(f.advance("op", step, at(second++)));
      const auto before = f.stored("op");
      const auto before_updated = f.text("SELECT updated_at FROM run_control_intents");
      // Through the other host: the lease, not the store object, is what the fence checks.
      auto moved = await(f.second.advance_run_control_intent(f.lease, "op", std::nullopt, to, at(1050)));
      const auto after = f.stored("op");
      const auto updated = f.text("SELECT updated_at FROM run_control_intents");
      if (from == to) {
        ASSERT_TRUE(moved.has_value()) << moved.error().display();
        EXPECT_EQ(after, before);
        EXPECT_EQ(updated, "2026-07-21T10:32:30+00:00");
      } else if (accepted.contains({from, to})) {
        ASSERT_TRUE(moved.has_value()) << moved.error().display();
        EXPECT_EQ(after.status, to);
        EXPECT_EQ(*moved, after);
        const auto stamp = to == Status::delivered  ? after.delivered_at
                           : to == Status::consumed ? after.consumed_at
                                                    : after.reconciled_at;
        EXPECT_EQ(stamp, at(1050));
        EXPECT_EQ(after.delivered_at, from == Status::pending && to == Status::delivered ? at(1050)
                                      : before.delivered_at);
        EXPECT_EQ(updated, "2026-07-21T10:32:30+00:00");
      } else {
        ASSERT_FALSE(moved.has_value());
        EXPECT_EQ(moved.error(),
                  SessionStoreError::record_conflict("invalid durable run control state transition"));
        EXPECT_EQ(after, before);
        EXPECT_EQ(updated, before_updated);
      }
      EXPECT_EQ(f.receipt_state("receipt-op"), name(after.status));
      EXPECT_EQ(f.text("SELECT status FROM run_control_intents"), name(after.status));
    }
  }
}

TEST(RunControlIntents, ConsumedFillsAMissingDeliveryTime) {
  IntentFixture f;
  f.admit(steer(f.lease, "op"));
  ASSERT_TRUE(f.advance("op", Status::delivered, at(1002)));
  // A delivered record without its delivery time, as an older writer may have left it.
  f.execute("UPDATE run_control_intents SET record = json_remove(record, '$.payload.delivered_at')");
  auto consumed = f.advance("op", Status::consumed, at(1003));
  ASSERT_TRUE(consumed.has_value()) << consumed.error().display();
  EXPECT_EQ(consumed->delivered_at, at(1003));
  EXPECT_EQ(consumed->consumed_at, at(1003));
  EXPECT_EQ(f.stored("op"), *consumed);
}

TEST(RunControlIntents, Admission) {
  IntentFixture f;
  const auto command = steer(f.lease, "op1");
  const auto intent = f.admit(command);
  EXPECT_EQ(intent.status, Status::pending);
  EXPECT_EQ(intent.receipt.state, "pending");
  EXPECT_EQ(f.text("SELECT operation || ' ' || status || ' ' || generation || ' ' || created_at || ' ' || updated_at "
                   "FROM run_control_intents"),
            "steer pending 1 2026-07-21T10:31:41+00:00 2026-07-21T10:31:41+00:00");
  EXPECT_EQ(f.receipt_state("receipt-op1"), "pending");
  EXPECT_EQ(await(f.first.load_control_receipt(f.lease.target, "key-op1")).value(), intent.receipt);

  // A repeat after delivery, and after the lease expired, is answered from the stored intent.
  ASSERT_TRUE(f.advance("op1", Status::delivered, at(1002)));
  f.second_clock->set(at(5000));
  const auto rows = f.text("SELECT group_concat(record || updated_at) FROM run_control_intents");
  auto repeat = await(f.second.admit_run_control(command));
  ASSERT_TRUE(repeat.has_value()) << repeat.error().display();
  EXPECT_EQ(repeat->status, Status::delivered);
  EXPECT_EQ(*repeat, f.stored("op1"));
  EXPECT_EQ(f.text("SELECT group_concat(record || updated_at) FROM run_control_intents"), rows);
  f.second_clock->set(at(1000));

  struct Refusal {
    std::string name;
    AdmitRunControl command;
    SessionStoreError error;
  };
  auto other_text = steer(f.lease, "op1", at(1001), "go right");
  auto new_key = steer(f.lease, "op1", at(1001), "go right");
  new_key.idempotency_key = "key-new";
  auto other_binding = steer(f.lease, "op2");
  other_binding.idempotency_key = "key-op1";
  other_binding.authority_binding = "binding-2";
  const std::vector<Refusal> refusals = {
      {"another effect under the key", other_text, SessionStoreError::idempotency_conflict("key-op1")},
      {"other evidence under the operation id", new_key,
       SessionStoreError::record_conflict("run control operation op1 already has different evidence")},
      {"the same run and key under another binding", other_binding,
       SessionStoreError::failed("UNIQUE constraint failed: run_control_receipts.namespace_id, "
                                 "run_control_receipts.session_id, run_control_receipts.run_id, "
                                 "run_control_receipts.idempotency_key")},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    EXPECT_EQ(await(f.second.admit_run_control(refusal.command)), std::unexpected(refusal.error));
  }

  // An empty identity field is refused before the connection is locked: the held lock is never
  // waited for.
  const std::vector<std::function<void(AdmitRunControl&)>> blanks = {
      [](auto& c) { c.authority_binding.clear(); }, [](auto& c) { c.operation_id.clear(); },
      [](auto& c) { c.receipt_id.clear(); },        [](auto& c) { c.idempotency_key.clear(); },
      [](auto& c) { c.command_fingerprint.clear(); }};
  {
    auto guard = f.first.lock();
    ASSERT_TRUE(guard.has_value());
    for (const auto& blank : blanks) {
      auto blanked = steer(f.lease, "op3");
      blank(blanked);
      EXPECT_EQ(await(f.first.admit_run_control(blanked)),
                std::unexpected(SessionStoreError::record_conflict("durable run control identity fields cannot be empty")));
    }
  }
  EXPECT_EQ(f.count("run_control_intents"), 1);
  EXPECT_EQ(f.count("run_control_receipts"), 1);
  EXPECT_TRUE(f.outside_check().empty());
}

TEST(RunControlIntents, AdmissionNeedsTheCurrentLease) {
  IntentFixture f;
  auto expired = f.lease;
  f.first_clock->set(at(1060));  // a lease counts as expired at its expiry instant
  EXPECT_EQ(await(f.first.admit_run_control(steer(expired, "op"))),
            std::unexpected(SessionStoreError::stale_fence("run admission lease expired")));
  f.first_clock->set(at(1000));
  auto other_admission = f.lease;
  other_admission.admission_id = "a9";
  EXPECT_EQ(await(f.first.admit_run_control(steer(other_admission, "op"))),
            std::unexpected(SessionStoreError::stale_fence("stale admission owner")));
  f.execute("DELETE FROM run_admissions");
  EXPECT_EQ(await(f.first.admit_run_control(steer(f.lease, "op"))),
            std::unexpected(SessionStoreError::stale_fence("run has no active owner lease")));
  EXPECT_EQ(f.count("run_control_receipts"), 0);
}

TEST(RunControlIntents, Listing) {
  IntentFixture f;
  // Created out of order; listed by created_at, then operation id.
  const std::vector<std::pair<std::string, int>> created = {{"d", 1004}, {"c", 1003}, {"b", 1002}, {"a", 1002}};
  for (const auto& [operation, second] : created) f.admit(steer(f.lease, operation, at(second)));
  ASSERT_TRUE(f.advance("b", Status::delivered, at(1010)));
  ASSERT_TRUE(f.advance("c", Status::reconciled, at(1010)));
  ASSERT_TRUE(f.advance("d", Status::delivered, at(1010)));
  ASSERT_TRUE(f.advance("d", Status::consumed, at(1011)));
  const auto ids = [&](const std::vector<Status>& statuses, std::size_t limit) {
    std::string out;
    const auto listed = await(f.second.list_run_control_intents(f.lease.target, statuses, limit)).value();
    for (const auto& intent : listed) out += intent.operation_id;
    return out;
  };
  EXPECT_EQ(ids({}, 200), "abcd");
  EXPECT_EQ(ids({}, 2), "ab");
  EXPECT_EQ(ids({Status::delivered, Status::delivered}, 10), "b");
  EXPECT_EQ(ids({Status::pending, Status::consumed}, 10), "ad");
  auto other_run = f.lease.target;
  other_run.run_id = "r2";
  EXPECT_EQ(await(f.first.list_run_control_intents(other_run, {}, 10)).value().size(), 0u);
  for (const std::size_t limit : {0, 201}) {
    EXPECT_EQ(await(f.first.list_run_control_intents(f.lease.target, {}, limit)),
              std::unexpected(SessionStoreError::record_conflict("run control page limit must be between 1 and 200")));
  }
}

TEST(RunControlIntents, TransitionRefusals) {
  IntentFixture f;
  f.admit(steer(f.lease, "op"));
  // Expected pending, next delivered: an intent already delivered is accepted unchanged.
  ASSERT_TRUE(f.advance("op", Status::delivered, at(1002)));
  const auto delivered = f.stored("op");
  auto again = f.advance("op", Status::delivered, at(1003), Status::pending);
  ASSERT_TRUE(again.has_value()) << again.error().display();
  EXPECT_EQ(*again, delivered);
  EXPECT_EQ(f.text("SELECT updated_at FROM run_control_intents"), "2026-07-21T10:31:43+00:00");

  ASSERT_TRUE(f.advance("op", Status::consumed, at(1004)));
  EXPECT_EQ(f.advance("op", Status::delivered, at(1005), Status::pending),
            std::unexpected(SessionStoreError::record_conflict("run control operation op is consumed, expected pending")));
  EXPECT_EQ(f.advance("nope", Status::delivered, at(1005)), std::unexpected(SessionStoreError::not_found("nope")));
  EXPECT_EQ(await(f.first.reconcile_run_control_intent(f.lease.target, "nope", at(1005))),
            std::unexpected(SessionStoreError::not_found("nope")));

  // Once the admission row is gone its holder fails the fence; reconciling on request needs none,
  // and a reconciled intent is returned unchanged.
  f.execute("DELETE FROM run_admissions");
  EXPECT_EQ(f.advance("op", Status::reconciled, at(1006)),
            std::unexpected(SessionStoreError::stale_fence("run has no active owner lease")));
  auto reconciled = await(f.first.reconcile_run_control_intent(f.lease.target, "op", at(1007)));
  ASSERT_TRUE(reconciled.has_value()) << reconciled.error().display();
  EXPECT_EQ(reconciled->status, Status::reconciled);
  EXPECT_EQ(reconciled->reconciled_at, at(1007));
  EXPECT_EQ(await(f.first.reconcile_run_control_intent(f.lease.target, "op", at(1008))).value(), *reconciled);
  EXPECT_EQ(f.receipt_state("receipt-op"), "reconciled");
}

TEST(RunControlIntents, AnIntentOfAnOlderGenerationIsStale) {
  IntentFixture f;
  f.admit(steer(f.lease, "op"));
  // The run admitted again under generation 2, as after its expired lease was taken over.
  const auto newer = f.seed_lease("s1", "r1", "a2", 2);
  EXPECT_EQ(await(f.first.advance_run_control_intent(newer, "op", std::nullopt, Status::delivered, at(1002))),
            std::unexpected(SessionStoreError::stale_fence("run control intent belongs to a stale admission")));
  EXPECT_EQ(f.advance("op", Status::delivered, at(1002)),
            std::unexpected(SessionStoreError::stale_fence("stale admission owner")));
  EXPECT_EQ(f.stored("op").status, Status::pending);
}

TEST(RunControlIntents, ReconciledWithTheirAdmission) {
  IntentFixture f;
  f.admit(steer(f.lease, "b", at(1002)));
  f.admit(steer(f.lease, "a", at(1002)));
  f.admit(steer(f.lease, "c", at(1003)));
  ASSERT_TRUE(f.advance("b", Status::delivered, at(1005)));
  ASSERT_TRUE(f.advance("c", Status::delivered, at(1005)));
  ASSERT_TRUE(f.advance("c", Status::consumed, at(1006)));
  // "d" is admitted under the run's next admission.
  const auto newer = f.seed_lease("s1", "r1", "a2", 2);
  f.admit(steer(newer, "d", at(1004)));

  // Inside the caller's transaction, after a write of the caller's own.
  const auto reconcile = [&f](const RunAdmissionLease& lease) {
    return await(f.first.run_locked(immediate([lease](sqlite::Connection& connection) -> StoreResult<void> {
      auto marked = connection.execute("INSERT INTO run_admission_generations VALUES ('ns', 'marker', 7)");
      EXPECT_TRUE(marked.has_value());
      return management::reconcile_run_control_intents_in_transaction(connection, lease, at(1100));
    })));
  };
  const auto statuses = [&f] {
    return f.text("SELECT group_concat(operation_id || '=' || status || '@' || updated_at, ',') FROM (SELECT * FROM "
                  "run_control_intents ORDER BY operation_id)");
  };
  const auto before = statuses();
  auto other_host = f.lease;
  other_host.host_instance_id = "host-9";
  EXPECT_EQ(reconcile(other_host),
            std::unexpected(SessionStoreError::stale_fence("run control intent host does not match expiring admission")));
  EXPECT_EQ(f.count("run_admission_generations"), 0);
  EXPECT_EQ(statuses(), before);

  ASSERT_TRUE(reconcile(f.lease).has_value());
  EXPECT_EQ(f.count("run_admission_generations"), 1);
  EXPECT_EQ(statuses(),
            "a=reconciled@2026-07-21T10:33:20+00:00,b=reconciled@2026-07-21T10:33:20+00:00,"
            "c=consumed@2026-07-21T10:31:46+00:00,d=pending@2026-07-21T10:31:44+00:00");
  const auto a = f.stored("a");
  EXPECT_EQ(a.reconciled_at, at(1100));
  EXPECT_EQ(f.receipt_state("receipt-a"), "reconciled");
  EXPECT_EQ(f.receipt_state("receipt-b"), "reconciled");
  EXPECT_EQ(f.receipt_state("receipt-c"), "consumed");
  EXPECT_EQ(f.receipt_state("receipt-d"), "pending");
  EXPECT_TRUE(f.outside_check().empty());
}

TEST(ControlReceipts, ReserveLoadAndUpdate) {
  IntentFixture f;
  const DurableControlReceipt receipt{.receipt_id = "rc1",
                                      .target = f.lease.target,
                                      .operation_id = "op",
                                      .operation = "cancel",
                                      .idempotency_key = "k1",
                                      .command_fingerprint = "fp",
                                      .fencing_generation = 1,
                                      .state = "accepted",
                                      .created_at = at(1001)};
  EXPECT_EQ(await(f.first.reserve_control_receipt(receipt)).value(), receipt);
  auto repeat = receipt;
  repeat.receipt_id = "rc2";
  repeat.state = "other";
  repeat.created_at = at(1500);
  EXPECT_EQ(await(f.second.reserve_control_receipt(repeat)).value(), receipt);
  EXPECT_EQ(f.count("run_control_receipts"), 1);
  EXPECT_EQ(await(f.first.load_control_receipt(f.lease.target, "k1")).value(), receipt);
  EXPECT_EQ(await(f.first.load_control_receipt(f.lease.target, "k9")).value(), std::nullopt);

  struct Refusal {
    std::string name;
    std::function<void(DurableControlReceipt&)> change;
    std::function<void()> setup;
    SessionStoreError error;
  };
  const std::vector<Refusal> refusals = {
      {"another fingerprint, whatever the lease", [](auto& r) { r.command_fingerprint = "fp2"; },
       [&f] { f.execute("DELETE FROM run_admissions"); }, SessionStoreError::idempotency_conflict("k1")},
      {"no admission row", [](auto& r) { r.idempotency_key = "k2"; }, [] {},
       SessionStoreError::record_conflict("run has no active owner lease")},
      {"a generation one below the lease's", [](auto& r) { r.idempotency_key = "k3"; },
       [&f] { f.seed_lease("s1", "r1", "a2", 2); }, SessionStoreError::record_conflict("stale control generation")},
      {"another run than the lease's",
       [](auto& r) {
         r.idempotency_key = "k4";
         r.target.run_id = "r2";
         r.fencing_generation = 2;
       },
       [] {}, SessionStoreError::record_conflict("stale control generation")},
      {"a taken receipt id", [](auto& r) { r.idempotency_key = "k5"; r.fencing_generation = 2; }, [] {},
       SessionStoreError::failed("UNIQUE constraint failed: run_control_receipts.receipt_id")},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    refusal.setup();
    auto changed = receipt;
    refusal.change(changed);
    EXPECT_EQ(await(f.first.reserve_control_receipt(changed)), std::unexpected(refusal.error));
  }
  EXPECT_EQ(f.count("run_control_receipts"), 1);

  // The lease's generation is accepted after the lease expired.
  f.first_clock->set(at(9000));
  auto late = receipt;
  late.receipt_id = "rc6";
  late.idempotency_key = "k6";
  late.fencing_generation = 2;
  EXPECT_EQ(await(f.first.reserve_control_receipt(late)).value(), late);

  EXPECT_EQ(await(f.first.update_control_receipt_state("nope", "x")),
            std::unexpected(SessionStoreError::not_found("nope")));
  auto emptied = await(f.first.update_control_receipt_state("rc1", ""));
  ASSERT_TRUE(emptied.has_value()) << emptied.error().display();
  EXPECT_EQ(emptied->state, "");
  EXPECT_EQ(f.receipt_state("rc1"), "");
  EXPECT_EQ(await(f.first.load_control_receipt(f.lease.target, "k1")).value(), *emptied);
  EXPECT_TRUE(f.outside_check().empty());
}

TEST(ControlReceipts, AnIntentTransitionWritesItsStateBack) {
  IntentFixture f;
  f.admit(steer(f.lease, "op"));
  auto seen = await(f.first.update_control_receipt_state("receipt-op", "seen"));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(await(f.first.load_control_receipt(f.lease.target, "key-op")).value(), *seen);
  EXPECT_EQ(f.stored("op").receipt.state, "pending");  // the intent's own copy is not changed
  ASSERT_TRUE(f.advance("op", Status::delivered, at(1002)));
  EXPECT_EQ(f.receipt_state("receipt-op"), "delivered");
}

}  // namespace
}  // namespace quorvantis::storage
