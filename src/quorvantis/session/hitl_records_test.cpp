#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvantis/session/approval.hpp"
#include "quorvantis/session/claim.hpp"
#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/publication.hpp"
#include "quorvantis/session/session_testing.hpp"
#include "quorvantis/session/store_error.hpp"

namespace quorvantis::session {
namespace {

using test_support::at;
using test_support::expect_round_trip;
using test_support::kClock;

// Vectors computed with Python's hashlib.
TEST(Digests, PublicationAndHostEventIdentities) {
  EXPECT_EQ(publication_id_for("s1", "r1"),
            "publication-sha256:9aa877bca06c0c3304c8f2d1bf0f0e76f5b98b17535728af4a56883447134a84");
  EXPECT_EQ(PendingStreamPublication::create(core::SessionId("s1"), core::RunId("r1"), true, false, at("2026-01-01T00:00:00Z"))
                .publication_id,
            publication_id_for("s1", "r1"));
  // Framed by byte length: "sé" is 3 bytes, "r—1" 5.
  EXPECT_EQ(publication_id_for("sé", "r—1"),
            "publication-sha256:578327529cac2ac313b0651dfcf1770cd77535cc98fd5af7521ecadb189c1639");
  EXPECT_NE(publication_id_for("ab", "c"), publication_id_for("a", "bc"));

  const auto key = EventPublicationKey::derive("t", 0, GlobalScope{}, DurableHostEventClass::session_changed).value();
  EXPECT_EQ(key.value,
            "host-event-publication-sha256:12a5cbfc0a9dff79ebef2ea3c03203038c3d71a6e159bb416a9c7e5027775022");
  EXPECT_EQ(derived_event_id(key.value),
            "event-sha256:b4342d168f00e71c3de6471983e78de3646769ca2a7f23d4642197ffb2d5e5b9");

  const SessionScope session{core::SessionId("s")};
  const RunScope run{core::SessionId("s"), core::RunId("r")};
  const auto derive = [](std::string_view identity, std::uint32_t ordinal, const DurableHostEventScope& scope) {
    return EventPublicationKey::derive(identity, ordinal, scope, DurableHostEventClass::run_changed).value();
  };
  EXPECT_EQ(derive("t", 0, session), derive("t", 0, session));
  EXPECT_NE(derive("t", 0, session), derive("t", 1, session));
  EXPECT_NE(derive("t", 0, session), derive("t", 0, run));
  EXPECT_NE(derive("t", 0, session), derive("u", 0, session));
  EXPECT_EQ(EventPublicationKey::derive("", 0, session, DurableHostEventClass::diagnostic).error().display(),
            "session store failed: host event transition identity cannot be empty");
}

TEST(HostEvents, PublicationChecks) {
  auto publication = PendingHostEventPublication::create("t", 0, RunScope{core::SessionId("s"), core::RunId("r")},
                                                         DurableHostEventClass::run_changed, base::Json::object(),
                                                         at("2026-01-01T00:00:00Z"))
                         .value();
  EXPECT_TRUE(publication.validate().has_value());

  auto altered = publication;
  altered.event_id.back() = altered.event_id.back() == '0' ? '1' : '0';
  EXPECT_EQ(altered.validate().error(),
            SessionStoreError::record_conflict("host event identity does not match publication " +
                                               publication.publication_key.value));
  auto blank = publication;
  blank.event_id.clear();
  blank.projection = base::Json::array();
  EXPECT_EQ(blank.validate().error().detail(), "durable host event identity cannot be empty");
  auto array = publication;
  array.projection = base::Json::array();
  EXPECT_EQ(array.validate().error().detail(), "durable host event projection must be a JSON object");
  // The projection is checked before the identity.
  EXPECT_EQ(PendingHostEventPublication::create("", 0, GlobalScope{}, DurableHostEventClass::diagnostic,
                                                base::Json::array(), {})
                .error()
                .detail(),
            "durable host event projection must be a JSON object");

  const DurableHostEventRecord record{.position = 4,
                                      .publication_key = publication.publication_key,
                                      .event_id = publication.event_id,
                                      .scope = publication.scope,
                                      .event_class = publication.event_class,
                                      .projection = publication.projection,
                                      .occurred_at = publication.occurred_at};
  EXPECT_EQ(record.pending_projection(), publication);

  using C = DurableHostEventClass;
  struct Case {
    std::set<C> classes;
    std::size_t limit;
    std::optional<std::uint64_t> after;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{C::run_changed}, 500, std::nullopt, std::nullopt},
      {{C::run_changed}, 501, std::nullopt, "durable host event query limit must be between 1 and 500"},
      {{C::run_changed}, 0, std::nullopt, "durable host event query limit must be between 1 and 500"},
      {{}, 0, std::nullopt, "durable host event query requires at least one event class"},
      {{C::diagnostic}, 1, 9223372036854775807ULL, std::nullopt},
      {{C::diagnostic}, 1, 9223372036854775808ULL, "durable host event position exceeds 9223372036854775807"},
  };
  for (const auto& c : cases) {
    auto query = DurableHostEventQuery::create(GlobalScope{}, c.classes, c.after, c.limit);
    EXPECT_EQ(query.has_value() ? std::nullopt : std::optional(query.error().detail()), c.error) << c.limit;
  }
}

TEST(HostEvents, GoldenTexts) {
  const std::string key = "host-event-publication-sha256:" + std::string(64, 'a');
  const std::string pending = R"({"publication_key":")" + key +
                              R"(","event_id":"event-sha256:x","scope":{"kind":"run","session_id":"s","run_id":"r"},)"
                              R"("event_class":"output_available","projection":{"a":1},"occurred_at":"2026-01-01T00:00:00Z"})";
  expect_round_trip<PendingHostEventPublication>(pending);
  expect_round_trip<DurableHostEventRecord>(R"({"position":3,)" + pending.substr(1));
  for (const std::string scope : {R"({"kind":"global"})", R"({"kind":"session","session_id":"s"})"}) {
    expect_round_trip<DurableHostEventScope>(scope);
  }
  EXPECT_EQ(base::from_json_text<DurableHostEventScope>(R"({"kind":"session"})").error().message,
            "missing field `session_id`");
  EXPECT_FALSE(base::from_json_text<DurableHostEventScope>(R"({"kind":"tenant"})").has_value());
}

TEST(StreamPublication, GoldenTexts) {
  const auto entry = PendingStreamPublication::create(core::SessionId("s1"), core::RunId("r1"), true, false,
                                                      at("2026-01-01T00:00:00Z"));
  const std::string text = R"({"publication_id":")" + publication_id_for("s1", "r1") +
                           R"(","session_id":"s1","run_id":"r1","archive_pending":true,"replay_pending":false,)"
                           R"("created_at":"2026-01-01T00:00:00Z"})";
  EXPECT_EQ(base::to_json_text(entry), text);
  EXPECT_EQ(base::from_json_text<PendingStreamPublication>(text).value(), entry);
  EXPECT_EQ(base::from_json_text<PendingStreamPublication>(text.substr(0, text.find(R"(,"created_at")")) + "}")
                .error()
                .message,
            "missing field `created_at`");
  EXPECT_EQ(base::from_json_text<StreamPublicationTargets>(R"({"archive":true})").error().message,
            "missing field `replay`");
}

TEST(ApprovalRecord, FromToolReturn) {
  struct Case {
    base::Json control_flow;
    bool approval;
    bool deferred;
  };
  const std::vector<Case> cases = {
      {"approval_required", true, false}, {"Approval_Required", false, false}, {"approval_required ", false, false},
      {true, false, false},               {"call_deferred", false, true},      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    base::JsonObject metadata;
    if (!c.control_flow.is_null()) metadata["control_flow"] = c.control_flow;
    const HitlToolReturn input{.session_id = "s", .run_id = "r", .tool_call_id = "c1", .tool_name = "shell",
                               .metadata = metadata};
    EXPECT_EQ(ApprovalRecord::from_tool_return(input, kClock).has_value(), c.approval) << c.control_flow.dump();
    EXPECT_EQ(DeferredToolRecord::from_tool_return(input, kClock).has_value(), c.deferred) << c.control_flow.dump();
  }

  base::JsonObject bare{{"control_flow", "approval_required"}};
  const auto minimal = ApprovalRecord::from_tool_return(
      {.session_id = "s", .run_id = "r", .tool_call_id = "c1", .tool_name = "shell", .metadata = bare}, kClock);
  EXPECT_EQ(base::to_json_text(*minimal),
            R"({"approval_id":"approval_r_c1","revision":1,"session_id":"s","run_id":"r","action_id":"c1",)"
            R"("action_name":"shell","status":"pending","created_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-01T00:00:00Z"})");

  base::JsonObject full{{"control_flow", "approval_required"},
                        {"approval", {{"why", "rm"}}},
                        {"quorvantis.approval_tool_arguments", {{"cmd", "rm -rf x"}}}};
  const base::Json policy = "strict";
  core::TraceContext trace;
  trace.trace_id = "t1";
  const auto record = ApprovalRecord::from_tool_return({.policy = &policy, .session_id = "s", .run_id = "r",
                                                        .tool_call_id = "c1", .tool_name = "shell",
                                                        .metadata = full, .trace_context = &trace},
                                                       kClock);
  EXPECT_EQ(base::to_json_text(*record),
            R"({"approval_id":"approval_r_c1","revision":1,"session_id":"s","run_id":"r","action_id":"c1",)"
            R"("action_name":"shell","request":{"why":"rm"},"reviewed_arguments":{"cmd":"rm -rf x"},)"
            R"("status":"pending","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z",)"
            R"("trace_context":{"trace_id":"t1"},"metadata":{"policy":"strict"}})");

  base::JsonObject deferred{{"control_flow", "call_deferred"}};
  const auto waiting = DeferredToolRecord::from_tool_return(
      {.session_id = "s", .run_id = "r", .tool_call_id = "c2", .tool_name = "job", .metadata = deferred}, kClock);
  EXPECT_EQ(base::to_json_text(*waiting),
            R"({"deferred_id":"deferred_r_c2","revision":1,"session_id":"s","run_id":"r","tool_call_id":"c2",)"
            R"("tool_name":"job","status":"waiting","created_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-01T00:00:00Z"})");
}

TEST(ApprovalRecord, ReadersAndDecisions) {
  const std::string head = R"({"approval_id":"a","session_id":"s","run_id":"r","action_id":"c","action_name":"n",)"
                           R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
  auto approval = base::from_json_text<ApprovalRecord>(head);
  ASSERT_TRUE(approval.has_value());
  EXPECT_EQ(approval->revision, 1u);
  EXPECT_EQ(approval->status, ApprovalStatus::pending);
  const std::string deferred = R"({"deferred_id":"d","session_id":"s","run_id":"r","tool_call_id":"c",)"
                               R"("tool_name":"n","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
  EXPECT_EQ(base::from_json_text<DeferredToolRecord>(deferred).error().message, "missing field `status`");
  EXPECT_FALSE(base::from_json_text<ApprovalRecord>(head.substr(0, head.size() - 1) + R"(,"revision":-1})").has_value());

  auto approved = ToolApprovalDecision{ApproveTool{.override_arguments = base::Json{{"x", 1}},
                                                   .metadata = {{"y", 2}}}}
                      .into_approval_decision(kClock);
  EXPECT_EQ(base::to_json_text(approved),
            R"({"status":"approved","decided_at":"2026-01-01T00:00:00Z","metadata":{"override_arguments":{"x":1},"y":2}})");
  auto denied = ToolApprovalDecision{DenyTool{}}.into_approval_decision(kClock);
  EXPECT_EQ(base::to_json_text(denied), R"({"status":"denied","decided_at":"2026-01-01T00:00:00Z"})");
  expect_round_trip<ApprovalDecision>(
      R"({"status":"denied","decided_by":"u","decided_at":"2026-01-01T00:00:00Z","reason":"no"})");

  EXPECT_TRUE(base::from_json_text<DeferredToolResults>("{}")->results.empty());
  EXPECT_TRUE(base::from_json_text<DeferredToolResults>(R"({"results":[]})")->results.empty());
  EXPECT_EQ(base::from_json_text<DeferredToolResults>(R"({"results":[{"status":"completed"}]})").error().message,
            "missing field `deferred_id`");
}

TEST(HitlResumeClaim, RecordAndPreflight) {
  const std::string text = R"({"claim_id":"c","session_id":"s","run_id":"r","state":"preflight",)"
                           R"("created_at":"2026-01-01T00:00:00Z"})";
  expect_round_trip<HitlResumeClaim>(text);
  EXPECT_EQ(base::from_json_text<HitlResumeClaim>(R"({"claim_id":"c","session_id":"s","run_id":"r","state":"preflight"})")
                .error()
                .message,
            "missing field `created_at`");
  EXPECT_FALSE(base::from_json_text<HitlResumeClaim>(
                   R"({"claim_id":"c","session_id":"s","run_id":"r","state":"Started","created_at":"2026-01-01T00:00:00Z"})")
                   .has_value());

  struct Case {
    std::string id;
    HitlResumeClaimState state;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", HitlResumeClaimState::preflight, false},       {" \t\r\n", HitlResumeClaimState::preflight, false},
      {"  id  ", HitlResumeClaimState::preflight, true},  {"id", HitlResumeClaimState::admitted, false},
      {"id", HitlResumeClaimState::started, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((HitlResumeClaim{.claim_id = c.id, .state = c.state}.is_valid_preflight()), c.valid) << c.id;
  }

  base::JsonObject metadata{{"keep", 1}, {"quorvantis.continuation.effect", "old"}};
  ContinuationEffectState{}.insert_into(metadata);
  EXPECT_EQ(base::dump_json(base::Json(metadata)),
            R"({"keep":1,"quorvantis.continuation.effect":{"outcome":"indeterminate","phase":"started"}})");
}

TEST(SessionStoreError, DisplayPrefixes) {
  using K = SessionStoreError::Kind;
  const std::vector<std::pair<K, std::string>> cases = {
      {K::NotFound, "session record not found: x"},
      {K::AlreadyExists, "session record already exists: x"},
      {K::RecordConflict, "session record conflict: x"},
      {K::StaleFence, "session stale fence: x"},
      {K::IdempotencyConflict, "session idempotency conflict: x"},
      {K::QuotaExceeded, "session quota exceeded: x"},
      {K::RunConflict, "session run conflict: x"},
      {K::TemporarilyUnavailable, "session store temporarily unavailable: x"},
      {K::Failed, "session store failed: x"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(SessionStoreError(kind, "x").display(), text);
  EXPECT_EQ(SessionStoreError::unsupported().detail().size(), 55u);
}

}  // namespace
}  // namespace quorvantis::session
