#include "quorvantis/session/run_control.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvantis/session/session_testing.hpp"

namespace quorvantis::session {
namespace {

using test_support::at;
using test_support::expect_round_trip;

const std::string kTarget = R"({"namespace_id":"n","session_id":"s","run_id":"r"})";
const std::string kLease = R"({"target":)" + kTarget +
                           R"(,"admission_id":"a","host_instance_id":"h","fencing_generation":3,)"
                           R"("lease_expires_at":"2026-01-01T00:00:30Z","heartbeat_at":"2026-01-01T00:00:00Z",)"
                           R"("command_fingerprint":"fp","idempotency_key":"k"})";
const std::string kReceipt =
    R"({"receipt_id":"rc","target":)" + kTarget +
    R"(,"operation_id":"op","operation":"steer","idempotency_key":"ik","command_fingerprint":"cf",)"
    R"("fencing_generation":3,"state":"pending","created_at":"2026-01-01T00:00:00Z"})";

TEST(RunControlRecords, GoldenTextsRoundTrip) {
  for (const std::string fence : {R"({"state":"stable"})",
                                  R"({"state":"deleting","fence_id":"f","expected_revision":2,"requested_by":"u",)"
                                  R"("started_at":"2026-01-01T00:00:00Z"})",
                                  R"({"state":"deleted","fence_id":"f","deleted_at":"2026-01-01T00:00:00Z"})"}) {
    expect_round_trip<SessionDeletionFence>(fence);
  }
  for (const std::string effect : {R"({"kind":"steer","text":"go left"})", R"({"kind":"interrupt"})",
                                   R"({"kind":"interrupt","reason":"user"})"}) {
    expect_round_trip<DurableRunControlEffect>(effect);
  }
  expect_round_trip<RunAdmissionLease>(kLease);
  expect_round_trip<DurableControlReceipt>(kReceipt);
  const std::string run = R"({"session_id":"s","run_id":"r","revision":1,"conversation_id":"c","status":"queued",)"
                          R"("sequence_no":1,"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
  expect_round_trip<RunAdmissionReceipt>(R"({"run":)" + run + R"(,"lease":)" + kLease + R"(,"idempotent_replay":true})");
  const std::string intent =
      R"({"operation_id":"op","target":)" + kTarget +
      R"(,"authority_binding":"user:1","admission_id":"a","host_instance_id":"h","fencing_generation":3,)"
      R"("idempotency_key":"ik","command_fingerprint":"cf","receipt":)" + kReceipt +
      R"(,"effect":{"kind":"steer","text":"t"},"status":"pending","created_at":"2026-01-01T00:00:00Z"})";
  expect_round_trip<DurableRunControlIntent>(intent);
  expect_round_trip<DurableRunControlIntent>(
      intent.substr(0, intent.size() - 1) +
      R"(,"delivered_at":"2026-01-01T00:00:01Z","consumed_at":"2026-01-01T00:00:02Z","reconciled_at":"2026-01-01T00:00:03Z"})");

  struct Case {
    std::string text;
    std::string error;
  };
  EXPECT_EQ(base::from_json_text<ManagedRunTarget>("1").error().message,
            "invalid type: integer `1`, expected struct ManagedRunTarget");
  EXPECT_EQ(base::from_json_text<DurableRunControlEffect>("1").error().message,
            "invalid type: integer `1`, expected internally tagged enum DurableRunControlEffect");
  EXPECT_EQ(base::from_json_text<RunAdmissionLease>(R"({"target":)" + kTarget + "}").error().message,
            "missing field `admission_id`");
  EXPECT_EQ(base::from_json_text<DurableRunControlStatus>(R"("done")").error().message,
            "unknown variant `done`, expected one of `pending`, `delivered`, `consumed`, `reconciled`");
  // Leases are never stored bare.
  EXPECT_FALSE(core::from_versioned_json<RunAdmissionLease>(kLease).has_value());
}

AdmitRunControl command() {
  return AdmitRunControl{
      .effect = InterruptEffect{},
      .lease = base::from_json_text<RunAdmissionLease>(kLease).value(),
      .authority_binding = "user:1",
      .operation_id = "op",
      .receipt_id = "rc",
      .idempotency_key = "command-key",
      .command_fingerprint = "command-fp",
      .created_at = at("2026-01-01T00:00:05Z"),
  };
}

TEST(DurableRunControlIntent, IntoIntentAndMatching) {
  auto intent = command().into_intent();
  EXPECT_EQ(intent.idempotency_key, "command-key");
  EXPECT_EQ(intent.receipt.idempotency_key, "command-key");
  EXPECT_EQ(intent.receipt.operation, "interrupt");
  EXPECT_EQ(intent.receipt.state, "pending");
  EXPECT_EQ(intent.receipt.fencing_generation, 3u);
  EXPECT_EQ(base::to_json_text(intent.effect), R"({"kind":"interrupt"})");

  EXPECT_TRUE(intent.matches_admission(command()));
  auto later = command();
  later.created_at = at("2027-01-01T00:00:00Z");
  EXPECT_TRUE(intent.matches_admission(later));
  auto regenerated = command();
  regenerated.lease.fencing_generation = 4;
  EXPECT_FALSE(intent.matches_admission(regenerated));
  auto steer = command();
  steer.effect = SteerEffect{"x"};
  EXPECT_FALSE(intent.matches_admission(steer));
}

TEST(DurableRunControlIntent, AdvanceTable) {
  using S = DurableRunControlStatus;
  const auto t0 = at("2026-01-01T00:00:00Z");
  const auto t1 = at("2026-01-01T00:00:01Z");
  const std::vector<S> all = {S::pending, S::delivered, S::consumed, S::reconciled};
  const auto allowed = [](S from, S to) {
    return (from == S::pending && (to == S::delivered || to == S::reconciled)) ||
           (from == S::delivered && (to == S::consumed || to == S::reconciled)) ||
           (from == S::consumed && to == S::reconciled);
  };
  for (S from : all) {
    for (S to : all) {
      auto intent = command().into_intent();
      // Reach `from` the regular way, with instants at t0.
      if (from == S::delivered || from == S::consumed) {
        ASSERT_TRUE(intent.advance(S::delivered, t0).has_value());
      }
      if (from == S::consumed) {
        ASSERT_TRUE(intent.advance(S::consumed, t0).has_value());
      }
      if (from == S::reconciled) {
        ASSERT_TRUE(intent.advance(S::reconciled, t0).has_value());
      }
      const auto before = intent;
      auto result = intent.advance(to, t1);
      const std::string label = std::string(base::enum_name(from)) + " -> " + std::string(base::enum_name(to));
      if (from == to) {
        EXPECT_TRUE(result.has_value()) << label;
        EXPECT_EQ(intent, before) << label;
      } else if (!allowed(from, to)) {
        ASSERT_FALSE(result.has_value()) << label;
        EXPECT_EQ(result.error(), "invalid durable run control state transition");
        EXPECT_EQ(result.error().size(), 44u);
        EXPECT_EQ(intent, before) << label;
      } else {
        ASSERT_TRUE(result.has_value()) << label;
        EXPECT_EQ(intent.status, to);
        EXPECT_EQ(intent.receipt.state, base::enum_name(to));
        if (to == S::delivered) {
          EXPECT_EQ(intent.delivered_at, t1);
        }
        if (to == S::consumed) {
          EXPECT_EQ(intent.consumed_at, t1);
          EXPECT_EQ(intent.delivered_at, t0);
        }
        if (to == S::reconciled) {
          EXPECT_EQ(intent.reconciled_at, t1);
          EXPECT_EQ(intent.delivered_at, before.delivered_at);
          EXPECT_EQ(intent.consumed_at, before.consumed_at);
        }
      }
    }
  }
  // Consumed without a delivery instant gets one.
  auto intent = command().into_intent();
  intent.status = S::delivered;
  ASSERT_TRUE(intent.advance(S::consumed, t1).has_value());
  EXPECT_EQ(intent.delivered_at, t1);
}

}  // namespace
}  // namespace quorvantis::session
