#include "quorvantis/storage/store/domain.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using domain::EvidenceTable;
using domain::IdColumn;
using session::ApprovalRecord;
using session::ApprovalStatus;
using session::DeferredToolRecord;
using session::ExecutionStatus;
using testing::at;
using testing::await;
using testing::cursor;

// A session "s" with a run "r": the per-run tables need the run row.
struct DomainFixture : testing::StoreFixture {
  DomainFixture() {
    EXPECT_TRUE(await(store.save_session(testing::session_at("s"))));
    EXPECT_TRUE(store.append_run_allocated(testing::run_at("s", "r")));
  }
  template <class F>
  auto with_connection(F&& f) const {
    auto guard = store.lock();
    EXPECT_TRUE(guard.has_value());
    return f(**guard);
  }
};

ApprovalRecord approval(base::JsonObject metadata = {{"n", 1}}) {
  ApprovalRecord record;
  record.approval_id = "A";
  record.session_id = "s";
  record.run_id = "r";
  record.action_id = "call_1";
  record.action_name = "delete";
  record.request = {{"path", "/tmp/x"}};
  record.created_at = at(1);
  record.updated_at = at(1);
  record.metadata = std::move(metadata);
  return record;
}

DeferredToolRecord deferred(ExecutionStatus status = ExecutionStatus::waiting) {
  DeferredToolRecord record;
  record.deferred_id = "D";
  record.session_id = "s";
  record.run_id = "r";
  record.tool_call_id = "call_2";
  record.tool_name = "fetch";
  record.request = {{"url", "u"}};
  record.status = status;
  record.created_at = at(1);
  record.updated_at = at(1);
  return record;
}

stream::AgentStreamRecord stream_record(std::string payload) {
  return {.sequence = 3, .event = stream::CustomEvent{core::AgentEvent("note", std::move(payload))}};
}

context::AgentCheckpoint checkpoint(std::uint64_t step, std::string note = "a") {
  context::AgentCheckpoint checkpoint;
  checkpoint.checkpoint_id = core::CheckpointId("ckpt_1");
  checkpoint.run_id = core::RunId("r");
  checkpoint.conversation_id = core::ConversationId("conv_1");
  checkpoint.run_step = step;
  checkpoint.metadata["note"] = std::move(note);
  return checkpoint;
}

context::ResumableState run_state(std::string note) {
  context::ResumableState state;
  state.started_at = at(2);
  state.notes["k"] = std::move(note);
  return state;
}

stream::ReplayEvent replay_event(std::string payload) {
  return {.scope = stream::ReplayScope("run:r"), .sequence = 4, .timestamp = at(3),
          .event = stream::ReplayRaw{base::Json{{"v", payload}}}};
}

stream::ReplaySnapshot snapshot(std::uint64_t revision) {
  return {.scope = stream::ReplayScope("run:r"), .revision = revision};
}

template <class T>
std::string envelope(const T& record) {
  return sqlite::serialize_json_record(record).value();
}

// One member of the exact-insert family, offered in its first or its second (different) form.
struct Member {
  std::string name;
  std::function<StoreResult<void>(sqlite::Connection&, bool second, const std::string& time)> insert;
  std::string conflict;
  std::string stored_time;  // SQL reading the row's time column; empty when the table has none
};

std::vector<Member> members() {
  const auto replay_member = [](EvidenceTable table, std::string family) {
    return [table, family](sqlite::Connection& c, bool second, const std::string& time) {
      const auto event = replay_event(second ? "y" : "x");
      return domain::insert_exact_replay_event(c, table, family, "run:r", 4, envelope(event), event, time);
    };
  };
  return {
      {"stream",
       [](sqlite::Connection& c, bool second, const std::string&) {
         const auto record = stream_record(second ? "y" : "x");
         return domain::insert_exact_stream_record(c, "s", "r", 3, envelope(record), record);
       },
       "session store failed: stream record conflict for session s run r at sequence 3", ""},
      {"checkpoint",
       [](sqlite::Connection& c, bool second, const std::string& time) {
         const auto record = checkpoint(2, second ? "b" : "a");
         return domain::insert_exact_checkpoint(c, "s", "r", 2, "ckpt_1", envelope(record), record, time);
       },
       "session store failed: checkpoint conflict for session s run r at sequence 2 checkpoint ckpt_1",
       "SELECT created_at FROM checkpoint_records"},
      {"approval",
       [](sqlite::Connection& c, bool second, const std::string& time) {
         const auto record = approval({{"n", second ? 2 : 1}});
         return domain::insert_exact_hitl_record(c, EvidenceTable::approval_records, IdColumn::approval_id, "s", "r",
                                                 "A", envelope(record), record, time, "approval");
       },
       "session store failed: approval conflict for session s run r and id A",
       "SELECT updated_at FROM approval_records"},
      {"deferred tool",
       [](sqlite::Connection& c, bool second, const std::string& time) {
         const auto record = deferred(second ? ExecutionStatus::pending : ExecutionStatus::waiting);
         return domain::insert_exact_hitl_record(c, EvidenceTable::deferred_tool_records, IdColumn::deferred_id, "s",
                                                 "r", "D", envelope(record), record, time, "deferred tool");
       },
       "session store failed: deferred tool conflict for session s run r and id D",
       "SELECT updated_at FROM deferred_tool_records"},
      {"run context",
       [](sqlite::Connection& c, bool second, const std::string& time) {
         const auto record = run_state(second ? "y" : "x");
         return domain::insert_exact_versioned_run_record(c, EvidenceTable::run_context_records, "s", "r",
                                                          envelope(record), record, time, "run context");
       },
       "session store failed: run context conflict for session s and run r",
       "SELECT updated_at FROM run_context_records"},
      {"run environment",
       [](sqlite::Connection& c, bool second, const std::string& time) {
         const base::Json value = {{"provider", "local"}, {"revision", second ? 2 : 1}};
         return domain::insert_exact_opaque_run_record(c, EvidenceTable::run_environment_records, "s", "r",
                                                       value.dump(), value, time, "run environment");
       },
       "session store failed: run environment conflict for session s and run r",
       "SELECT updated_at FROM run_environment_records"},
      {"replay event", replay_member(EvidenceTable::replay_events, "replay"),
       "session store failed: replay event conflict for scope run:r at sequence 4",
       "SELECT created_at FROM replay_events"},
      {"display event", replay_member(EvidenceTable::display_message_records, "display"),
       "session store failed: display event conflict for scope run:r at sequence 4",
       "SELECT created_at FROM display_message_records"},
      {"display snapshot",
       [](sqlite::Connection& c, bool second, const std::string& time) {
         const auto record = snapshot(second ? 2 : 1);
         return domain::insert_exact_display_snapshot(c, "run:r", envelope(record), record, time);
       },
       "session store failed: display snapshot conflict for scope run:r",
       "SELECT updated_at FROM display_snapshot_records"},
  };
}

TEST(ExactInsert, EqualIsANoOpAndDifferentIsRefused) {
  const auto first_time = format_column_time(at(10));
  const auto later_time = format_column_time(at(20));
  for (const auto& member : members()) {
    SCOPED_TRACE(member.name);
    DomainFixture f;
    f.with_connection([&](sqlite::Connection& c) {
      ASSERT_TRUE(member.insert(c, false, first_time).has_value());
      ASSERT_TRUE(member.insert(c, false, later_time).has_value());
      auto refused = member.insert(c, true, later_time);
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().display(), member.conflict);
    });
    if (!member.stored_time.empty()) {
      EXPECT_EQ(f.text(member.stored_time), first_time);
    }
  }
}

TEST(ExactInsert, ValuesNotTextsAreCompared) {
  DomainFixture f;
  const auto time = format_column_time(at(10));
  f.with_connection([&](sqlite::Connection& c) {
    // A bare (version 0) approval text, and a state whose keys are reordered and spaced out.
    const auto stored = approval();
    ASSERT_TRUE(c.execute("INSERT INTO approval_records VALUES ('s', 'r', 'A', ?1, 't')",
                          base::to_json_text(stored)));
    EXPECT_TRUE(domain::insert_exact_hitl_record(c, EvidenceTable::approval_records, IdColumn::approval_id, "s", "r",
                                                 "A", envelope(stored), stored, time, "approval"));
    const auto state = run_state("x");
    const auto reordered = base::Json::parse(envelope(state)).dump(2);
    ASSERT_NE(reordered, envelope(state));
    ASSERT_TRUE(c.execute("INSERT INTO run_context_records VALUES ('s', 'r', ?1, 't')", reordered));
    EXPECT_TRUE(domain::insert_exact_versioned_run_record(c, EvidenceTable::run_context_records, "s", "r",
                                                          envelope(state), state, time, "run context"));

    // 1 is not 1.0, and a nanosecond is a difference.
    auto as_float = approval({{"n", 1.0}});
    auto a_nanosecond_later = approval();
    a_nanosecond_later.updated_at += std::chrono::nanoseconds(1);
    for (const auto& offered : {as_float, a_nanosecond_later}) {
      EXPECT_EQ(domain::insert_exact_hitl_record(c, EvidenceTable::approval_records, IdColumn::approval_id, "s", "r",
                                                 "A", envelope(offered), offered, time, "approval")
                    .error()
                    .display(),
                "session store failed: approval conflict for session s run r and id A");
    }
  });
}

TEST(ExactInsert, CheckpointIdAtAnotherSequenceAndMissingRun) {
  DomainFixture f;
  const auto time = format_column_time(at(10));
  f.with_connection([&](sqlite::Connection& c) {
    const auto first = checkpoint(2);
    ASSERT_TRUE(domain::insert_exact_checkpoint(c, "s", "r", 2, "ckpt_1", envelope(first), first, time));
    const auto moved = checkpoint(5);
    EXPECT_EQ(domain::insert_exact_checkpoint(c, "s", "r", 5, "ckpt_1", envelope(moved), moved, time).error().display(),
              "session store failed: checkpoint conflict for session s run r at sequence 5 checkpoint ckpt_1");
    const auto state = run_state("x");
    EXPECT_EQ(domain::insert_exact_versioned_run_record(c, EvidenceTable::run_context_records, "s", "nope",
                                                        envelope(state), state, time, "run context")
                  .error()
                  .display(),
              "session store failed: FOREIGN KEY constraint failed");
  });
  EXPECT_EQ(f.count("checkpoint_records"), 1);
}

TEST(ReplaceResolved, OnlyTheResolutionMayChange) {
  const auto decided = [](ApprovalRecord record, ApprovalStatus status) {
    record.status = status;
    record.decision = session::ApprovalDecision{.status = status, .decided_at = at(9)};
    record.revision = 2;
    record.updated_at = at(9);
    return record;
  };
  const auto approved = decided(approval(), ApprovalStatus::approved);
  auto approved_other_metadata = approved;
  approved_other_metadata.metadata["extra"] = true;
  auto completed = deferred(ExecutionStatus::completed);
  completed.response = {{"ok", true}};
  completed.metadata["extra"] = true;
  completed.updated_at = at(9);

  struct Step {
    const char* what;
    std::function<StoreResult<void>(sqlite::Connection&)> replace;
    std::string error;  // empty: success
  };
  const auto replace_approval = [](ApprovalRecord record) {
    return [record](sqlite::Connection& c) { return domain::replace_resolved_approval(c, record, envelope(record)); };
  };
  const auto replace_deferred = [](DeferredToolRecord record) {
    return [record](sqlite::Connection& c) {
      return domain::replace_resolved_deferred_tool(c, record, envelope(record));
    };
  };
  const auto stored_running = [] {
    auto record = deferred(ExecutionStatus::running);
    record.deferred_id = "R";
    return record;
  }();
  auto running_completed = completed;
  running_completed.deferred_id = "R";
  auto unknown = approved;
  unknown.approval_id = "Z";

  const std::vector<Step> steps = {
      {"pending approval, metadata changed too", replace_approval(approved_other_metadata),
       "session store failed: approval transition conflict for A"},
      {"pending -> approved", replace_approval(approved), ""},
      {"the same again writes nothing", replace_approval(approved), ""},
      {"another decision afterwards", replace_approval(decided(approval(), ApprovalStatus::denied)),
       "session store failed: approval transition conflict for A"},
      {"an unresolved approval", replace_approval(approval()), "session store failed: approval A is not resolved"},
      {"no stored approval", replace_approval(unknown), "session record not found: Z"},
      {"waiting deferred -> completed, metadata may change", replace_deferred(completed), ""},
      {"a stored running deferred tool", replace_deferred(running_completed),
       "session store failed: deferred tool transition conflict for R"},
      {"an unresolved deferred tool", replace_deferred(deferred(ExecutionStatus::waiting)),
       "session store failed: deferred tool D is not resolved"},
  };

  DomainFixture f;
  const auto time = format_column_time(at(1));
  f.with_connection([&](sqlite::Connection& c) {
    const auto pending = approval();
    ASSERT_TRUE(domain::insert_exact_hitl_record(c, EvidenceTable::approval_records, IdColumn::approval_id, "s", "r",
                                                 "A", envelope(pending), pending, time, "approval"));
    for (const auto& record : {deferred(), stored_running}) {
      ASSERT_TRUE(domain::insert_exact_hitl_record(c, EvidenceTable::deferred_tool_records, IdColumn::deferred_id, "s",
                                                   "r", record.deferred_id, envelope(record), record, time,
                                                   "deferred tool"));
    }
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      auto result = step.replace(c);
      if (step.error.empty()) {
        EXPECT_TRUE(result.has_value()) << result.error().display();
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(), step.error);
      }
    }
  });
  EXPECT_EQ(f.text("SELECT record FROM approval_records"), envelope(approved));
  EXPECT_EQ(f.text("SELECT updated_at FROM approval_records"), format_column_time(at(9)));
  EXPECT_EQ(f.text("SELECT record FROM deferred_tool_records WHERE deferred_id = 'D'"), envelope(completed));
  EXPECT_EQ(f.text("SELECT record FROM deferred_tool_records WHERE deferred_id = 'R'"), envelope(stored_running));
}

TEST(CursorProgression, OnlyTheSameFamilyAndScopeMayNotRegress) {
  using F = stream::ReplayCursorFamily;
  auto session = testing::session_at("s");
  session.stream_cursors = {cursor(F::raw_runtime, "run:r", 7), cursor(F::display, "run:other", 9)};
  auto stored_run = testing::run_at("s", "r");
  stored_run.stream_cursors = {cursor(F::display, "run:r", 3)};
  struct Case {
    session::StreamCursorRef offered;
    std::string error;
  };
  const std::vector<Case> cases = {
      {cursor(F::raw_runtime, "run:r", 6), "session store failed: raw_runtime cursor for run:r regressed from 7 to 6"},
      {cursor(F::raw_runtime, "run:r", 7), ""},
      {cursor(F::display, "run:r", 2), "session store failed: display cursor for run:r regressed from 3 to 2"},
      {cursor(F::display, "run:r", 4), ""},
      {cursor(F::raw_runtime, "run:other", 1), ""},
  };
  for (const auto& c : cases) {
    session::RunEvidenceCommit commit;
    commit.stream_cursors = {c.offered};
    auto result = domain::validate_cursor_progression(commit, stored_run, session);
    EXPECT_EQ(result ? std::string() : result.error().display(), c.error);
  }
  session::RunEvidenceCommit commit;
  commit.stream_cursors = {cursor(F::display, "run:r", 2)};
  EXPECT_TRUE(domain::validate_cursor_progression(commit, std::nullopt, session));
}

TEST(CheckpointRef, BuiltFromTheCheckpoint) {
  auto source = checkpoint(4);
  source.node = core::AgentExecutionNode::before_model_request;
  source.resume.cursor.stream_cursor = 12;
  const auto ref = domain::checkpoint_ref(source, at(30));
  EXPECT_EQ(ref, (session::CheckpointRef{.checkpoint_id = core::CheckpointId("ckpt_1"),
                                         .run_id = core::RunId("r"),
                                         .sequence = 4,
                                         .node = "BeforeModelRequest",
                                         .stream_cursor = 12,
                                         .created_at = at(30),
                                         .metadata = source.metadata}));
}

}  // namespace
}  // namespace quorvantis::storage
