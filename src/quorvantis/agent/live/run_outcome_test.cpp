#include "quorvantis/agent/live/run_outcome.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/context/state_export.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;

AgentLiveStreamResult finished_run(std::string output) {
  AgentLiveStreamResult result;
  result.stream_result.result.output = std::move(output);
  return result;
}

struct JoinRow {
  std::string_view name;
  async::TaskResult<AgentLiveStreamOutcome> outcome;
  std::optional<AgentStreamError::Kind> error_kind;
  std::string_view text;
};

TEST(StreamJoin, MapsEveryWayATaskEnds) {
  using Kind = AgentStreamError::Kind;
  std::vector<JoinRow> rows;
  rows.push_back({"result", AgentLiveStreamOutcome(finished_run("done")), std::nullopt, "done"});
  rows.push_back({"cancelled", AgentLiveStreamOutcome(std::unexpected(runtime::AgentError::cancelled("user left"))),
                  Kind::interrupted, "user left"});
  rows.push_back({"step limit", AgentLiveStreamOutcome(std::unexpected(runtime::AgentError::step_limit_exceeded(3))),
                  Kind::agent, ""});
  rows.push_back({"exception", std::unexpected(async::JoinError::failed("broken invariant")), Kind::task_failed,
                  "task failed: broken invariant"});
  rows.push_back({"aborted", std::unexpected(async::JoinError::cancelled()), Kind::interrupted,
                  "agent stream task was cancelled"});

  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto mapped = map_stream_join_result(std::move(row.outcome));
    if (!row.error_kind) {
      ASSERT_TRUE(mapped.has_value());
      EXPECT_EQ(mapped->stream_result.result.output, row.text);
      continue;
    }
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().kind(), *row.error_kind);
    EXPECT_EQ(mapped.error().text(), row.text);
    if (*row.error_kind == Kind::agent) {
      ASSERT_NE(mapped.error().agent_error(), nullptr);
      EXPECT_EQ(mapped.error().agent_error()->kind(), runtime::AgentError::Kind::step_limit_exceeded);
    }
  }
}

TEST(StreamJoin, AbortedLiveRunMapsToItsCancellation) {
  auto gate = std::make_shared<GateObserver>("run_start");
  auto handle = start_scripted(scripted_agent({ScriptedAttempt::text("done")}).with_stream_observer(gate));
  ASSERT_TRUE(eventually([&] { return gate->reached.is_set(); }));
  handle.task.abort();
  const auto mapped = map_stream_join_result(join_task(handle));
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error().kind(), AgentStreamError::Kind::interrupted);
  EXPECT_EQ(mapped.error().text(), "agent stream task was cancelled");
}

// A run's result metadata and final context after the session's per-run options are undone.
TEST(TemporaryRunContext, ResultMetadataAndTheContextHandedBack) {
  struct Row {
    std::string_view name;
    base::JsonObject context_metadata;
    base::JsonObject trace_metadata;
    std::string_view result_metadata;
  };
  const std::vector<Row> rows{
      {"trace and context", {{"b", 2}}, {{"a", 1}}, R"({"b":2,"quorvantis.trace_metadata":{"a":1}})"},
      {"empty trace", {{"b", 2}}, {}, R"({"b":2})"},
      {"context wins on the trace key", {{"quorvantis.trace_metadata", "mine"}}, {{"a", 1}},
       R"({"quorvantis.trace_metadata":"mine"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AgentSession session(scripted_agent({ScriptedAttempt::text("done")}));
    session.context().metadata = {{"quorvantis.durable_run_id", std::string(kTestRunId)}, {"kept", true}};
    const auto metadata_before = session.context().metadata;

    AgentRunOptions options;
    options.context_metadata = row.context_metadata;
    options.trace_metadata = row.trace_metadata;
    auto handle = session.stream_with_run_and_stream_options("hello", std::move(options), AgentStreamOptions{});
    ASSERT_TRUE(handle.temporary_run_context.has_value());
    auto mapped = map_stream_join_result(join_task(handle));
    ASSERT_TRUE(mapped.has_value()) << mapped.error().display();
    apply_temporary_run_context(*mapped, handle.temporary_run_context);

    auto expected_metadata = base::Json::parse(row.result_metadata);
    // What the run itself notes about its request.
    expected_metadata["quorvantis_original_request"] = "hello";
    expected_metadata["quorvantis_original_request_content"] = base::Json::parse(R"([{"kind":"text","text":"hello"}])");
    EXPECT_EQ(base::Json(mapped->stream_result.result.state.metadata), expected_metadata);
    EXPECT_EQ(mapped->context.metadata, metadata_before);
    EXPECT_EQ(into_stream_result(std::move(*mapped)).result.output, "done");
  }
}

TEST(TemporaryRunContext, NoneWithoutOverridesAndNoneApplied) {
  AgentSession session(scripted_agent({ScriptedAttempt::text("done")}));
  auto handle = session.stream_with_run_and_stream_options("hello", AgentRunOptions{}, AgentStreamOptions{});
  EXPECT_FALSE(handle.temporary_run_context.has_value());
  auto mapped = map_stream_join_result(join_task(handle));
  ASSERT_TRUE(mapped.has_value());
  const auto metadata = mapped->stream_result.result.state.metadata;
  const auto context_metadata = mapped->context.metadata;
  apply_temporary_run_context(*mapped, std::nullopt);
  EXPECT_EQ(mapped->stream_result.result.state.metadata, metadata);
  EXPECT_EQ(mapped->context.metadata, context_metadata);
}

TEST(TemporaryRunContext, RestoresAnExportedStateKeyByKey) {
  context::AgentContext context;
  context.metadata = {{"k", "old"}};
  context::SecurityConfig review;
  review.shell_review = context::ShellReviewConfig{};
  const auto restore =
      apply_run_context_overrides(context, {{"k", "run"}}, {{"t", 1}}, context::ToolConfig{}, review);
  context.metadata["tool"] = "note";
  context.tool_config.edit_max_file_size = 1;

  auto state = context::export_full_state(context);
  ASSERT_EQ(state.security, review);
  restore_temporary_state_context(state, restore);
  EXPECT_EQ(base::Json(state.metadata), base::Json::parse(R"({"k":"old","tool":"note"})"));
  EXPECT_EQ(state.tool_config, context::ToolConfig{});
  EXPECT_EQ(state.security, context::SecurityConfig{});

  auto untouched = context::export_full_state(context);
  restore_temporary_state_context(untouched, std::nullopt);
  EXPECT_EQ(untouched, context::export_full_state(context));
}

}  // namespace
}  // namespace quorvantis::agent
