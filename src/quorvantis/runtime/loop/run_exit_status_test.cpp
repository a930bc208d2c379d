// Where a run fails or is cancelled from inside the loop: the error, the status text on the spans and
// the records that close the stream.
#include "quorvantis/runtime/run_loop.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::runtime {
namespace {

using base::Json;
using test_support::calling;
using test_support::kNumberSchema;
using test_support::render_records;
using test_support::ScriptedAttempt;
using test_support::sequential_tool;
using tools::test_support::call_of;

// Judges every final output with the scripted error.
class JudgingCapability final : public AgentCapability {
 public:
  explicit JudgingCapability(CapabilityError verdict) : verdict_(std::move(verdict)) {}
  CapabilitySpec spec() const override { return CapabilitySpec("judge"); }
  CapabilityTask<void> validate_output_with_context(AgentRunState&, AgentContext&, const std::string&) const override {
    co_return std::unexpected(verdict_);
  }

 private:
  CapabilityError verdict_;
};

struct ExitHarness {
  std::shared_ptr<test_support::RecordingTraceRecorder> recorder = std::make_shared<test_support::RecordingTraceRecorder>();
  std::shared_ptr<test_support::LoggedToolset> toolset =
      std::make_shared<test_support::LoggedToolset>("A", test_support::new_log());
  Agent agent;
  AgentContext context;
  StreamRecords records;

  explicit ExitHarness(std::vector<ScriptedAttempt> attempts)
      : agent(Agent(std::make_shared<test_support::ScriptedStreamModel>(std::move(attempts))).with_trace_recorder(recorder)) {
    agent.toolsets = {toolset};
    context = agent.new_context();
    context.conversation_id = core::ConversationId("conv_1");
    context.metadata.insert_or_assign("quorvantis.durable_run_id", "run_1");
  }

  // The status of the last span of that name; none when no such span was opened.
  std::optional<SpanStatus> status_of(std::string_view name) const {
    auto spans = recorder->spans_named(name);
    if (spans.empty()) return std::nullopt;
    EXPECT_EQ(spans.back().close_calls, 1) << name;
    return spans.back().status;
  }
};

TEST(RunExitStatus, EachRaisingStateClosesItsSpansWithItsStatusText) {
  struct Case {
    std::string name;
    std::vector<ScriptedAttempt> attempts;
    std::function<void(ExitHarness&)> setup;
    AgentError::Kind kind;
    std::string status;
    // The last model span's: closed with the status text too where the model call failed.
    SpanStatus model_span;
    // The run's last two records: the forwarded terminal context event and the terminal record.
    std::string last_records;
  };
  const auto output_call = [](Json arguments) {
    return ScriptedAttempt::respond(
        calling({call_of("out", OutputFunctionDefinition::from_output_schema(kNumberSchema).name, std::move(arguments))}));
  };
  const std::vector<Case> cases = {
      {"toolsets cannot be prepared for a step",
       {ScriptedAttempt::respond(calling({call_of("c1", "breaker")})), ScriptedAttempt::text("unused")},
       [](ExitHarness& h) {
         auto breaker = sequential_tool("breaker");
         breaker->handler_ = [toolset = h.toolset](tools::ToolContext, Json) -> asio::awaitable<tools::ToolOutcome> {
           toolset->fail_prepare_ = true;
           co_return tools::ToolResult(Json("broke it"));
         };
         h.agent.tools.insert(breaker);
       },
       AgentError::Kind::capability_error, "capability_error", SpanStatus::ok(), R"({"sequence":28,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"capability_error","message":"agent capability failed","run_id":"run_1"}}}}
{"sequence":29,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"capability_error","message":"agent capability failed"}}
)"},
      {"model call cancelled", {ScriptedAttempt{model::ModelError::cancelled("caller went away"), {}}}, [](ExitHarness&) {},
       AgentError::Kind::cancelled, "model_cancelled", SpanStatus::failed("model_cancelled"), R"({"sequence":14,"event":{"kind":"custom","event":{"kind":"run_cancelled","payload":{"reason":"agent run cancelled","run_id":"run_1"}}}}
{"sequence":15,"event":{"kind":"run_cancelled","run_id":"run_1","reason":"agent run cancelled"}}
)"},
      {"model call fails with no retry left", {ScriptedAttempt{model::ModelError::unsupported_response("no parts"), {}}},
       [](ExitHarness&) {}, AgentError::Kind::model_error, "model_error", SpanStatus::failed("model_error"), R"({"sequence":14,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"model_error","message":"provider returned an unsupported response","run_id":"run_1"}}}}
{"sequence":15,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"model_error","message":"provider returned an unsupported response"}}
)"},
      {"usage over a limit after a response",
       {ScriptedAttempt::text("hi", usage::Usage{1, 10, 0, 0, 0, 3, 13, 0})},
       [](ExitHarness& h) {
         usage::UsageLimits limits;
         limits.total_tokens_limit = 5;
         h.agent.usage_limits = limits;
       },
       AgentError::Kind::usage_limit_exceeded, "usage_limit", SpanStatus::ok(), R"({"sequence":20,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"usage_limit_exceeded","message":"usage limit exceeded","run_id":"run_1"}}}}
{"sequence":21,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"usage_limit_exceeded","message":"usage limit exceeded"}}
)"},
      {"tool decision: calls without tools", {ScriptedAttempt::respond(calling({call_of("c1", "search")}))},
       [](ExitHarness&) {}, AgentError::Kind::tool_calls_require_tools, "tool_calls_require_tools", SpanStatus::ok(), R"({"sequence":19,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"tool_calls_require_tools","message":"tool calls require quorvantis-tools runtime support","run_id":"run_1"}}}}
{"sequence":20,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"tool_calls_require_tools","message":"tool calls require quorvantis-tools runtime support"}}
)"},
      {"tool decision: over the tool-call limit",
       {ScriptedAttempt::respond(calling({call_of("c1", "lookup"), call_of("c2", "lookup")}))},
       [](ExitHarness& h) {
         h.agent.tools.insert(sequential_tool("lookup"));
         usage::UsageLimits limits;
         limits.tool_calls_limit = 1;
         h.agent.usage_limits = limits;
       },
       AgentError::Kind::usage_limit_exceeded, "usage_limit", SpanStatus::ok(), R"({"sequence":19,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"usage_limit_exceeded","message":"usage limit exceeded","run_id":"run_1"}}}}
{"sequence":20,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"usage_limit_exceeded","message":"usage limit exceeded"}}
)"},
      {"tool decision: output retries used up",
       {output_call(Json{{"n", "x"}}), output_call(Json{{"n", "y"}})},
       [](ExitHarness& h) { h.agent = std::move(h.agent).with_output_policy(OutputPolicy::tool(kNumberSchema)); },
       AgentError::Kind::output_retry_limit_exceeded, "output_retry_limit_exceeded", SpanStatus::ok(), R"({"sequence":33,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"output_retry_limit_exceeded","message":"output retry limit exceeded after 1 retries","run_id":"run_1"}}}}
{"sequence":34,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"output_retry_limit_exceeded","message":"output retry limit exceeded after 1 retries"}}
)"},
      {"a tool used up its retries", {ScriptedAttempt::respond(calling({call_of("c1", "flaky")}))},
       [](ExitHarness& h) {
         auto flaky = sequential_tool("flaky");
         flaky->max_retries_ = 0;
         flaky->handler_ = [](tools::ToolContext, Json) -> asio::awaitable<tools::ToolOutcome> {
           co_return std::unexpected(tools::ToolError::model_retry("flaky", "try again"));
         };
         h.agent.tools.insert(flaky);
       },
       AgentError::Kind::tool_retry_limit_exceeded, "tool_retry_limit_exceeded", SpanStatus::ok(), R"({"sequence":23,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"tool_retry_limit_exceeded","message":"tool retry limit exceeded after 0 retries","run_id":"run_1"}}}}
{"sequence":24,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"tool_retry_limit_exceeded","message":"tool retry limit exceeded after 0 retries"}}
)"},
      {"output retries used up in validation", {ScriptedAttempt::text("not json"), ScriptedAttempt::text("nor this")},
       [](ExitHarness& h) { h.agent = std::move(h.agent).with_output_schema(kNumberSchema); },
       AgentError::Kind::output_retry_limit_exceeded, "output_retry_limit_exceeded", SpanStatus::ok(), R"({"sequence":39,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"output_retry_limit_exceeded","message":"output retry limit exceeded after 1 retries","run_id":"run_1"}}}}
{"sequence":40,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"output_retry_limit_exceeded","message":"output retry limit exceeded after 1 retries"}}
)"},
      {"output validation rejects", {ScriptedAttempt::text("fine")},
       [](ExitHarness& h) {
         h.agent = std::move(h.agent).with_capability(std::make_shared<JudgingCapability>(CapabilityError::failed("not fine")));
       },
       AgentError::Kind::capability_error, "capability_error", SpanStatus::ok(), R"({"sequence":22,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"capability_error","message":"agent capability failed","run_id":"run_1"}}}}
{"sequence":23,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"capability_error","message":"agent capability failed"}}
)"},
      {"output validation cancels", {ScriptedAttempt::text("fine")},
       [](ExitHarness& h) {
         h.agent = std::move(h.agent).with_capability(std::make_shared<JudgingCapability>(CapabilityError::cancelled("stop")));
       },
       AgentError::Kind::cancelled, "capability_error", SpanStatus::ok(), R"({"sequence":22,"event":{"kind":"custom","event":{"kind":"run_cancelled","payload":{"reason":"agent run cancelled","run_id":"run_1"}}}}
{"sequence":23,"event":{"kind":"run_cancelled","run_id":"run_1","reason":"agent run cancelled"}}
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExitHarness h(c.attempts);
    c.setup(h);
    auto result = async::block_on(run_with_context_and_stream_events(h.agent, AgentInput::text("go"), h.context, h.records));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind) << result.error().display();
    EXPECT_EQ(h.status_of("quorvantis.loop.step"), SpanStatus::failed(c.status));
    EXPECT_EQ(h.status_of("gen_ai.invoke_agent"), SpanStatus::failed(c.status));
    EXPECT_EQ(h.status_of("gen_ai.inference"), c.model_span);
    ASSERT_GE(h.records.size(), 2u);
    const StreamRecords tail(h.records.end() - 2, h.records.end());
    EXPECT_EQ(render_records(tail), c.last_records);
    EXPECT_FALSE(h.context.runtime.run_active);
    EXPECT_EQ(std::ranges::count(*h.toolset->log_, "exit A"), 1);
  }
}


// Notes the history sizes the context and the state hold at the model_response checkpoint.
class HistoryWatcher final : public AgentCapability {
 public:
  CapabilitySpec spec() const override { return CapabilitySpec("history_watcher"); }
  CapabilityTask<void> on_checkpoint_with_context(AgentRunState& state, AgentContext& context,
                                                  context::AgentCheckpoint& checkpoint) const override {
    if (checkpoint.node == core::AgentExecutionNode::model_response) {
      seen = {context.message_history.size(), state.message_history.size()};
    }
    co_return CapabilityResult<void>{};
  }
  mutable std::pair<std::size_t, std::size_t> seen;
};

TEST(RunExitStatus, TheContextGetsTheResponseOnlyAfterTheModelResponseCheckpoint) {
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "checkpoint watched" : "nothing watches");
    ExitHarness h({ScriptedAttempt::text("hi", usage::Usage{1, 10, 0, 0, 0, 3, 13, 0})});
    usage::UsageLimits limits;
    limits.total_tokens_limit = 5;
    h.agent.usage_limits = limits;
    auto watcher = std::make_shared<HistoryWatcher>();
    if (watched) h.agent = std::move(h.agent).with_capability(watcher);

    auto result = async::block_on(run_with_context_and_stream_events(h.agent, AgentInput::text("go"), h.context, h.records));

    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), AgentError::Kind::usage_limit_exceeded);
    // The failed run leaves the response that crossed the limit in the history.
    EXPECT_EQ(h.context.message_history.size(), 2u);
    if (watched) {
      EXPECT_EQ(watcher->seen, (std::pair<std::size_t, std::size_t>{1, 2}));
    }
  }
}

}  // namespace
}  // namespace quorvantis::runtime
