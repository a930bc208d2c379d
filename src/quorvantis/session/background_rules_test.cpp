#include "quorvantis/session/background.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/session_testing.hpp"

namespace quorvantis::session {
namespace {

using base::Json;
using std::chrono::minutes;
using test_support::at;
using Execution = DurableBackgroundSubagentExecutionStatus;
using Delivery = DurableBackgroundSubagentDeliveryStatus;
using Retention = DurableBackgroundSubagentRetentionStatus;

const base::Timestamp kAccepted = at("2026-04-01T00:00:00Z");
const base::Timestamp kDone = at("2026-04-01T00:01:00.250Z");
const base::Timestamp kRetainUntil = at("2026-04-08T00:00:00Z");
// Digests of the result "big result" as content and of "boom" as error (Python hashlib).
const std::string kBigResultDigest = "sha256:8eba5ecf0aece6e3148fa4bd254b88139149f082142b4b0226adbba821d60167";
const std::string kBoomErrorDigest = "sha256:dd7ea2a0a5e88855db5164a9662bfc97c582a6529c966988061e25a1803db45b";

BackgroundSubagentRecord accepted() {
  return BackgroundSubagentRecord{
      .attempt_id = "subattempt_1",
      .agent_id = "agent_1",
      .subagent_name = "researcher",
      .namespace_id = "local",
      .parent_session_id = "s1",
      .parent_run_id = "r1",
      .profile = "default",
      .owner_lease = {.host_instance_id = "host_a", .fencing_generation = 3, .heartbeat_at = kAccepted,
                      .lease_expires_at = kAccepted + minutes(5)},
      .accepted_at = kAccepted,
      .updated_at = kAccepted,
  };
}

// A completed attempt whose result lives in an artifact (tests/data/session/background_fingerprint_artifact.json).
BackgroundSubagentTerminalCommit with_artifact() {
  auto r = accepted();
  r.linked_task_id = "task_1";
  r.child_run_id = "r_child";
  r.execution_status = Execution::completed;
  r.result_ref = DurableBackgroundSubagentResultRef{.artifact_ref = "artifact_1", .digest = kBigResultDigest,
                                                   .size_bytes = 10};
  r.retention_status = Retention::artifact;
  r.retention_expires_at = kRetainUntil;
  core::TraceContext trace;
  trace.trace_id = "t1";
  trace.metadata = {{"k", "v"}};
  r.trace_context = trace;
  r.updated_at = kDone;
  r.terminal_at = kDone;
  return {.record = r,
          .artifact = BackgroundSubagentArtifact{.artifact_ref = "artifact_1", .namespace_id = "local",
                                                 .attempt_id = "subattempt_1", .content = "big result",
                                                 .digest = kBigResultDigest, .size_bytes = 10, .created_at = kDone,
                                                 .expires_at = kRetainUntil}};
}

// A failed attempt without linked task, child run or trace (background_fingerprint_minimal.json).
BackgroundSubagentTerminalCommit minimal_failed() {
  auto r = accepted();
  r.attempt_id = "subattempt_2";
  r.agent_id = "agent_2";
  r.subagent_name = "critic";
  r.owner_lease.fencing_generation = 1;
  r.execution_status = Execution::failed;
  r.result_ref = DurableBackgroundSubagentResultRef{.error = "boom", .digest = kBoomErrorDigest, .size_bytes = 4};
  r.failure_category = "tool";
  r.retention_expires_at = kRetainUntil;
  r.updated_at = at("2026-04-01T00:02:00Z");
  r.terminal_at = r.updated_at;
  return {.record = r};
}

std::string read_fixture(const char* name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../../tests/data/session" / name;
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BackgroundSubagentDigests, Vectors) {
  struct Case {
    std::optional<std::string_view> content, error;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"abc", std::nullopt, "sha256:9a2bea61fd5c33cf76321202eeca455b566e229cf46c23932cda08c11919d730"},
      {"abc", "ignored", "sha256:9a2bea61fd5c33cf76321202eeca455b566e229cf46c23932cda08c11919d730"},
      {"", std::nullopt, "sha256:5331996b63a5571062db30c0d19ef553270d77981c750071d68229470ed86a63"},
      {std::nullopt, "abc", "sha256:bb37d4747d48dc76d1ba4b749c7ffa98da4a6b7eaed2b77929feb19a1f0a296e"},
      {std::nullopt, std::nullopt, "sha256:9b6e18fd9523de406a59a7e72540f73da6e1895951d7b7945c72ec0d301ff0cc"},
  };
  for (const auto& c : cases) EXPECT_EQ(background_subagent_result_digest(c.content, c.error), c.digest);

  const std::vector<InputPart> input = {input::Text{.text = "hello"},
                                        input::Url{.url = "https://example.com/a", .metadata = {{"n", 1}}}};
  EXPECT_EQ(base::to_json_text(input),
            R"([{"kind":"text","text":"hello"},{"kind":"url","url":"https://example.com/a","metadata":{"n":1}}])");
  EXPECT_EQ(background_subagent_input_digest(input).value(),
            "sha256:32d01e082d36163c7e1ef2a79a961432515a3cdeca2d0154dbb90db4044bd18c");
}

TEST(BackgroundSubagentDigests, TerminalFingerprint) {
  struct Case {
    BackgroundSubagentTerminalCommit commit;
    const char* fixture;
    std::string fingerprint;
  };
  const std::vector<Case> cases = {
      {with_artifact(), "background_fingerprint_artifact.json",
       "sha256:811e2222c04d8655b3f6b2437fc7304a3b8844d006545732a01b3c0303b5d0fc"},
      {minimal_failed(), "background_fingerprint_minimal.json",
       "sha256:7ffe531da5aa05d36f7f691a227c91b603d4bfb81b4e1e6aa82d3468d11d6a5d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.commit.canonical_json().value(), read_fixture(c.fixture)) << c.fixture;
    EXPECT_EQ(c.commit.canonical_fingerprint().value(), c.fingerprint) << c.fixture;
  }

  const auto base = with_artifact().canonical_fingerprint().value();
  const std::vector<std::function<void(BackgroundSubagentTerminalCommit&)>> unchanged = {
      [](auto& c) { c.record.delivery_status = Delivery::claimed; },
      [](auto& c) { c.record.delivery_claim = DurableBackgroundSubagentDeliveryClaim{.claim_id = "x"}; },
      [](auto& c) { c.record.delivered_claim_id = "x"; },
      [](auto& c) { c.record.continuation_run_id = "r_cont"; },
      [](auto& c) { c.record.automatic_continuation_suppressed_by_run_id = "r_other"; },
      [](auto& c) { c.record.owner_lease.heartbeat_at += minutes(1); },
      [](auto& c) { c.record.owner_lease.lease_expires_at += minutes(1); },
  };
  for (const auto& change : unchanged) {
    auto commit = with_artifact();
    change(commit);
    EXPECT_EQ(commit.canonical_fingerprint().value(), base);
  }
  auto other_content = with_artifact();
  other_content.artifact->content = "big resulT";
  EXPECT_NE(other_content.canonical_fingerprint().value(), base);
}

using RecordChange = std::function<void(BackgroundSubagentRecord&)>;
struct RuleCase {
  std::string name;
  RecordChange change;
  bool valid;
};

TEST(BackgroundSubagentRules, AcceptanceRules) {
  const std::vector<RuleCase> cases = {
      {"fresh", [](auto&) {}, true},
      {"linked task and trace are free",
       [](auto& r) {
         r.linked_task_id = "t";
         r.trace_context = core::TraceContext{};
         r.trace_context->trace_id = "x";
       },
       true},
      {"not accepted", [](auto& r) { r.execution_status = Execution::starting; }, false},
      {"no host", [](auto& r) { r.owner_lease.host_instance_id.clear(); }, false},
      {"generation 0", [](auto& r) { r.owner_lease.fencing_generation = 0; }, false},
      {"lease expires at its heartbeat", [](auto& r) { r.owner_lease.lease_expires_at = kAccepted; }, false},
      {"heartbeat after acceptance", [](auto& r) { r.owner_lease.heartbeat_at += minutes(1); }, false},
      {"updated after acceptance", [](auto& r) { r.updated_at += minutes(1); }, false},
      {"child run", [](auto& r) { r.child_run_id = "c"; }, false},
      {"result", [](auto& r) { r.result_ref = DurableBackgroundSubagentResultRef{}; }, false},
      {"failure category", [](auto& r) { r.failure_category = "x"; }, false},
      {"cancellation reason", [](auto& r) { r.cancellation_reason = "x"; }, false},
      {"claim", [](auto& r) { r.delivery_claim = DurableBackgroundSubagentDeliveryClaim{}; }, false},
      {"delivered claim", [](auto& r) { r.delivered_claim_id = "x"; }, false},
      {"continuation run", [](auto& r) { r.continuation_run_id = "x"; }, false},
      {"suppressed", [](auto& r) { r.automatic_continuation_suppressed_by_run_id = "x"; }, false},
      {"retention expiry", [](auto& r) { r.retention_expires_at = kRetainUntil; }, false},
      {"terminal time", [](auto& r) { r.terminal_at = kAccepted; }, false},
      {"claimed", [](auto& r) { r.delivery_status = Delivery::claimed; }, false},
      {"artifact retention", [](auto& r) { r.retention_status = Retention::artifact; }, false},
  };
  for (const auto& c : cases) {
    auto record = accepted();
    c.change(record);
    EXPECT_EQ(record.is_valid_acceptance(), c.valid) << c.name;
  }
}

TEST(BackgroundSubagentRules, TerminalRules) {
  const std::vector<RuleCase> cases = {
      {"completed with artifact", [](auto&) {}, true},
      {"still running", [](auto& r) { r.execution_status = Execution::running; }, false},
      {"lease without host", [](auto& r) { r.owner_lease.host_instance_id.clear(); }, false},
      {"no result", [](auto& r) { r.result_ref.reset(); }, false},
      {"already claimed", [](auto& r) { r.delivery_status = Delivery::claimed; }, false},
      {"claim", [](auto& r) { r.delivery_claim = DurableBackgroundSubagentDeliveryClaim{}; }, false},
      {"continuation run", [](auto& r) { r.continuation_run_id = "x"; }, false},
      {"expired holding its content",
       [](auto& r) {
         r.retention_status = Retention::expired;
         r.retention_expires_at.reset();
         r.result_ref->artifact_ref.reset();
         r.result_ref->content = "big result";
       },
       false},
      {"expired with digest and size only",
       [](auto& r) {
         r.retention_status = Retention::expired;
         r.retention_expires_at.reset();
         r.result_ref->artifact_ref.reset();
       },
       true},
      {"expired with a retention expiry",
       [](auto& r) {
         r.retention_status = Retention::expired;
         r.result_ref->artifact_ref.reset();
       },
       false},
      {"retained without expiry", [](auto& r) { r.retention_expires_at.reset(); }, false},
      {"retention expiring when updated", [](auto& r) { r.retention_expires_at = r.updated_at; }, false},
      {"terminal time differs", [](auto& r) { r.terminal_at = *r.terminal_at + minutes(1); }, false},
      {"no terminal time", [](auto& r) { r.terminal_at.reset(); }, false},
      {"updated before acceptance",
       [](auto& r) {
         r.updated_at = kAccepted - minutes(1);
         r.terminal_at = r.updated_at;
       },
       false},
      {"completed with a failure category", [](auto& r) { r.failure_category = "x"; }, false},
      {"failed with a failure category",
       [](auto& r) {
         r.execution_status = Execution::failed;
         r.failure_category = "x";
       },
       true},
      {"failed with a cancellation reason",
       [](auto& r) {
         r.execution_status = Execution::failed;
         r.cancellation_reason = "x";
       },
       false},
      {"cancelled with a failure category",
       [](auto& r) {
         r.execution_status = Execution::cancelled;
         r.failure_category = "x";
         r.cancellation_reason = "stop";
       },
       true},
  };
  for (const auto& c : cases) {
    auto record = with_artifact().record;
    c.change(record);
    EXPECT_EQ(record.is_valid_terminal(), c.valid) << c.name;
  }
  EXPECT_TRUE(minimal_failed().record.is_valid_terminal());
}

TEST(BackgroundSubagentRules, ClaimsAndArtifacts) {
  const auto now = at("2026-04-02T00:00:00Z");
  struct Case {
    std::string name;
    RecordChange change;
    bool claimable;
  };
  const std::vector<Case> claims = {
      {"undelivered", [](auto&) {}, true},
      {"not terminal", [](auto& r) { r.execution_status = Execution::waiting; }, false},
      {"claim at its deadline",
       [&](auto& r) {
         r.delivery_status = Delivery::claimed;
         r.delivery_claim = DurableBackgroundSubagentDeliveryClaim{.claim_id = "c", .deadline = now};
       },
       true},
      {"claim before its deadline",
       [&](auto& r) {
         r.delivery_status = Delivery::claimed;
         r.delivery_claim = DurableBackgroundSubagentDeliveryClaim{.claim_id = "c", .deadline = now + minutes(1)};
       },
       false},
      {"claimed without claim", [](auto& r) { r.delivery_status = Delivery::claimed; }, false},
      {"delivered", [](auto& r) { r.delivery_status = Delivery::delivered; }, false},
  };
  for (const auto& c : claims) {
    auto record = with_artifact().record;
    c.change(record);
    EXPECT_EQ(record.delivery_claimable_at(now), c.claimable) << c.name;
  }

  struct ArtifactCase {
    std::string name;
    std::function<void(BackgroundSubagentArtifact&)> change;
    bool valid;
  };
  const std::vector<ArtifactCase> artifacts = {
      {"as made", [](auto&) {}, true},
      {"wrong digest", [](auto& a) { a.digest = background_subagent_result_digest(std::nullopt, "big result"); },
       false},
      {"wrong size", [](auto& a) { a.size_bytes = 11; }, false},
      {"no reference", [](auto& a) { a.artifact_ref.clear(); }, false},
      {"no namespace", [](auto& a) { a.namespace_id.clear(); }, false},
      {"expires when made", [](auto& a) { a.expires_at = a.created_at; }, false},
      {"other attempt", [](auto& a) { a.attempt_id = "other"; }, true},
  };
  for (const auto& c : artifacts) {
    auto artifact = *with_artifact().artifact;
    c.change(artifact);
    EXPECT_EQ(artifact.is_valid(), c.valid) << c.name;
  }
  const auto artifact = *with_artifact().artifact;
  EXPECT_TRUE(artifact.is_available_at(kRetainUntil - std::chrono::nanoseconds(1)));
  EXPECT_FALSE(artifact.is_available_at(kRetainUntil));
}

TEST(BackgroundSubagentRules, ContinuationText) {
  const std::string head =
      "Background subagent result (subagent: researcher, agent_id: agent_1, attempt_id: subattempt_1, ";
  struct Case {
    std::string name;
    RecordChange change;
    std::optional<std::string_view> artifact_content;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"inline content",
       [](auto& r) {
         r.result_ref = DurableBackgroundSubagentResultRef{.content = "found it", .error = "unused"};
         r.retention_status = Retention::inline_;
       },
       std::nullopt, head + "child_run_id: r_child):\n\nfound it"},
      {"artifact content", [](auto&) {}, "big result", head + "child_run_id: r_child):\n\nbig result"},
      {"error",
       [](auto& r) {
         r.child_run_id.reset();
         r.result_ref = DurableBackgroundSubagentResultRef{.error = "boom"};
       },
       std::nullopt, head + "child_run_id: unknown):\n\nboom"},
      {"expired without reference",
       [](auto& r) {
         r.retention_status = Retention::expired;
         r.result_ref.reset();
       },
       "ignored",
       head + "child_run_id: r_child):\n\nRetained background result content expired (digest: unknown, "
              "logical_size_bytes: 0)."},
      {"expired with digest",
       [](auto& r) { r.retention_status = Retention::expired; }, std::nullopt,
       head + "child_run_id: r_child):\n\nRetained background result content expired (digest: " + kBigResultDigest +
           ", logical_size_bytes: 10)."},
      {"status only",
       [](auto& r) {
         r.execution_status = Execution::cancelled;
         r.result_ref = DurableBackgroundSubagentResultRef{};
       },
       std::nullopt, head + "child_run_id: r_child):\n\nBackground subagent finished with status cancelled."},
  };
  for (const auto& c : cases) {
    auto record = with_artifact().record;
    c.change(record);
    EXPECT_EQ(record.continuation_text(c.artifact_content), c.text) << c.name;
  }
}

// The queued run that carries `record`'s result to its parent.
RunRecord continuation_run(const BackgroundSubagentRecord& record, std::optional<std::string_view> artifact_content) {
  const base::ManualClock clock(kDone);
  auto run = RunRecord::create(core::SessionId("s1"), core::RunId("r_cont"), core::ConversationId("c1"), clock);
  run.parent_run_id = core::RunId("r1");
  run.trigger_type = "async_subagent_result";
  run.profile = "default";
  run.metadata = {{"quorvantis.async_subagent.attempt_id", record.attempt_id},
                  {"quorvantis.async_subagent.agent_id", record.agent_id},
                  {"quorvantis.async_subagent.parent_run_id", record.parent_run_id}};
  if (record.child_run_id) run.metadata["quorvantis.async_subagent.child_run_id"] = *record.child_run_id;
  if (record.trace_context) run.trace_context = *record.trace_context;
  run.input = {input::Text{.text = record.continuation_text(artifact_content)}};
  return run;
}

TEST(BackgroundSubagentRules, ContinuationRunAndCause) {
  const auto record = with_artifact().record;
  const std::vector<std::pair<std::string, std::function<void(RunRecord&)>>> rejected = {
      {"other session", [](auto& r) { r.session_id = core::SessionId("s2"); }},
      {"not queued", [](auto& r) { r.status = DurableRunStatus::running; }},
      {"no parent", [](auto& r) { r.parent_run_id.reset(); }},
      {"other parent", [](auto& r) { r.parent_run_id = core::RunId("r9"); }},
      {"other trigger", [](auto& r) { r.trigger_type = "manual"; }},
      {"no profile", [](auto& r) { r.profile.reset(); }},
      {"other profile", [](auto& r) { r.profile = "fast"; }},
      {"attempt id missing", [](auto& r) { r.metadata.erase("quorvantis.async_subagent.attempt_id"); }},
      {"agent id as a number", [](auto& r) { r.metadata["quorvantis.async_subagent.agent_id"] = 1; }},
      {"parent run id differs", [](auto& r) { r.metadata["quorvantis.async_subagent.parent_run_id"] = "r9"; }},
      {"child run id missing", [](auto& r) { r.metadata.erase("quorvantis.async_subagent.child_run_id"); }},
      {"trace differs", [](auto& r) { r.trace_context.metadata["k"] = "w"; }},
  };
  ASSERT_TRUE(record.validates_continuation_run(continuation_run(record, "big result")));
  for (const auto& [name, change] : rejected) {
    auto run = continuation_run(record, "big result");
    change(run);
    EXPECT_FALSE(record.validates_continuation_run(run)) << name;
  }
  auto childless = record;
  childless.child_run_id.reset();
  auto run = continuation_run(childless, "big result");
  EXPECT_TRUE(childless.validates_continuation_run(run));
  run.metadata["quorvantis.async_subagent.child_run_id"] = "r_child";
  EXPECT_FALSE(childless.validates_continuation_run(run));

  // The cause of an artifact result needs the artifact's content; an inline result refuses it.
  const auto artifact_run = continuation_run(record, "big result");
  const auto cause = BackgroundSubagentContinuationCause::create(record, artifact_run.input).value();
  EXPECT_EQ(cause.result_digest, kBigResultDigest);
  EXPECT_EQ(cause.result_size_bytes, 10u);
  EXPECT_TRUE(record.validates_continuation_cause(cause, artifact_run, "big result"));
  EXPECT_FALSE(record.validates_continuation_cause(cause, artifact_run, std::nullopt));
  EXPECT_FALSE(record.validates_continuation_cause(cause, artifact_run, "other text"));
  auto other_cause = cause;
  other_cause.result_size_bytes = 11;
  EXPECT_FALSE(record.validates_continuation_cause_envelope(other_cause, artifact_run));

  auto inline_record = minimal_failed().record;
  const auto inline_run = continuation_run(inline_record, std::nullopt);
  const auto inline_cause = BackgroundSubagentContinuationCause::create(inline_record, inline_run.input).value();
  EXPECT_TRUE(inline_record.validates_continuation_cause(inline_cause, inline_run, std::nullopt));
  EXPECT_FALSE(inline_record.validates_continuation_cause(inline_cause, inline_run, "boom"));
}

TEST(BackgroundSubagentRules, TerminalRecordRoundTrips) {
  // Every optional key present, the artifact too.
  const auto full = with_artifact();
  const auto text = base::to_json_text(full.record);
  EXPECT_EQ(base::from_json_text<BackgroundSubagentRecord>(text).value(), full.record);
  EXPECT_EQ(base::from_json_text<BackgroundSubagentArtifact>(base::to_json_text(*full.artifact)).value(),
            *full.artifact);
}

}  // namespace
}  // namespace quorvantis::session
