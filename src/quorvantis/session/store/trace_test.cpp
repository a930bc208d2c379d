#include "quorvantis/session/store/trace.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvantis/session/session_testing.hpp"

namespace quorvantis::session {
namespace {

using test_support::at;

TEST(CompactTrace, RunTraceGoldens) {
  RunRecord run = RunRecord::create(core::SessionId("s"), core::RunId("r"), core::ConversationId("c"),
                                    base::ManualClock(at("2026-01-01T00:00:00Z")));
  run.status = DurableRunStatus::completed;
  run.metadata.clear();
  CompactRunTrace bare;
  bare.session_id = run.session_id;
  bare.run_id = run.run_id;
  bare.status = run.status;
  EXPECT_EQ(base::to_json_text(bare), R"({"session_id":"s","run_id":"r","status":"completed","approvals":0,"deferred_tools":0})");

  auto full = CompactRunTrace::of(run, {core::CheckpointId("k1"), core::CheckpointId("k2")}, 1, 2, 9);
  full.trace_context.metadata["k"] = 1;
  EXPECT_EQ(base::to_json_text(full),
            R"({"session_id":"s","run_id":"r","status":"completed","checkpoints":["k1","k2"],"approvals":1,)"
            R"("deferred_tools":2,"latest_checkpoint":"k2","stream_cursor":9,"trace_context":{"metadata":{"k":1}},)"
            R"("updated_at":"2026-01-01T00:00:00Z"})");
  auto back = base::from_json_text<CompactRunTrace>(base::to_json_text(full));
  ASSERT_TRUE(back.has_value()) << back.error().display();
  EXPECT_EQ(*back, full);
}

TEST(CompactTrace, RunTraceReading) {
  // Only the counts are required; a missing status reads as queued.
  auto counts = base::from_json_text<CompactRunTrace>(R"({"approvals":3,"deferred_tools":0})");
  ASSERT_TRUE(counts.has_value()) << counts.error().display();
  EXPECT_EQ(counts->status, DurableRunStatus::queued);
  EXPECT_EQ(counts->approvals, 3u);
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"approvals":3})", "missing field `deferred_tools`"},
           {R"({"approvals":1,"approvals":1,"deferred_tools":0})", "duplicate field `approvals`"},
       }) {
    auto read = base::from_json_text<CompactRunTrace>(text);
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_NE(read.error().display().find(error), std::string::npos) << read.error().display();
  }
}

TEST(CompactTrace, SessionTraceShowsTheWorkspaceLabel) {
  auto session = SessionRecord::create(core::SessionId("s"), base::ManualClock(at("2026-01-01T00:00:00Z")));
  session.title = "T";
  EXPECT_EQ(base::to_json_text(CompactSessionTrace::of(session, 0, nullptr)),
            R"({"session_id":"s","title":"T","status":"active","runs":0,)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");

  // A converted old session keeps its workspace text as the label.
  session.workspace = WorkspaceProvenanceRef::legacy("/home/u/proj");
  EXPECT_EQ(CompactSessionTrace::of(session, 0, nullptr).workspace, "/home/u/proj");
  session.workspace = WorkspaceProvenanceRef{"w1", std::nullopt, "d"};
  auto run = RunRecord::create(session.session_id, core::RunId("r2"), core::ConversationId("c"));
  run.output_preview = "done";
  const auto trace = CompactSessionTrace::of(session, 2, &run);
  EXPECT_EQ(trace.workspace, "w1");
  EXPECT_EQ(trace.runs, 2u);
  EXPECT_EQ(trace.latest_run_id, core::RunId("r2"));
  EXPECT_EQ(trace.last_output_preview, "done");
}

TEST(CompactTrace, SessionTraceReading) {
  const std::string base = R"("session_id":"s","runs":1,"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z")";
  auto untitled = base::from_json_text<CompactSessionTrace>("{" + base + "}");
  ASSERT_TRUE(untitled.has_value()) << untitled.error().display();
  EXPECT_FALSE(untitled->title.has_value());
  EXPECT_EQ(untitled->status, SessionStatus::active);

  auto no_runs = base::from_json_text<CompactSessionTrace>(
      R"({"session_id":"s","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");
  ASSERT_FALSE(no_runs.has_value());
  EXPECT_NE(no_runs.error().display().find("missing field `runs`"), std::string::npos) << no_runs.error().display();

  auto repeated = base::from_json_text<CompactSessionTrace>("{" + base + R"(,"title":"a","title":"b"})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_NE(repeated.error().display().find("duplicate field `title`"), std::string::npos)
      << repeated.error().display();
}

}  // namespace
}  // namespace quorvantis::session
