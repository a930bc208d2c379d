#include "quorvantis/runtime/run_loop.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/oneshot.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"
#include "quorvantis/tools/tool_dependency.hpp"

namespace quorvantis::runtime {
namespace {

using namespace std::chrono_literals;
using base::Json;
using test_support::calling;
using test_support::RecordingTraceRecorder;
using test_support::record_shape;
using test_support::ScriptedAttempt;
using test_support::ScriptedStreamModel;
using test_support::sequential_tool;
using tools::test_support::call_of;
using tools::test_support::fake_tool;
using tools::test_support::FakeTool;

// A record a tool writes into its own sink.
stream::AgentStreamRecord tool_record(std::string text) {
  stream::AgentStreamRecord record;
  record.event = stream::CustomEvent{core::AgentEvent("tool_progress", Json(std::move(text)))};
  return record;
}

struct ToolHarness {
  std::shared_ptr<RecordingTraceRecorder> recorder = std::make_shared<RecordingTraceRecorder>();
  std::shared_ptr<ScriptedStreamModel> model;
  Agent agent;
  AgentContext context;
  StreamRecords records;

  ToolHarness(std::vector<ScriptedAttempt> attempts, std::vector<std::shared_ptr<FakeTool>> tools)
      : model(std::make_shared<ScriptedStreamModel>(std::move(attempts))), agent(Agent(model).with_trace_recorder(recorder)) {
    for (auto& tool : tools) agent.tools.insert(tool);
    context = agent.new_context();
    context.conversation_id = core::ConversationId("conv_1");
    context.metadata.insert_or_assign("quorvantis.durable_run_id", "run_1");
  }

  AgentResult<AgentRunResult> run() {
    return async::block_on(run_with_context_and_stream_events(agent, AgentInput::text("go"), context, records));
  }
  // Where the record of `kind` (first from `from`) stands in the stream.
  std::size_t index_of(std::string_view kind, std::size_t from = 0) const {
    for (std::size_t i = from; i < records.size(); ++i) {
      if (base::to_json(records[i].event).at("kind") == kind) return i;
    }
    return records.size();
  }
};

// A tool declaring the strict dependency profile: it may run beside others and be a nested target.
std::shared_ptr<FakeTool> strict_tool(std::string name) {
  auto tool = fake_tool(std::move(name));
  tools::ToolDependencyRequirements strict;
  strict.profile = tools::ToolDependencyProfile::strict;
  tool->metadata_ = {{"quorvantis_tool_dependencies", strict.to_metadata_value()}};
  return tool;
}

TEST(ToolStep, SequentialCallsInOrder) {
  ToolHarness h({ScriptedAttempt::respond(calling({call_of("c1", "a"), call_of("c2", "b")})), ScriptedAttempt::text("done")},
                {sequential_tool("a"), sequential_tool("b")});
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(record_shape(h.records),
            "run_start custom:run_start node_start:run_start checkpoint:run_start node_complete:run_start node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request model_stream model_response node_start:model_response checkpoint:model_response node_complete:model_response node_start:tool_call checkpoint:tool_call node_complete:tool_call tool_call tool_return node_start:tool_return checkpoint:tool_return node_complete:tool_return node_start:tool_call checkpoint:tool_call node_complete:tool_call tool_call tool_return node_start:tool_return checkpoint:tool_return node_complete:tool_return node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request model_stream model_response node_start:model_response checkpoint:model_response node_complete:model_response node_start:validate_output checkpoint:validate_output node_complete:validate_output node_start:run_complete checkpoint:run_complete node_complete:run_complete custom:run_complete run_complete");
}

// Notes when it saw each tool_progress and tool_return record.
class TimedObserver final : public AgentCapability {
 public:
  CapabilitySpec spec() const override { return CapabilitySpec("timed"); }
  CapabilityTask<void> on_stream_event_with_context(AgentRunState&, AgentContext&,
                                                    const stream::AgentStreamRecord& record) const override {
    std::lock_guard lock(mutex_);
    if (const auto* custom = std::get_if<stream::CustomEvent>(&record.event); custom && custom->event->kind == "tool_progress") {
      seen_.emplace_back(custom->event->payload.get<std::string>(), std::chrono::steady_clock::now());
    } else if (std::holds_alternative<stream::ToolReturnEvent>(record.event)) {
      seen_.emplace_back("tool_return", std::chrono::steady_clock::now());
    }
    co_return CapabilityResult<void>{};
  }
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen_;
};

TEST(ToolStep, TicksForwardARunningToolsRecordsAndTheFinalDrainTheRest) {
  auto streamer = sequential_tool("streamer");
  streamer->handler_ = [](tools::ToolContext context, Json) -> asio::awaitable<tools::ToolOutcome> {
    auto sink = context.dependencies.get<stream::AgentStreamSink>();
    for (int i = 0; i < 3; ++i) sink->push(tool_record("early " + std::to_string(i)));
    co_await async::sleep_for(120ms);
    sink->push(tool_record("last"));
    co_return tools::ToolResult(Json("streamed"));
  };
  ToolHarness h({ScriptedAttempt::respond(calling({call_of("c1", "streamer")})), ScriptedAttempt::text("done")},
                {streamer});
  auto observer = std::make_shared<TimedObserver>();
  h.agent = std::move(h.agent).with_stream_observer(observer);
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().display();
  // The early records reached the stream on a tick while the tool still ran; the last one came with
  // the final drain; all before the result.
  const auto seen = observer->seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].first, "early 0");
  EXPECT_EQ(seen[3].first, "last");
  EXPECT_EQ(seen[4].first, "tool_return");
  EXPECT_GE(seen[4].second - seen[2].second, 80ms);
  const auto first_progress = h.index_of("custom", h.index_of("tool_call"));
  EXPECT_LT(first_progress, h.index_of("tool_return"));
}

TEST(ToolStep, ApprovalRequiredMakesTheRunWait) {
  auto guarded = sequential_tool("guarded");
  guarded->handler_ = [](tools::ToolContext, Json) -> asio::awaitable<tools::ToolOutcome> {
    co_return std::unexpected(tools::ToolError::approval_required(Json{{"why", "deletes files"}}, "guarded"));
  };
  ToolHarness h({ScriptedAttempt::respond(calling({call_of("c1", "guarded")}))}, {guarded});
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->output, "");
  EXPECT_EQ(result->state.status, core::RunLifecycle::waiting);
  EXPECT_EQ(result->state.pending_approval_tool_returns.size(), 1u);
  EXPECT_EQ(record_shape(h.records),
            "run_start custom:run_start node_start:run_start checkpoint:run_start node_complete:run_start node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request model_stream model_response node_start:model_response checkpoint:model_response node_complete:model_response node_start:tool_call checkpoint:tool_call node_complete:tool_call tool_call tool_return node_start:tool_return checkpoint:tool_return node_complete:tool_return custom:run_waiting suspended:tool_return node_start:tool_return checkpoint:tool_return node_complete:tool_return");
}

// A tool that calls `target` through its nested invoker `calls` times and returns the answers it
// got, each as {"value"} or {"error", "message"}.
std::shared_ptr<FakeTool> nesting_tool(std::string name, std::string target, int calls, base::JsonObject extra = {}) {
  auto tool = sequential_tool(std::move(name));
  tool->metadata_ = std::move(extra);
  tool->metadata_["quorvantis_nested_tool_invoker"] = true;
  tool->handler_ = [target, calls](tools::ToolContext context, Json) -> asio::awaitable<tools::ToolOutcome> {
    auto invoker = context.dependencies.get<tools::NestedToolInvoker>();
    Json answers = Json::array();
    for (int i = 0; i < calls; ++i) {
      auto reply = async::oneshot<tools::NestedToolReply>();
      tools::NestedToolRequest request{target, Json{{"i", i}}, std::move(reply.first)};
      auto sent = co_await invoker->sender().send(std::move(request));
      if (!sent) break;
      auto answer = co_await reply.second.recv();
      if (!answer) break;
      if (*answer) {
        answers.push_back(Json{{"value", (*answer)->value}});
      } else {
        answers.push_back(Json{{"error", static_cast<int>((*answer).error().kind)}, {"message", (*answer).error().message}});
      }
    }
    co_return tools::ToolResult(std::move(answers));
  };
  return tool;
}

TEST(ToolStep, NestedCallsGetTheirIdsAndStayWithinTheirLimit) {
  ToolHarness h({ScriptedAttempt::respond(calling({call_of("c1", "outer")})), ScriptedAttempt::text("done")},
                {nesting_tool("outer", "echo", 3, {{"quorvantis_nested_tool_call_limit", 2}}), strict_tool("echo")});
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().display();
  std::vector<std::string> announced;
  for (const auto& record : h.records) {
    if (const auto* event = std::get_if<stream::ToolCallEvent>(&record.event)) announced.push_back(event->call->id);
  }
  // The model's id was wrapped when the response landed; nested ids extend the wrapped one.
  ASSERT_EQ(announced.size(), 3u);
  EXPECT_EQ(announced[1], announced[0] + ":nested:1");
  EXPECT_EQ(announced[2], announced[0] + ":nested:2");
  const auto requests = h.model->requests();
  const auto& outer = std::get<model::ModelRequest>(requests[1].back());
  const auto& returned = std::get<model::ToolReturnPart>(outer.parts.front());
  EXPECT_EQ(returned.content, (Json::array({Json{{"value", Json{{"i", 0}}}}, Json{{"value", Json{{"i", 1}}}},
                                            Json{{"error", static_cast<int>(tools::NestedToolError::Kind::limit_exceeded)},
                                                 {"message", ""}}})));
  EXPECT_EQ(record_shape(h.records),
            "run_start custom:run_start node_start:run_start checkpoint:run_start node_complete:run_start node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request model_stream model_response node_start:model_response checkpoint:model_response node_complete:model_response node_start:tool_call checkpoint:tool_call node_complete:tool_call tool_call tool_call tool_return tool_call tool_return tool_return node_start:tool_return checkpoint:tool_return node_complete:tool_return node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request model_stream model_response node_start:model_response checkpoint:model_response node_complete:model_response node_start:validate_output checkpoint:validate_output node_complete:validate_output node_start:run_complete checkpoint:run_complete node_complete:run_complete custom:run_complete run_complete");
}

TEST(ToolStep, NestedCallsNeedABudgetAndAnAllowedTarget) {
  // Below 128 bytes nothing can be kept of a terminal result: refused, and terminal from then on.
  ToolHarness small({ScriptedAttempt::respond(calling({call_of("c1", "outer")})), ScriptedAttempt::text("done")},
                    {nesting_tool("outer", "echo", 2, {{"quorvantis_nested_result_max_bytes", 100}}), strict_tool("echo")});
  ASSERT_TRUE(small.run());
  const auto small_requests = small.model->requests();
  const auto& request = std::get<model::ModelRequest>(small_requests[1].back());
  const auto& returned = std::get<model::ToolReturnPart>(request.parts.front());
  EXPECT_TRUE(returned.is_error);
  ASSERT_EQ(returned.content.size(), 2u);
  EXPECT_EQ(returned.content[0].at("message"), "nested execution output budget cannot retain terminal effect evidence");
  EXPECT_EQ(returned.content[1].at("message"), "nested execution is terminal after a prior non-resumable child result");

  // A target the invoker does not name is refused before it counts.
  ToolHarness outside({ScriptedAttempt::respond(calling({call_of("c1", "outer")})), ScriptedAttempt::text("done")},
                      {nesting_tool("outer", "missing", 1)});
  ASSERT_TRUE(outside.run());
  const auto outside_requests = outside.model->requests();
  const auto& refused = std::get<model::ModelRequest>(outside_requests[1].back());
  EXPECT_EQ(std::get<model::ToolReturnPart>(refused.parts.front()).content[0].at("message"),
            "target \"missing\" is not a nested tool target");
}

TEST(ToolStep, NestedCallsFitTheToolCallLimitBesideTheOuterCall) {
  ToolHarness h({ScriptedAttempt::respond(calling({call_of("c1", "outer")})), ScriptedAttempt::text("done")},
                {nesting_tool("outer", "echo", 2), strict_tool("echo")});
  usage::UsageLimits limits;
  limits.tool_calls_limit = 2;
  h.agent.usage_limits = limits;
  auto result = h.run();
  // The outer call was admitted first; one nested call fits beside it, the second does not.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AgentError::Kind::usage_limit_exceeded);
  EXPECT_EQ(result.error().display(), "the next tool call(s) would exceed the tool_calls_limit of 2 (tool_calls=3)");
}

TEST(ToolStep, ParallelCallsFinishInAnyOrderAndAreHandledInCallOrder) {
  auto sleeper = [](std::string name, std::chrono::milliseconds delay) {
    auto tool = strict_tool(std::move(name));
    tool->handler_ = [delay](tools::ToolContext, Json arguments) -> asio::awaitable<tools::ToolOutcome> {
      co_await async::sleep_for(delay);
      co_return tools::ToolResult(std::move(arguments));
    };
    return tool;
  };
  ToolHarness h({ScriptedAttempt::respond(calling({call_of("A", "a"), call_of("B", "b"), call_of("C", "c")})),
                 ScriptedAttempt::text("done")},
                {sleeper("a", 40ms), sleeper("b", 80ms), sleeper("c", 5ms)});
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().display();
  std::vector<std::string> returned;
  std::map<std::string, std::uint64_t> durations;
  for (const auto& record : h.records) {
    if (const auto* event = std::get_if<stream::ToolReturnEvent>(&record.event)) {
      returned.push_back(event->tool_return->name);
      durations[event->tool_return->name] = event->tool_return->metadata.at("duration_ms").get<std::uint64_t>();
    }
  }
  // A call's duration ends when it finished, not when the slowest of the batch did.
  EXPECT_LT(durations.at("c"), 60u);
  EXPECT_GE(durations.at("b"), 80u);
  EXPECT_EQ(returned, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(record_shape(h.records),
            "run_start custom:run_start node_start:run_start checkpoint:run_start node_complete:run_start node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request model_stream model_response node_start:model_response checkpoint:model_response node_complete:model_response node_start:tool_call checkpoint:tool_call node_complete:tool_call tool_call node_start:tool_call checkpoint:tool_call node_complete:tool_call tool_call node_start:tool_call checkpoint:tool_call node_complete:tool_call tool_call tool_return node_start:tool_return checkpoint:tool_return node_complete:tool_return tool_return node_start:tool_return checkpoint:tool_return node_complete:tool_return tool_return node_start:tool_return checkpoint:tool_return node_complete:tool_return node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request model_stream model_response node_start:model_response checkpoint:model_response node_complete:model_response node_start:validate_output checkpoint:validate_output node_complete:validate_output node_start:run_complete checkpoint:run_complete node_complete:run_complete custom:run_complete run_complete");
}

}  // namespace
}  // namespace quorvantis::runtime
