#include "quorvantis/session/evidence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "quorvantis/base/sha256.hpp"
#include "quorvantis/session/session_testing.hpp"

namespace quorvantis::session {
namespace {

using test_support::at;
using test_support::kClock;

ApprovalRecord approval(std::string run, std::string id) {
  return ApprovalRecord{.approval_id = std::move(id), .session_id = "s1", .run_id = std::move(run), .action_id = "c",
                        .action_name = "shell", .created_at = kClock.now(), .updated_at = kClock.now()};
}

DeferredToolRecord deferred(std::string run, std::string id) {
  return DeferredToolRecord{.deferred_id = std::move(id), .session_id = "s1", .run_id = std::move(run),
                            .tool_call_id = "d", .tool_name = "job", .created_at = kClock.now(),
                            .updated_at = kClock.now()};
}

stream::DisplayMessage message(std::uint64_t sequence, std::string run = "r1") {
  return stream::DisplayMessage::create(sequence, "s1", std::move(run), stream::DisplayMessageKind::run_started, kClock);
}

// A valid commit with one item of every kind and a related run update.
RunEvidenceCommit base_commit() {
  RunEvidenceCommit c;
  c.run = RunRecord::create(core::SessionId("s1"), core::RunId("r1"), core::ConversationId("c1"), kClock);
  c.run.status = DurableRunStatus::running;
  c.run.restore_from_run_id = core::RunId("r0");
  c.context_state.agent_id = core::AgentId("main");
  c.context_state.started_at = kClock.now();
  c.stream_records = {stream::AgentStreamRecord{.sequence = 1, .event = stream::ModelRequestEvent{.step = 1}}};
  context::AgentCheckpoint checkpoint;
  checkpoint.checkpoint_id = core::CheckpointId("ckpt_1");
  checkpoint.run_id = core::RunId("r1");
  checkpoint.conversation_id = core::ConversationId("c1");
  checkpoint.node = core::AgentExecutionNode::tool_call;
  checkpoint.run_step = 2;
  checkpoint.resume.node = core::AgentExecutionNode::tool_call;
  checkpoint.resume.run_step = 2;
  checkpoint.state.run_id = core::RunId("r1");
  checkpoint.state.conversation_id = core::ConversationId("c1");
  checkpoint.state.run_step = 2;
  c.checkpoints = {checkpoint};
  c.approvals = {approval("r1", "a1")};
  c.deferred_tools = {deferred("r1", "d1")};
  c.stream_cursors = {StreamCursorRef{.position = {.family = stream::ReplayCursorFamily::display,
                                                   .scope = stream::ReplayScope("run:r1"), .sequence = 1},
                                      .created_at = kClock.now()}};
  c.display_messages = {message(1)};
  c.replay_events = {stream::ReplayEvent::display(stream::ReplayScope("run:r1"), message(1))};
  c.display_snapshot = stream::ReplaySnapshot{.scope = stream::ReplayScope("run:r1"), .revision = 1,
                                              .display_messages = {message(1)}};
  c.publication_targets = {.archive = true, .replay = true};
  c.host_event_publications = {PendingHostEventPublication::create("t", 0, SessionScope{core::SessionId("s1")},
                                                                   DurableHostEventClass::session_changed,
                                                                   base::Json::object(), kClock.now())
                                   .value()};
  c.related_run_updates = {RelatedRunUpdate{.run_id = core::RunId("r0"),
                                            .status = DurableRunStatus::completed,
                                            .resume_claim_id = "claim",
                                            .approvals = {approval("r0", "a0")},
                                            .deferred_tools = {deferred("r0", "d0")}}};
  return c;
}

PendingHostEventPublication publication(DurableHostEventScope scope, std::uint32_t ordinal = 1) {
  return PendingHostEventPublication::create("t", ordinal, std::move(scope), DurableHostEventClass::run_changed,
                                             base::Json::object(), kClock.now())
      .value();
}

TEST(RunEvidenceCommit, BaseCommitIsValid) {
  const auto commit = base_commit();
  ASSERT_TRUE(commit.validate_structure().has_value()) << commit.validate_structure().error().display();
  EXPECT_TRUE(commit.validate_terminal_projections().has_value());

  RunEvidenceCommit empty;
  empty.run = RunRecord::create(core::SessionId("s"), core::RunId("r"), core::ConversationId("c"), kClock);
  empty.run.status = DurableRunStatus::running;
  EXPECT_TRUE(empty.validate_structure().has_value());
  EXPECT_TRUE(empty.validate_terminal_projections().has_value());
}

TEST(RunEvidenceCommit, EachCheckFailsWithItsDetail) {
  using Edit = std::function<void(RunEvidenceCommit&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error;
  };
  const std::string identity = "session store failed: run evidence identity mismatch for session s1 and run r1";
  const std::vector<Case> cases = {
      {"reserved key wins over everything",
       [](auto& c) {
         c.run.metadata["quorvantis.run_evidence_sha256"] = "x";
         c.stream_records.push_back(c.stream_records.front());
         c.context_state.conversation_id = core::ConversationId("other");
       },
       "session store failed: reserved run metadata key quorvantis.run_evidence_sha256 cannot be supplied by callers"},
      {"state conversation", [](auto& c) { c.context_state.conversation_id = core::ConversationId("other"); }, identity},
      {"durable run id as number", [](auto& c) { c.context_state.metadata["quorvantis.durable_run_id"] = 1; }, identity},
      {"durable session id", [](auto& c) { c.context_state.metadata["quorvantis.durable_session_id"] = "s2"; }, identity},
      {"checkpoint step", [](auto& c) { c.checkpoints[0].state.run_step = 3; }, identity},
      {"checkpoint node", [](auto& c) { c.checkpoints[0].resume.node = core::AgentExecutionNode::tool_return; }, identity},
      {"approval run", [](auto& c) { c.approvals[0].run_id = "r9"; }, identity},
      {"deferred session", [](auto& c) { c.deferred_tools[0].session_id = "s9"; }, identity},
      {"display session", [](auto& c) { c.display_messages[0].session_id = "s9"; }, identity},
      {"replay scope", [](auto& c) { c.replay_events[0].scope = stream::ReplayScope("run:r9"); }, identity},
      {"raw sequence", [](auto& c) { c.stream_records.push_back(c.stream_records.front()); },
       "session store failed: duplicate raw stream sequence 1"},
      {"display sequence", [](auto& c) { c.display_messages.push_back(message(1)); },
       "session store failed: duplicate display stream sequence 1"},
      {"replay sequence", [](auto& c) { c.replay_events.push_back(c.replay_events.front()); },
       "session store failed: duplicate replay event sequence 1"},
      {"cursor scope", [](auto& c) { c.stream_cursors[0].position.scope = stream::ReplayScope("run:r2"); },
       "session store failed: expected cursor scope run:r1, received run:r2"},
      {"cursor repeat", [](auto& c) { c.stream_cursors.push_back(c.stream_cursors.front()); },
       "session store failed: duplicate stream cursor family/scope for run r1"},
      {"snapshot scope", [](auto& c) { c.display_snapshot->scope.reset(); },
       "session store failed: invalid replay cursor: snapshot scope <missing> does not match requested scope run:r1"},
      {"snapshot owner", [](auto& c) { c.display_snapshot->display_messages[0].run_id = "r9"; },
       "session store failed: display snapshot ownership mismatch for session s1 and run r1"},
      {"environment", [](auto& c) { c.environment_state = base::Json::array(); },
       "session store failed: environment state must use a versioned envelope"},
      {"publication id",
       [](auto& c) { c.host_event_publications[0].event_id = "event-sha256:x"; },
       "session record conflict: host event identity does not match publication " +
           base_commit().host_event_publications[0].publication_key.value},
      {"publication repeat", [](auto& c) { c.host_event_publications.push_back(c.host_event_publications[0]); },
       "session store failed: duplicate host event publication for run r1"},
      {"global scope", [](auto& c) { c.host_event_publications.push_back(publication(GlobalScope{})); },
       "session store failed: run evidence r1 cannot publish a global host event"},
      {"session scope",
       [](auto& c) { c.host_event_publications.push_back(publication(SessionScope{core::SessionId("s2")})); },
       "session store failed: host event session scope mismatch for run r1"},
      {"run scope",
       [](auto& c) {
         c.host_event_publications.push_back(publication(RunScope{core::SessionId("s1"), core::RunId("r7")}));
       },
       "session store failed: host event run scope mismatch for run r1"},
      {"two updates", [](auto& c) { c.related_run_updates.push_back(c.related_run_updates[0]); },
       "session store failed: related run update must match restore_from_run_id for run r1"},
      {"no restore", [](auto& c) { c.run.restore_from_run_id.reset(); },
       "session store failed: related run update must match restore_from_run_id for run r1"},
      {"self update",
       [](auto& c) {
         c.run.restore_from_run_id = core::RunId("r1");
         c.related_run_updates[0].run_id = core::RunId("r1");
       },
       "session store failed: invalid or duplicate related run update r1 for run r1"},
      {"empty claim", [](auto& c) { c.related_run_updates[0].resume_claim_id = ""; },
       "session store failed: related run update r0 requires an exclusive resume claim"},
      {"related approval", [](auto& c) { c.related_run_updates[0].approvals[0].run_id = "r1"; },
       "session store failed: related run evidence identity mismatch for session s1 and run r0"},
      {"related approval id",
       [](auto& c) { c.related_run_updates[0].approvals.push_back(c.related_run_updates[0].approvals[0]); },
       "session store failed: duplicate approval id a0 in related run update"},
      {"related deferred id",
       [](auto& c) { c.related_run_updates[0].deferred_tools.push_back(c.related_run_updates[0].deferred_tools[0]); },
       "session store failed: duplicate deferred tool id d0 in related run update"},
  };
  for (const auto& c : cases) {
    auto commit = base_commit();
    c.edit(commit);
    auto result = commit.validate_structure();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().display(), c.error) << c.name;
  }

  // Passing variations.
  const std::vector<std::pair<std::string, Edit>> passing = {
      {"record and message share a sequence", [](auto& c) { c.display_messages[0].sequence = 1; }},
      {"display and raw cursors",
       [](auto& c) {
         auto raw = c.stream_cursors[0];
         raw.position.family = stream::ReplayCursorFamily::raw_runtime;
         c.stream_cursors.push_back(raw);
       }},
      {"message of another run outside the snapshot", [](auto& c) { c.display_messages.push_back(message(2, "r9")); }},
      {"run scope naming the related run",
       [](auto& c) {
         c.host_event_publications.push_back(publication(RunScope{core::SessionId("s1"), core::RunId("r0")}));
       }},
  };
  for (const auto& [name, edit] : passing) {
    auto commit = base_commit();
    edit(commit);
    EXPECT_TRUE(commit.validate_structure().has_value()) << name;
  }
}

TEST(RunEvidenceCommit, TerminalChecks) {
  auto commit = base_commit();
  commit.run.status = DurableRunStatus::failed;
  EXPECT_EQ(commit.validate_terminal_projections().error().display(),
            "session store failed: invalid terminal evidence for run r1: failed run requires a terminal diagnostic");
  commit = base_commit();
  commit.related_run_updates[0].status = DurableRunStatus::running;
  EXPECT_EQ(commit.validate_terminal_projections().error().display(),
            "session store failed: invalid related run update r0: run status running is not terminal");
}

TEST(RunEvidenceCommit, EnvironmentEnvelope) {
  const std::string bad = "environment state must use quorvantis.environment.state version 1";
  struct Case {
    std::string text;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {R"({"schema":"quorvantis.environment.state","version":1,"payload":null})", std::nullopt},
      {R"({"schema":"quorvantis.environment.state","version":1,"payload":{},"extra":1})", std::nullopt},
      {R"({"schema":"quorvantis.environment.state","version":2,"payload":null})", bad},
      {R"({"schema":"quorvantis.environment.state","version":1.0,"payload":null})", bad},
      {R"({"schema":"quorvantis.environment.state","version":-1,"payload":null})", bad},
      {R"({"schema":"quorvantis.environment.state","version":1})", bad},
      {R"({"schema":"other","version":1,"payload":null})", bad},
      {"[]", "environment state must use a versioned envelope"},
  };
  for (const auto& c : cases) {
    auto result = validate_environment_envelope(base::Json::parse(c.text));
    EXPECT_EQ(result.has_value() ? std::nullopt : std::optional(result.error().detail()), c.error) << c.text;
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// tests/data/session/evidence_commit.json holds the canonical text of a small commit (no trailing
// line break); its sha256sum is the digest.
constexpr std::string_view kGoldenDigest = "630191cd8b367cabac7351139f691cd6ab4f9906c2a50b900540a95aab8bb78a";

TEST(RunEvidenceCommit, DigestIsTheHashOfTheCanonicalText) {
  const auto path =
      std::filesystem::path(__FILE__).parent_path() / "../../../tests/data/session/evidence_commit.json";
  const auto text = read_file(path);
  ASSERT_FALSE(text.empty()) << path;
  auto commit = base::from_json_text<RunEvidenceCommit>(text);
  ASSERT_TRUE(commit.has_value()) << commit.error().display();
  EXPECT_EQ(base::to_json_text(*commit), text);
  EXPECT_EQ(commit->digest().value(), kGoldenDigest);
  EXPECT_EQ(base::to_json_text(base_commit()), text);

  // Read back and written again: same digest. An empty publication list is the same as none; one
  // more publication changes it.
  auto again = base::from_json_text<RunEvidenceCommit>(base::to_json_text(*commit)).value();
  EXPECT_EQ(again.digest().value(), kGoldenDigest);
  auto without = *commit;
  without.host_event_publications.clear();
  auto text_without = base::to_json_text(without);
  EXPECT_EQ(text_without.find("host_event_publications"), std::string::npos);
  EXPECT_EQ(without.digest().value(), base::sha256_hex(text_without));
  auto more = *commit;
  more.host_event_publications.push_back(publication(SessionScope{core::SessionId("s1")}, 5));
  EXPECT_NE(more.digest().value(), kGoldenDigest);

  // A nested value without a JSON form fails the digest.
  auto broken = *commit;
  broken.replay_events.push_back(stream::ReplayEvent{.scope = stream::ReplayScope("run:r1"), .sequence = 9,
                                                     .event = stream::ReplayRaw{base::Json(3)}});
  EXPECT_EQ(broken.digest().error().display(),
            "session store failed: cannot serialize tagged newtype variant ReplayEventKind::Raw containing an integer");
}

TEST(RunEvidenceCommit, DigestOverTheMembersTextsIsTheSame) {
  const auto commit = base_commit();
  const auto texts_of = [](const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(base::to_json_text(r));
    return out;
  };
  const auto context = base::to_json_text(commit.context_state);
  const auto stream = texts_of(commit.stream_records);
  const auto checkpoints = texts_of(commit.checkpoints);
  const auto replay = texts_of(commit.replay_events);
  const auto views = [](const std::vector<std::string>& texts) {
    return std::vector<std::string_view>(texts.begin(), texts.end());
  };
  RunEvidenceTexts texts{.context_state = context, .stream_records = views(stream),
                         .checkpoints = views(checkpoints), .replay_events = views(replay)};
  EXPECT_EQ(commit.digest(texts).value(), kGoldenDigest);
  EXPECT_EQ(commit.digest(RunEvidenceTexts{}).value(), kGoldenDigest);

  // The texts given are what is hashed; a list of another length is written from the commit.
  auto other = commit.checkpoints.front();
  other.run_step = 7;
  const auto other_text = base::to_json_text(other);
  auto changed = texts;
  changed.checkpoints = {other_text};
  auto expected = commit;
  expected.checkpoints = {other};
  EXPECT_EQ(commit.digest(changed).value(), expected.digest().value());
  changed.checkpoints.push_back(other_text);
  EXPECT_EQ(commit.digest(changed).value(), kGoldenDigest);
}

// Member texts around the writer's chunk size (64 KB), beside small ones, hash as the whole text;
// so does the digest's text written first and hashed later, whether the member texts are held
// (each a part of a longer text, as a stored row's payload is) or copied.
TEST(RunEvidenceCommit, DigestOverLargeMembersTextsIsTheHashOfTheWholeText) {
  for (const std::size_t size : {std::size_t{10}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537},
                                 std::size_t{300000}}) {
    SCOPED_TRACE(size);
    auto commit = base_commit();
    ASSERT_FALSE(commit.checkpoints.empty());
    auto second = commit.checkpoints.front();
    commit.checkpoints.front().metadata["blob"] = std::string(size, 'a');
    second.run_step = 7;
    second.metadata["blob"] = std::string(size / 2 + 1, '"');
    commit.checkpoints.push_back(second);
    commit.context_state.notes["blob"] = std::string(size, '\n');
    std::vector<std::shared_ptr<const base::LargeString>> rows;
    std::vector<std::string_view> checkpoints;
    for (const auto& checkpoint : commit.checkpoints) {
      const auto json = "[" + base::to_json_text(checkpoint) + "]";
      const auto& row = rows.emplace_back(std::make_shared<const base::LargeString>(json.begin(), json.end()));
      checkpoints.push_back(std::string_view(*row).substr(1, row->size() - 2));
    }
    const auto text = base::to_json_text(commit.context_state);
    const auto context = std::make_shared<const base::LargeString>(text.begin(), text.end());
    RunEvidenceTexts texts{.context_state = *context, .checkpoints = checkpoints};
    const auto whole_text = base::to_json_text(commit);
    const auto whole = base::sha256_hex(whole_text);
    EXPECT_EQ(commit.digest().value(), whole);
    EXPECT_EQ(commit.digest(texts).value(), whole);
    const auto copied = commit.digest_text(texts).value();
    EXPECT_EQ(copied.size(), whole_text.size());
    EXPECT_EQ(copied.digest(), whole);
    texts.held = {rows[1], nullptr, context, rows[0]};
    auto held = commit.digest_text(texts).value();
    rows.clear();  // the text keeps what it holds
    EXPECT_EQ(held.size(), whole_text.size());
    EXPECT_EQ(held.digest(), whole);
    EXPECT_EQ(held.digest(), whole);
  }
}

TEST(RunEvidenceCommit, AnUnstartedContextDigestsTheSameWhenReadBack) {
  auto sent = base_commit();
  sent.context_state.started_at = base::Timestamp{};
  const auto digest = sent.digest().value();
  const auto object = base::parse_json(base::to_json_text(sent)).value();
  ASSERT_FALSE(object.at("context_state").contains("started_at"));
  // The array form lists the fields in declaration order.
  auto fields = base::Json::array();
  const auto add = [&](std::string_view key) {
    const auto found = object.find(key);
    fields.push_back(found == object.end() ? base::Json() : *found);
  };
  std::apply([&](const auto&... f) { (add(f.key), ...); }, RunEvidenceCommit::fields());

  for (const auto& form : {object, fields}) {
    const auto read = base::from_json<RunEvidenceCommit>(form);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(read->context_state.started_at, base::Timestamp{});
    EXPECT_EQ(read->digest().value(), digest);
  }
  // A started context keeps its time.
  const auto started = base::from_json_text<RunEvidenceCommit>(base::to_json_text(base_commit()));
  EXPECT_EQ(started->context_state.started_at, kClock.now());
}

}  // namespace
}  // namespace quorvantis::session
