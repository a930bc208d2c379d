#include "quorvantis/runtime/run_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/runtime/test_support.hpp"

namespace quorvantis::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::LoggedToolset;
using test_support::render_records;
using test_support::RecordingTraceRecorder;
using test_support::ScriptedCapability;
using test_support::ScriptedExecutor;

std::string event_kind(const stream::AgentStreamRecord& record) {
  return std::visit([](const auto& event) { return std::string(std::decay_t<decltype(event)>::kKind); },
                    record.event);
}

// Fails on every record whose kind is listed (every record when the list is empty) and counts its calls.
class FailingObserver final : public AgentCapability {
 public:
  explicit FailingObserver(std::vector<std::string> kinds, CapabilityError error = CapabilityError::failed("observer down"))
      : kinds_(std::move(kinds)), error_(std::move(error)) {}

  CapabilitySpec spec() const override { return CapabilitySpec("failing_observer"); }
  CapabilityTask<void> on_stream_event_with_context(AgentRunState&, AgentContext&,
                                                    const stream::AgentStreamRecord& record) const override {
    ++calls;
    if (kinds_.empty() || std::ranges::find(kinds_, event_kind(record)) != kinds_.end()) {
      co_return std::unexpected(error_);
    }
    co_return CapabilityResult<void>{};
  }

  mutable std::atomic<int> calls{0};

 private:
  std::vector<std::string> kinds_;
  CapabilityError error_;
};

// Fails every checkpoint.
class BrokenExecutor final : public context::AgentExecutor {
 public:
  bool requires_durable_hitl_preparation() const override { return false; }
  boost::asio::awaitable<context::CheckpointResult> checkpoint(context::AgentCheckpoint) override {
    co_return std::unexpected(context::AgentExecutorError("disk full"));
  }
};

// Holds every checkpoint until the run is abandoned.
class StallingExecutor final : public context::AgentExecutor {
 public:
  bool requires_durable_hitl_preparation() const override { return false; }
  boost::asio::awaitable<context::CheckpointResult> checkpoint(context::AgentCheckpoint) override {
    entered = true;
    co_await async::sleep_for(30s);
    co_return context::CheckpointOutcome::proceed();
  }
  std::atomic<bool> entered{false};
};

// A toolset that only counts its exits, from whichever task closes it.
class CountingToolset final : public tools::Toolset {
 public:
  CountingToolset() { policy_.exit_after_run = true; }
  std::string name() const override { return "counted"; }
  std::vector<tools::ToolPtr> get_tools() const override { return {}; }
  std::vector<tools::ToolInstruction> get_instructions() const override { return {}; }
  tools::ToolsetLifecyclePolicy lifecycle_policy() const override { return policy_; }
  asio::awaitable<tools::LifecycleOutcome> exit_with_context(const context::AgentContext& context) const override {
    ++exits;
    co_return co_await Toolset::exit_with_context(context);
  }
  mutable std::atomic<int> exits{0};
  tools::ToolsetLifecyclePolicy policy_;
};

struct Harness {
  std::shared_ptr<RecordingTraceRecorder> recorder = std::make_shared<RecordingTraceRecorder>();
  ScriptedCapability::Log log = test_support::new_log();
  std::shared_ptr<LoggedToolset> toolset = std::make_shared<LoggedToolset>("A", log);
  Agent agent = Agent(std::make_shared<test_support::ProfiledModel>("p", model::ProtocolFamily::open_ai_chat_completions))
                    .with_trace_recorder(recorder);
  AgentContext context;
  StreamRecords records;

  Harness() {
    agent.toolsets = {toolset};
    context = agent.new_context();
    context.conversation_id = core::ConversationId("conv_1");
    context.metadata.insert_or_assign("quorvantis.durable_run_id", "run_1");
  }

  AgentResult<AgentRunResult> run_streamed() {
    return async::block_on(run_with_context_and_stream_events(agent, AgentInput::text("hello"), context, records));
  }
  std::optional<SpanStatus> status_of(std::string_view span) const {
    auto spans = recorder->spans_named(span);
    if (spans.empty()) return std::nullopt;
    EXPECT_EQ(spans.back().close_calls, 1) << span;
    return spans.back().status;
  }
  std::size_t exits_of_a() const { return static_cast<std::size_t>(std::ranges::count(*log, "exit A")); }
};

constexpr std::string_view kRunStartRecords =
    R"({"sequence":0,"event":{"kind":"run_start","run_id":"run_1","conversation_id":"conv_1"}}
{"sequence":1,"event":{"kind":"custom","event":{"kind":"run_start","payload":{"run_id":"run_1"}}}}
{"sequence":2,"event":{"kind":"custom","event":{"kind":"toolset_initialized","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"initialized","tool_count":0}}}}
{"sequence":3,"event":{"kind":"node_start","node":"run_start","step":0,"status":"running"}}
{"sequence":4,"event":{"kind":"checkpoint","node":"run_start","step":0}}
)";

TEST(RunLoop, SuspensionAtRunStartClosesToolsetsAndReportsNoFailure) {
  Harness h;
  h.agent = std::move(h.agent).with_executor(
      std::make_shared<ScriptedExecutor>(context::CheckpointOutcome::suspend("held for review")));
  auto result = h.run_streamed();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AgentError::Kind::execution_suspended);
  EXPECT_EQ(result.error().node(), core::AgentExecutionNode::run_start);
  EXPECT_EQ(result.error().public_message(), "agent execution suspended");
  EXPECT_EQ(render_records(h.records), std::string(kRunStartRecords) + R"({"sequence":5,"event":{"kind":"suspended","node":"run_start","reason":"held for review"}}
{"sequence":6,"event":{"kind":"node_complete","node":"run_start","step":0,"status":"running"}}
{"sequence":7,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
)");
  EXPECT_EQ(h.exits_of_a(), 1u);
  EXPECT_FALSE(h.context.runtime.run_active);
  EXPECT_EQ(h.status_of("gen_ai.invoke_agent"), SpanStatus::failed("agent_run_dropped"));
  for (const auto& event : h.context.events.events) EXPECT_NE(event.kind, "run_failed");
}

TEST(RunLoop, RunInputHookThatCancelsEndsTheRunCancelled) {
  Harness h;
  auto cancelling = std::make_shared<ScriptedCapability>("gate", h.log);
  cancelling->fail("run_input", CapabilityError::cancelled("input refused"));
  h.agent = std::move(h.agent).with_capability(cancelling);
  auto result = h.run_streamed();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AgentError::Kind::cancelled);
  EXPECT_EQ(result.error().text(), "input refused");
  // The toolsets were never prepared, and still closed once.
  EXPECT_EQ(render_records(h.records),
            R"({"sequence":0,"event":{"kind":"run_start","run_id":"run_1","conversation_id":"conv_1"}}
{"sequence":1,"event":{"kind":"custom","event":{"kind":"run_start","payload":{"run_id":"run_1"}}}}
{"sequence":2,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
{"sequence":3,"event":{"kind":"custom","event":{"kind":"run_cancelled","payload":{"reason":"agent run cancelled","run_id":"run_1"}}}}
{"sequence":4,"event":{"kind":"run_cancelled","run_id":"run_1","reason":"agent run cancelled"}}
)");
  EXPECT_EQ(*h.log, (std::vector<std::string>{"gate:run_input", "exit A"}));
  EXPECT_EQ(h.context.events.events.back().kind, "run_cancelled");
  // Failures before the first step close no span: the run span goes with its drop status.
  EXPECT_EQ(h.status_of("gen_ai.invoke_agent"), SpanStatus::failed("agent_run_dropped"));
  EXPECT_FALSE(h.context.runtime.run_active);
}

TEST(RunLoop, StepLimitFailsAtTheStepTop) {
  Harness h;
  h.agent.max_steps = 0;
  auto result = h.run_streamed();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "step limit exceeded after 0 steps");
  EXPECT_EQ(render_records(h.records), std::string(kRunStartRecords) + R"({"sequence":5,"event":{"kind":"node_complete","node":"run_start","step":0,"status":"running"}}
{"sequence":6,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
{"sequence":7,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"step_limit_exceeded","message":"step limit exceeded after 0 steps","run_id":"run_1"}}}}
{"sequence":8,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"step_limit_exceeded","message":"step limit exceeded after 0 steps"}}
)");
  EXPECT_EQ(h.status_of("quorvantis.loop.step"), SpanStatus::failed("step_limit_exceeded"));
  EXPECT_EQ(h.status_of("gen_ai.invoke_agent"), SpanStatus::failed("step_limit_exceeded"));
  EXPECT_EQ(h.recorder->spans_named("quorvantis.loop.step").front().spec.attributes.at("quorvantis.run.step"), 0);
  EXPECT_EQ(h.exits_of_a(), 1u);
}

// Every way a run of this shape can end: the error, the run state's status, the spans and the last
// record.
TEST(RunLoop, ExitTable) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    AgentError::Kind kind;
    std::string run_span_status;
    std::string last_record;
  };
  const std::vector<Case> cases = {
      {"suspension",
       [](Harness& h) {
         h.agent = std::move(h.agent).with_executor(
             std::make_shared<ScriptedExecutor>(context::CheckpointOutcome::suspend("later")));
       },
       AgentError::Kind::execution_suspended, "agent_run_dropped", "custom"},
      {"fail-or-cancel: failure", [](Harness& h) { h.agent.max_steps = 0; }, AgentError::Kind::step_limit_exceeded,
       "step_limit_exceeded",
       R"({"kind":"run_failed","run_id":"run_1","error_kind":"step_limit_exceeded","message":"step limit exceeded after 0 steps"})"},
      {"fail-or-cancel: toolsets cannot be prepared", [](Harness& h) { h.toolset->fail_prepare_ = true; },
       AgentError::Kind::capability_error, "agent_run_dropped",
       R"({"kind":"run_failed","run_id":"run_1","error_kind":"capability_error","message":"agent capability failed"})"},
      {"direct error return: observer",
       [](Harness& h) {
         h.agent = std::move(h.agent).with_stream_observer(std::make_shared<FailingObserver>(std::vector<std::string>{"node_start"}));
       },
       AgentError::Kind::capability_error, "capability_error",
       R"({"kind":"run_failed","run_id":"run_1","error_kind":"capability_error","message":"agent capability failed"})"},
      {"direct error return: observer cancels",
       [](Harness& h) {
         h.agent = std::move(h.agent).with_stream_observer(std::make_shared<FailingObserver>(
             std::vector<std::string>{"checkpoint"}, CapabilityError::cancelled("viewer left")));
       },
       AgentError::Kind::cancelled, "cancelled",
       R"({"kind":"run_cancelled","run_id":"run_1","reason":"agent run cancelled"})"},
      {"direct error return: checkpoint", [](Harness& h) { h.agent = std::move(h.agent).with_executor(std::make_shared<BrokenExecutor>()); },
       AgentError::Kind::executor_error, "executor_error",
       R"({"kind":"run_failed","run_id":"run_1","error_kind":"executor_error","message":"agent executor failed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.setup(h);
    auto result = h.run_streamed();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(h.context.runtime.run_active, false);
    EXPECT_EQ(h.exits_of_a(), 1u);
    EXPECT_EQ(h.status_of("gen_ai.invoke_agent"), SpanStatus::failed(c.run_span_status));
    ASSERT_FALSE(h.records.empty());
    const auto last = base::to_json_text(h.records.back().event);
    if (c.last_record == "custom") {
      EXPECT_EQ(event_kind(h.records.back()), "custom");
    } else {
      EXPECT_EQ(last, c.last_record);
    }
    // Only the suspension reports neither a failure nor a cancellation.
    const bool suspended = c.kind == AgentError::Kind::execution_suspended;
    EXPECT_EQ(suspended, std::ranges::none_of(h.context.events.events, [](const core::AgentEvent& event) {
                return event.kind == "run_failed" || event.kind == "run_cancelled";
              }));
  }
}

TEST(RunLoop, GuardFinishesARunWhoseTeardownObserverFailed) {
  Harness h;
  auto observer = std::make_shared<FailingObserver>(std::vector<std::string>{});
  h.agent = std::move(h.agent).with_stream_observer(observer);
  auto result = h.run_streamed();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "capability error: observer down");
  // run_start fails its observer; the teardown's first forwarded event fails it again, before the run
  // is finished; the guard then publishes and pushes run_failed without observers.
  EXPECT_EQ(render_records(h.records),
            R"({"sequence":0,"event":{"kind":"run_start","run_id":"run_1","conversation_id":"conv_1"}}
{"sequence":1,"event":{"kind":"custom","event":{"kind":"run_start","payload":{"run_id":"run_1"}}}}
{"sequence":2,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"capability_error","message":"agent capability failed"}}
)");
  EXPECT_EQ(observer->calls, 2);
  EXPECT_EQ(h.exits_of_a(), 1u);
  EXPECT_FALSE(h.context.runtime.run_active);
  EXPECT_EQ(h.context.events.events.back().kind, "run_failed");
}

TEST(RunLoop, PlainRunObservesNothingAndRestoresTheTracePosition) {
  Harness h;
  h.agent.max_steps = 0;
  auto observer = std::make_shared<FailingObserver>(std::vector<std::string>{});
  h.agent = std::move(h.agent).with_stream_observer(observer);
  h.context.trace_snapshot.trace_id = "outer";
  h.context.trace_snapshot.span_id = "caller";
  const auto before = h.context.trace_snapshot;
  h.context.events.publish(core::AgentEvent("earlier_run", {}));

  auto result = async::block_on(run_with_context(h.agent, "hello", h.context));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AgentError::Kind::step_limit_exceeded);
  EXPECT_EQ(observer->calls, 0);
  EXPECT_EQ(h.context.trace_snapshot, before);
  // The durable id names the run everywhere; the run span hangs under the caller's position.
  EXPECT_EQ(h.context.run_id->str(), "run_1");
  const auto run_span = h.recorder->spans_named("gen_ai.invoke_agent").front();
  EXPECT_EQ(run_span.parent, before);
  EXPECT_EQ(run_span.spec.attributes.at("quorvantis.run.id"), "run_1");
  EXPECT_EQ(run_span.spec.attributes.at("gen_ai.agent.name"), h.agent.name);
  EXPECT_EQ(h.recorder->spans_named("quorvantis.loop.step").front().parent.span_id, run_span.context.span_id);
  // Events are still published (never streamed); the earlier run's event stays where it was.
  std::vector<std::string> kinds;
  for (const auto& event : h.context.events.events) kinds.push_back(event.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"earlier_run", "run_start", "toolset_initialized", "toolset_closed", "run_failed"}));
}

TEST(RunLoop, ResumedRunLeavesUserPromptsUnset) {
  Harness h;
  h.agent.max_steps = 0;
  h.context.pending_tool_returns.push_back(model::ToolReturnPart{});
  ASSERT_FALSE(async::block_on(run_with_context(h.agent, "hello", h.context)));
  EXPECT_FALSE(h.context.user_prompts);

  Harness fresh;
  fresh.agent.max_steps = 0;
  ASSERT_FALSE(async::block_on(run_with_context(fresh.agent, "", fresh.context)));
  ASSERT_TRUE(fresh.context.user_prompts);
  EXPECT_EQ(*fresh.context.user_prompts, (std::vector<model::ContentPart>{model::TextContent{""}}));
}

TEST(RunLoop, AbandonedRunClosesItsToolsetsOnce) {
  auto toolset = std::make_shared<CountingToolset>();
  auto executor = std::make_shared<StallingExecutor>();
  Agent agent = Agent(std::make_shared<test_support::ProfiledModel>("p", model::ProtocolFamily::open_ai_chat_completions))
                    .with_executor(executor);
  agent.toolsets = {toolset};
  AgentContext context = agent.new_context();

  auto handle = async::spawn(run_with_context(agent, "hello", context));
  for (int i = 0; i < 400 && !executor->entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(executor->entered);
  handle.abort();
  auto joined = async::block_on(handle.join());
  EXPECT_FALSE(joined);
  for (int i = 0; i < 400 && toolset->exits == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(toolset->exits, 1);
  // Nothing else of a teardown: the context stays marked running.
  EXPECT_TRUE(context.runtime.run_active);
  EXPECT_TRUE(context.runtime.run_toolsets_closed);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(toolset->exits, 1);
}

}  // namespace
}  // namespace quorvantis::runtime
