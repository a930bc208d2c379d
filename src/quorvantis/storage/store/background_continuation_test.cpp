#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/background_testing.hpp"
#include "quorvantis/storage/store/coordination_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::AcquireBackgroundSubagentContinuation;
using session::BackgroundSubagentContinuationReceipt;
using session::BackgroundSubagentRecord;
using namespace testing;

const std::string kCannotAdmit = "session record conflict: background result cannot admit this continuation";
const std::string kSourceMoved =
    "session record conflict: background continuation source no longer matches the session head";

struct Ask {
  std::string run_id = "run_cont";
  std::string key = "key-1";
  std::string claim_id = "dc-1";
  base::Timestamp deadline = at(2000);
  std::optional<std::string> source = "r1";
  std::optional<std::string> artifact_content{};
};

// The request that continues s1 with `attempt`'s result, as a host would build it.
AcquireBackgroundSubagentContinuation continuation(const BackgroundSubagentRecord& attempt, const Ask& ask = {}) {
  auto run = run_at("s1", ask.run_id);
  run.parent_run_id = core::RunId(attempt.parent_run_id);
  run.trigger_type = std::string(session::kAsyncSubagentResultTrigger);
  run.profile = attempt.profile;
  run.metadata = {{std::string(session::kAsyncSubagentAttemptIdKey), attempt.attempt_id},
                  {std::string(session::kAsyncSubagentAgentIdKey), attempt.agent_id},
                  {std::string(session::kAsyncSubagentParentRunIdKey), attempt.parent_run_id}};
  if (attempt.child_run_id) run.metadata[std::string(session::kAsyncSubagentChildRunIdKey)] = *attempt.child_run_id;
  run.input = {session::input::Text{.text = attempt.continuation_text(ask.artifact_content)}};
  if (ask.source) run.restore_from_run_id = core::RunId(*ask.source);
  auto cause = session::BackgroundSubagentContinuationCause::create(attempt, run.input).value();
  return {.admission = {.run = std::move(run),
                        .namespace_id = "local",
                        .host_instance_id = "host-a",
                        .admission_id = "adm-" + ask.key,
                        .idempotency_key = ask.key,
                        .command_fingerprint = "fp-" + ask.key,
                        .lease_expires_at = at(1600)},
          .attempt_id = attempt.attempt_id,
          .delivery_claim_id = ask.claim_id,
          .cause = std::move(cause),
          .delivery_deadline = ask.deadline};
}

struct ContinuationFixture : StoreFixture {
  // The parent run has ended: a continuation is the session's next run.
  ContinuationFixture() {
    seed_parent(store);
    EXPECT_TRUE(await(store.update_run_status(core::SessionId("s1"), core::RunId("r1"),
                                              session::DurableRunStatus::completed, std::nullopt))
                    .has_value());
  }

  session::StoreResult<BackgroundSubagentContinuationReceipt> ask(const AcquireBackgroundSubagentContinuation& request) {
    return await(store.acquire_background_subagent_continuation(request));
  }
  BackgroundSubagentRecord load(const std::string& attempt_id = "a1") {
    return await(store.load_background_subagent(attempt_id)).value();
  }
  std::int64_t admitted() const {
    return count("run_admissions") * 100 + count("run_admission_receipts") * 10 +
           std::stoll(text("SELECT COUNT(*) || '' FROM run_records WHERE run_id = 'run_cont'"));
  }
};

TEST(BackgroundContinuation, AFirstRequestAdmitsAndDeliversAndARepeatAnswersTheSame) {
  ContinuationFixture f;
  const auto attempt = finish_attempt(f.store, "a1");
  // Inline results read nothing from the artifact table: a row there that would not even decode
  // goes unnoticed.
  f.execute("PRAGMA foreign_keys = OFF");
  f.execute("INSERT INTO background_subagent_artifacts (artifact_ref, namespace_id, attempt_id, expires_at, artifact) "
            "VALUES ('x', 'local', 'a1', '2099-01-01T00:00:00+00:00', '{')");
  f.execute("PRAGMA foreign_keys = ON");
  const auto request = continuation(attempt);
  const auto first = f.ask(request);
  ASSERT_EQ(outcome(first), "ok");
  EXPECT_FALSE(first->admission.idempotent_replay);
  EXPECT_EQ(first->admission.run.run_id.str(), "run_cont");
  EXPECT_EQ(first->cause, request.cause);
  EXPECT_EQ(first->attempt, f.load());
  EXPECT_EQ(first->attempt.delivery_status, Delivery::delivered);
  EXPECT_EQ(first->attempt.delivered_claim_id, "dc-1");
  EXPECT_EQ(first->attempt.continuation_run_id, "run_cont");
  EXPECT_EQ(f.admitted(), 111);

  // Later, past the deadline and with the head moved on to the continuation run.
  f.clock->set(at(2500));
  const auto again = f.ask(request);
  ASSERT_EQ(outcome(again), "ok");
  EXPECT_TRUE(again->admission.idempotent_replay);
  EXPECT_EQ(again->admission.run, first->admission.run);
  EXPECT_EQ(again->admission.lease, first->admission.lease);
  EXPECT_EQ(again->cause, first->cause);
  EXPECT_EQ(again->attempt.updated_at, first->attempt.updated_at);
  EXPECT_EQ(f.admitted(), 111);

  EXPECT_EQ(outcome(f.ask(continuation(attempt, {.claim_id = "dc-2"}))),
            "session record conflict: background result was already claimed or delivered");
}

TEST(BackgroundContinuation, FirstRequestsThatCannotAdmitWriteNothing) {
  struct Case {
    const char* name;
    Ask ask;
    bool running = false;
    base::Timestamp now = at(1000);
    std::string error = kCannotAdmit;
  };
  const std::vector<Case> cases = {
      {"at the deadline", {.deadline = at(1500)}, false, at(1500)},
      {"still running", {}, true},
      {"empty delivery claim id", {.claim_id = ""}},
      {"another source than the head", {.source = "r0"}, false, at(1000), kSourceMoved},
      {"no source while the session has a head", {.source = std::nullopt}, false, at(1000), kSourceMoved},
  };
  for (const auto& c : cases) {
    ContinuationFixture f;
    const auto attempt = c.running ? start_attempt(f.store, "a1") : finish_attempt(f.store, "a1");
    const auto before = f.load();
    f.clock->set(c.now);
    EXPECT_EQ(outcome(f.ask(continuation(attempt, c.ask))), c.error) << c.name;
    EXPECT_EQ(f.load(), before) << c.name;
    EXPECT_EQ(f.admitted(), 0) << c.name;
  }
  // A source named while the session has no head at all.
  ContinuationFixture f;
  seed_parent(f.store, "s2");
  auto attempt = finish_attempt(f.store, "a1");
  f.execute("UPDATE session_records SET record = json_remove(record, '$.payload.head_run_id') WHERE session_id = 's1'");
  EXPECT_EQ(outcome(f.ask(continuation(attempt))), kSourceMoved);
}

TEST(BackgroundContinuation, SuppressedOrClaimedResults) {
  ContinuationFixture f;
  auto attempt = finish_attempt(f.store, "a1");
  auto suppressed = attempt;
  suppressed.automatic_continuation_suppressed_by_run_id = "run_old";
  write_attempt(f.store, suppressed);
  EXPECT_EQ(outcome(f.ask(continuation(suppressed))),
            "session record conflict: background continuation cause does not match its durable result");
  write_attempt(f.store, attempt);
  ASSERT_TRUE(await(f.store.claim_background_subagent_delivery(
                        "a1", {.claim_id = "dc-1", .continuation_run_id = "run_cont", .deadline = at(2000)}))
                  .has_value());
  // A claim names no continuation run on the attempt itself.
  EXPECT_EQ(outcome(f.ask(continuation(attempt))),
            "session record conflict: background result was already claimed or delivered");
  // Claimed for this very run, but no admission was ever stored for it.
  auto claimed = f.load();
  claimed.continuation_run_id = "run_cont";
  write_attempt(f.store, claimed);
  EXPECT_EQ(outcome(f.ask(continuation(attempt))), "session record not found: dc-1");
}

TEST(BackgroundContinuation, ArtifactResults) {
  const std::string content = "the long answer";
  const session::BackgroundSubagentArtifact artifact{
      .artifact_ref = "art-1",
      .namespace_id = "local",
      .attempt_id = "a1",
      .content = content,
      .digest = session::background_subagent_result_digest(content, std::nullopt),
      .size_bytes = content.size(),
      .created_at = at(1000),
      .expires_at = at(1800)};
  const auto commit = [&](ContinuationFixture& f) {
    auto done = finished(start_attempt(f.store, "a1"), at(1010));
    done.result_ref = session::DurableBackgroundSubagentResultRef{
        .artifact_ref = "art-1", .digest = artifact.digest, .size_bytes = artifact.size_bytes};
    done.retention_status = Retention::artifact;
    done.retention_expires_at = artifact.expires_at;
    return await(f.store.commit_background_subagent_terminal(
                     {.record = done, .artifact = artifact, .quota = session::BackgroundArtifactQuota{100, 100}}))
        .value();
  };
  {
    ContinuationFixture f;
    const auto attempt = commit(f);
    auto receipt = f.ask(continuation(attempt, {.artifact_content = content}));
    ASSERT_EQ(outcome(receipt), "ok");
    const auto& input = receipt->admission.run.input;
    ASSERT_EQ(input.size(), 1u);
    EXPECT_NE(std::get<session::input::Text>(input.front()).text.find(content), std::string::npos);
  }
  {
    ContinuationFixture f;
    const auto attempt = commit(f);
    f.execute("DELETE FROM background_subagent_artifacts");
    EXPECT_EQ(outcome(f.ask(continuation(attempt, {.artifact_content = content}))), "session record not found: art-1");
  }
  {
    ContinuationFixture f;
    const auto attempt = commit(f);
    f.clock->set(at(1800));
    EXPECT_EQ(outcome(f.ask(continuation(attempt, {.deadline = at(5000), .artifact_content = content}))),
              "session record conflict: background-subagent artifact failed integrity or retention validation");
  }
}

TEST(BackgroundContinuation, AnAdmissionRefusedByTheLeaseRulesLeavesTheResultUndelivered) {
  ContinuationFixture f;
  const auto attempt = finish_attempt(f.store, "a1");
  seed_run(f.store, "r_other", session::DurableRunStatus::running);
  seed_admission(f.store, "r_other", at(1600));
  auto result = f.ask(continuation(attempt));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(f.load(), attempt);
  EXPECT_EQ(f.count("run_admission_receipts"), 0);
  EXPECT_EQ(f.text("SELECT COUNT(*) || '' FROM run_records WHERE run_id = 'run_cont'"), "0");
  EXPECT_EQ(f.text("SELECT run_id FROM run_admissions"), "r_other");
}

std::string python_input_digest(const std::string& run_envelope) {
  return python3_tool(R"(import hashlib, json, sys
parts = json.load(open(sys.argv[1]))["payload"]["input"]
text = json.dumps(parts, separators=(",", ":"), ensure_ascii=False)
domain = b"quorvantis.session.background_subagent_continuation.input.v1"
assert len(domain) == 60
print("sha256:" + hashlib.sha256(domain + b"\0" + text.encode("utf-8")).hexdigest(), end="")
)",
                      run_envelope);
}

TEST(BackgroundContinuation, TheInputDigestIsThatOfTheStoredRunsInput) {
  ContinuationFixture f;
  const auto attempt = finish_attempt(f.store, "a1");
  auto receipt = f.ask(continuation(attempt));
  ASSERT_EQ(outcome(receipt), "ok");
  const auto envelope = f.text("SELECT record FROM run_records WHERE run_id = 'run_cont'");
  EXPECT_EQ(python_input_digest(envelope), receipt->cause.input_digest);
}

TEST(BackgroundContinuation, TwoHostsAskingAtOnce) {
  for (const bool same : {true, false}) {
    TwoHosts hosts;
    auto second = hosts.second.with_clock(hosts.first_clock);
    seed_parent(hosts.first);
    ASSERT_TRUE(await(hosts.first.update_run_status(core::SessionId("s1"), core::RunId("r1"),
                                                    session::DurableRunStatus::completed, std::nullopt))
                    .has_value());
    const auto attempt = finish_attempt(hosts.first, "a1");
    const auto first_request = continuation(attempt);
    const auto second_request = same ? first_request : continuation(attempt, {.key = "key-2"});
    auto a = std::async(std::launch::async, [&] { return await(hosts.first.acquire_background_subagent_continuation(first_request)); });
    auto b = std::async(std::launch::async, [&] { return await(second.acquire_background_subagent_continuation(second_request)); });
    const auto ra = a.get();
    const auto rb = b.get();
    if (same) {
      ASSERT_EQ(outcome(ra), "ok");
      ASSERT_EQ(outcome(rb), "ok");
      EXPECT_EQ(ra->admission.run, rb->admission.run);
      EXPECT_NE(ra->admission.idempotent_replay, rb->admission.idempotent_replay);
    } else {
      EXPECT_NE(ra.has_value(), rb.has_value()) << outcome(ra) << " / " << outcome(rb);
      EXPECT_EQ(hosts.count("run_admission_receipts"), 1);
    }
    EXPECT_EQ(hosts.text("SELECT COUNT(*) || '' FROM run_records WHERE run_id = 'run_cont'"), "1");
    EXPECT_TRUE(hosts.outside_check().empty());
  }
}

}  // namespace
}  // namespace quorvantis::storage
