#include "quorvantis/runtime/run_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/sleep.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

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

// The kind with the node of node events: "node_start:prepare_model_request".
std::string event_kind_at_node(const stream::AgentStreamRecord& record) {
  const auto json = base::to_json(record.event);
  return event_kind(record) + (json.contains("node") ? ":" + json.at("node").get<std::string>() : "");
}

// Fails on every record whose kind (or kind at its node) is listed, on every record when the list
// is empty, and counts its calls.
class FailingObserver final : public AgentCapability {
 public:
  explicit FailingObserver(std::vector<std::string> kinds, CapabilityError error = CapabilityError::failed("observer down"))
      : kinds_(std::move(kinds)), error_(std::move(error)) {}

  CapabilitySpec spec() const override { return CapabilitySpec("failing_observer"); }
  CapabilityTask<void> on_stream_event_with_context(AgentRunState&, AgentContext&,
                                                    const stream::AgentStreamRecord& record) const override {
    ++calls;
    if (kinds_.empty() || std::ranges::find(kinds_, event_kind(record)) != kinds_.end() ||
        std::ranges::find(kinds_, event_kind_at_node(record)) != kinds_.end()) {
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

struct LoopHarness {
  std::shared_ptr<RecordingTraceRecorder> recorder = std::make_shared<RecordingTraceRecorder>();
  ScriptedCapability::Log log = test_support::new_log();
  std::shared_ptr<LoggedToolset> toolset = std::make_shared<LoggedToolset>("A", log);
  Agent agent = Agent(std::make_shared<test_support::ProfiledModel>("p", model::ProtocolFamily::open_ai_chat_completions))
                    .with_trace_recorder(recorder);
  AgentContext context;
  StreamRecords records;

  LoopHarness() {
    agent.toolsets = {toolset};
    // The agent's own context, on a clock that stands still.
    context = AgentContext(agent.agent_id, std::make_shared<base::ManualClock>());
    const auto made = agent.new_context();
    context.agent_registry = made.agent_registry;
    context.metadata = made.metadata;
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
  LoopHarness h;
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
  for (const auto& event : h.context.events.events) EXPECT_NE(event->kind, "run_failed");
}

TEST(RunLoop, RunInputHookThatCancelsEndsTheRunCancelled) {
  LoopHarness h;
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
  EXPECT_EQ(h.context.events.events.back()->kind, "run_cancelled");
  // Failures before the first step close no span: the run span goes with its drop status.
  EXPECT_EQ(h.status_of("gen_ai.invoke_agent"), SpanStatus::failed("agent_run_dropped"));
  EXPECT_FALSE(h.context.runtime.run_active);
}

TEST(RunLoop, StepLimitFailsAtTheStepTop) {
  LoopHarness h;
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

// Each of the five ways a run ends: the result, the spans' status texts and every record.
TEST(RunLoop, ExitTable) {
  struct Case {
    std::string name;
    std::function<void(LoopHarness&)> setup;
    // None: the run succeeds, with this status.
    std::optional<AgentError::Kind> kind;
    core::RunLifecycle status;
    // None: no step span was opened.
    std::optional<SpanStatus> step_span;
    SpanStatus run_span;
    std::string records;
  };
  const auto scripted = [](LoopHarness& h, std::vector<test_support::ScriptedAttempt> attempts) {
    h.agent.model = std::make_shared<test_support::ScriptedStreamModel>(std::move(attempts));
  };
  const auto calls_guarded = [&](LoopHarness& h) {
    auto guarded = tools::test_support::fake_tool("guarded");
    guarded->sequential_ = true;
    guarded->handler_ = [](tools::ToolContext, base::Json) -> asio::awaitable<tools::ToolOutcome> {
      co_return std::unexpected(tools::ToolError::approval_required(base::Json{{"why", "deletes files"}}, "guarded"));
    };
    h.agent.tools.insert(guarded);
    model::ModelResponse response;
    response.parts.emplace_back(tools::test_support::call_of("qv-tool-c1", "guarded"));
    scripted(h, {test_support::ScriptedAttempt::respond(std::move(response))});
  };
  const std::vector<Case> cases = {
      {"completion", [&](LoopHarness& h) { scripted(h, {test_support::ScriptedAttempt::text("done")}); }, std::nullopt,
       core::RunLifecycle::completed, SpanStatus::ok(), SpanStatus::ok(), std::string(kRunStartRecords) + R"({"sequence":5,"event":{"kind":"node_complete","node":"run_start","step":0,"status":"running"}}
{"sequence":6,"event":{"kind":"node_start","node":"prepare_model_request","step":0,"status":"running"}}
{"sequence":7,"event":{"kind":"checkpoint","node":"prepare_model_request","step":0}}
{"sequence":8,"event":{"kind":"node_complete","node":"prepare_model_request","step":0,"status":"running"}}
{"sequence":9,"event":{"kind":"model_request","step":0}}
{"sequence":10,"event":{"kind":"node_start","node":"before_model_request","step":0,"status":"running"}}
{"sequence":11,"event":{"kind":"checkpoint","node":"before_model_request","step":0}}
{"sequence":12,"event":{"kind":"node_complete","node":"before_model_request","step":0,"status":"running"}}
{"sequence":13,"event":{"kind":"model_stream","step":0,"event":{"kind":"final_result","parts":[{"kind":"text","text":"done"}],"usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0}}}}
{"sequence":14,"event":{"kind":"model_response","step":1,"response":{"parts":[{"kind":"text","text":"done"}],"usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"timestamp":"1970-01-01T00:00:00Z","run_id":"run_1","conversation_id":"conv_1"}}}
{"sequence":15,"event":{"kind":"node_start","node":"model_response","step":1,"status":"running"}}
{"sequence":16,"event":{"kind":"checkpoint","node":"model_response","step":1}}
{"sequence":17,"event":{"kind":"node_complete","node":"model_response","step":1,"status":"running"}}
{"sequence":18,"event":{"kind":"node_start","node":"validate_output","step":1,"status":"running"}}
{"sequence":19,"event":{"kind":"checkpoint","node":"validate_output","step":1}}
{"sequence":20,"event":{"kind":"node_complete","node":"validate_output","step":1,"status":"running"}}
{"sequence":21,"event":{"kind":"node_start","node":"run_complete","step":1,"status":"completed"}}
{"sequence":22,"event":{"kind":"checkpoint","node":"run_complete","step":1}}
{"sequence":23,"event":{"kind":"node_complete","node":"run_complete","step":1,"status":"completed"}}
{"sequence":24,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
{"sequence":25,"event":{"kind":"custom","event":{"kind":"run_complete","payload":{"run_id":"run_1"}}}}
{"sequence":26,"event":{"kind":"run_complete","run_id":"run_1","output":"done"}}
)"},
      {"waiting", calls_guarded, std::nullopt, core::RunLifecycle::waiting, SpanStatus::ok(), SpanStatus::ok(),
       std::string(kRunStartRecords) + R"({"sequence":5,"event":{"kind":"node_complete","node":"run_start","step":0,"status":"running"}}
{"sequence":6,"event":{"kind":"node_start","node":"prepare_model_request","step":0,"status":"running"}}
{"sequence":7,"event":{"kind":"checkpoint","node":"prepare_model_request","step":0}}
{"sequence":8,"event":{"kind":"node_complete","node":"prepare_model_request","step":0,"status":"running"}}
{"sequence":9,"event":{"kind":"model_request","step":0}}
{"sequence":10,"event":{"kind":"node_start","node":"before_model_request","step":0,"status":"running"}}
{"sequence":11,"event":{"kind":"checkpoint","node":"before_model_request","step":0}}
{"sequence":12,"event":{"kind":"node_complete","node":"before_model_request","step":0,"status":"running"}}
{"sequence":13,"event":{"kind":"model_stream","step":0,"event":{"kind":"final_result","parts":[{"kind":"tool_call","id":"qv-tool-c1","name":"guarded","arguments":{}}],"usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0}}}}
{"sequence":14,"event":{"kind":"model_response","step":1,"response":{"parts":[{"kind":"tool_call","id":"qv-tool-c1","name":"guarded","arguments":{}}],"usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"timestamp":"1970-01-01T00:00:00Z","run_id":"run_1","conversation_id":"conv_1"}}}
{"sequence":15,"event":{"kind":"node_start","node":"model_response","step":1,"status":"running"}}
{"sequence":16,"event":{"kind":"checkpoint","node":"model_response","step":1}}
{"sequence":17,"event":{"kind":"node_complete","node":"model_response","step":1,"status":"running"}}
{"sequence":18,"event":{"kind":"node_start","node":"tool_call","step":1,"status":"running"}}
{"sequence":19,"event":{"kind":"checkpoint","node":"tool_call","step":1}}
{"sequence":20,"event":{"kind":"node_complete","node":"tool_call","step":1,"status":"running"}}
{"sequence":21,"event":{"kind":"tool_call","step":1,"call":{"id":"qv-tool-c1","name":"guarded","arguments":{}}}}
{"sequence":22,"event":{"kind":"tool_return","step":1,"tool_return":{"tool_call_id":"qv-tool-c1","name":"guarded","content":{"error":"tool guarded requires approval","how_to_fix":"Wait for the approval decision. If approval is denied, change the plan or arguments before trying again.","kind":"approval_required","message":"tool call requires approval before execution","model_retryable":false,"retry_requires_corrected_input":false,"retryable":false,"runtime_retryable":false,"success":false,"tool":"guarded","unexpected":false},"is_error":true,"metadata":{"approval":{"why":"deletes files"},"control_flow":"approval_required","duration_ms":_,"duration_seconds":_,"error_kind":"approval_required","how_to_fix":"Wait for the approval decision. If approval is denied, change the plan or arguments before trying again.","message":"tool call requires approval before execution","model_retryable":false,"quorvantis.approval_tool_arguments":{},"retry_requires_corrected_input":false,"retryable":false,"runtime_retryable":false,"tool":"guarded","unexpected":false}}}}
{"sequence":23,"event":{"kind":"node_start","node":"tool_return","step":1,"status":"running"}}
{"sequence":24,"event":{"kind":"checkpoint","node":"tool_return","step":1}}
{"sequence":25,"event":{"kind":"node_complete","node":"tool_return","step":1,"status":"running"}}
{"sequence":26,"event":{"kind":"custom","event":{"kind":"run_waiting","payload":{"deferred_tools":0,"pending_approvals":1,"run_id":"run_1"}}}}
{"sequence":27,"event":{"kind":"suspended","node":"tool_return","reason":"hitl_control_flow"}}
{"sequence":28,"event":{"kind":"node_start","node":"tool_return","step":1,"status":"waiting"}}
{"sequence":29,"event":{"kind":"checkpoint","node":"tool_return","step":1}}
{"sequence":30,"event":{"kind":"node_complete","node":"tool_return","step":1,"status":"waiting"}}
{"sequence":31,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
)"},
      {"suspension",
       [](LoopHarness& h) {
         h.agent = std::move(h.agent).with_executor(
             std::make_shared<ScriptedExecutor>(context::CheckpointOutcome::suspend("later")));
       },
       AgentError::Kind::execution_suspended, core::RunLifecycle::running, std::nullopt,
       SpanStatus::failed("agent_run_dropped"), std::string(kRunStartRecords) + R"({"sequence":5,"event":{"kind":"suspended","node":"run_start","reason":"later"}}
{"sequence":6,"event":{"kind":"node_complete","node":"run_start","step":0,"status":"running"}}
{"sequence":7,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
)"},
      {"fail-or-cancel: step limit", [](LoopHarness& h) { h.agent.max_steps = 0; }, AgentError::Kind::step_limit_exceeded,
       core::RunLifecycle::failed, SpanStatus::failed("step_limit_exceeded"), SpanStatus::failed("step_limit_exceeded"),
       std::string(kRunStartRecords) + R"({"sequence":5,"event":{"kind":"node_complete","node":"run_start","step":0,"status":"running"}}
{"sequence":6,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
{"sequence":7,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"step_limit_exceeded","message":"step limit exceeded after 0 steps","run_id":"run_1"}}}}
{"sequence":8,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"step_limit_exceeded","message":"step limit exceeded after 0 steps"}}
)"},
      {"fail-or-cancel: toolsets cannot be prepared", [](LoopHarness& h) { h.toolset->fail_prepare_ = true; },
       AgentError::Kind::capability_error, core::RunLifecycle::failed, std::nullopt,
       SpanStatus::failed("agent_run_dropped"), R"({"sequence":0,"event":{"kind":"run_start","run_id":"run_1","conversation_id":"conv_1"}}
{"sequence":1,"event":{"kind":"custom","event":{"kind":"run_start","payload":{"run_id":"run_1"}}}}
{"sequence":2,"event":{"kind":"custom","event":{"kind":"toolset_failed","payload":{"id":null,"instruction_count":0,"message":"broken","metadata":{},"name":"A","state":"failed","tool_count":0}}}}
{"sequence":3,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
{"sequence":4,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"capability_error","message":"agent capability failed","run_id":"run_1"}}}}
{"sequence":5,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"capability_error","message":"agent capability failed"}}
)"},
      {"direct error return: observer",
       [](LoopHarness& h) {
         h.agent = std::move(h.agent).with_stream_observer(std::make_shared<FailingObserver>(std::vector<std::string>{"node_start"}));
       },
       AgentError::Kind::capability_error, core::RunLifecycle::failed, std::nullopt,
       SpanStatus::failed("capability_error"), R"({"sequence":0,"event":{"kind":"run_start","run_id":"run_1","conversation_id":"conv_1"}}
{"sequence":1,"event":{"kind":"custom","event":{"kind":"run_start","payload":{"run_id":"run_1"}}}}
{"sequence":2,"event":{"kind":"custom","event":{"kind":"toolset_initialized","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"initialized","tool_count":0}}}}
{"sequence":3,"event":{"kind":"node_start","node":"run_start","step":0,"status":"running"}}
{"sequence":4,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
{"sequence":5,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"capability_error","message":"agent capability failed","run_id":"run_1"}}}}
{"sequence":6,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"capability_error","message":"agent capability failed"}}
)"},
      {"direct error return: observer cancels",
       [](LoopHarness& h) {
         h.agent = std::move(h.agent).with_stream_observer(std::make_shared<FailingObserver>(
             std::vector<std::string>{"checkpoint"}, CapabilityError::cancelled("viewer left")));
       },
       AgentError::Kind::cancelled, core::RunLifecycle::cancelled, std::nullopt, SpanStatus::failed("cancelled"),
       std::string(kRunStartRecords) + R"({"sequence":5,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
{"sequence":6,"event":{"kind":"custom","event":{"kind":"run_cancelled","payload":{"reason":"agent run cancelled","run_id":"run_1"}}}}
{"sequence":7,"event":{"kind":"run_cancelled","run_id":"run_1","reason":"agent run cancelled"}}
)"},
      {"direct error return: checkpoint", [](LoopHarness& h) { h.agent = std::move(h.agent).with_executor(std::make_shared<BrokenExecutor>()); },
       AgentError::Kind::executor_error, core::RunLifecycle::failed, std::nullopt, SpanStatus::failed("executor_error"),
       R"({"sequence":0,"event":{"kind":"run_start","run_id":"run_1","conversation_id":"conv_1"}}
{"sequence":1,"event":{"kind":"custom","event":{"kind":"run_start","payload":{"run_id":"run_1"}}}}
{"sequence":2,"event":{"kind":"custom","event":{"kind":"toolset_initialized","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"initialized","tool_count":0}}}}
{"sequence":3,"event":{"kind":"node_start","node":"run_start","step":0,"status":"running"}}
{"sequence":4,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
{"sequence":5,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"executor_error","message":"agent executor failed","run_id":"run_1"}}}}
{"sequence":6,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"executor_error","message":"agent executor failed"}}
)"},
      {"direct error return: observer on a step's node_start",
       [](LoopHarness& h) {
         h.agent = std::move(h.agent).with_stream_observer(std::make_shared<FailingObserver>(std::vector<std::string>{"node_start:prepare_model_request"}));
       },
       AgentError::Kind::capability_error, core::RunLifecycle::failed, SpanStatus::failed("loop_step_dropped"),
       SpanStatus::failed("capability_error"), std::string(kRunStartRecords) + R"({"sequence":5,"event":{"kind":"node_complete","node":"run_start","step":0,"status":"running"}}
{"sequence":6,"event":{"kind":"node_start","node":"prepare_model_request","step":0,"status":"running"}}
{"sequence":7,"event":{"kind":"custom","event":{"kind":"toolset_closed","payload":{"id":null,"instruction_count":0,"message":null,"metadata":{},"name":"A","state":"closed","tool_count":0}}}}
{"sequence":8,"event":{"kind":"custom","event":{"kind":"run_failed","payload":{"error_kind":"capability_error","message":"agent capability failed","run_id":"run_1"}}}}
{"sequence":9,"event":{"kind":"run_failed","run_id":"run_1","error_kind":"capability_error","message":"agent capability failed"}}
)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopHarness h;
    c.setup(h);
    auto result = h.run_streamed();
    if (c.kind) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), *c.kind);
    } else {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(result->state.status, c.status);
    }
    // A tool's measured duration is the one thing that differs between runs.
    static const std::regex duration(R"re("(duration_ms|duration_seconds)":[0-9.e-]+)re");
    EXPECT_EQ(std::regex_replace(render_records(h.records), duration, R"("$1":_)"), c.records);
    EXPECT_EQ(h.context.runtime.run_active, false);
    EXPECT_EQ(h.exits_of_a(), 1u);
    EXPECT_EQ(h.status_of("quorvantis.loop.step"), c.step_span);
    EXPECT_EQ(h.status_of("gen_ai.invoke_agent"), c.run_span);
    // Only the suspension and the two successful ends report neither a failure nor a cancellation.
    const bool reported = std::ranges::any_of(h.context.events.events, [](const auto& event) {
      return event->kind == "run_failed" || event->kind == "run_cancelled";
    });
    EXPECT_EQ(reported, c.status == core::RunLifecycle::failed || c.status == core::RunLifecycle::cancelled);
  }
}

TEST(RunLoop, GuardFinishesARunWhoseTeardownObserverFailed) {
  LoopHarness h;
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
  EXPECT_EQ(h.context.events.events.back()->kind, "run_failed");
}

TEST(RunLoop, PlainRunObservesNothingAndRestoresTheTracePosition) {
  LoopHarness h;
  h.agent.max_steps = 0;
  auto observer = std::make_shared<FailingObserver>(std::vector<std::string>{});
  h.agent = std::move(h.agent).with_stream_observer(observer);
  h.context.trace_snapshot.trace_id = "outer";
  h.context.trace_snapshot.span_id = "caller";
  const auto before = h.context.trace_snapshot;
  h.context.events.publish(core::AgentEvent("earlier_run", {}));

  auto result = async::block_on(run_to_end(h.agent, AgentInput::text("hello"), h.context, nullptr));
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
  for (const auto& event : h.context.events.events) kinds.push_back(event->kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"earlier_run", "run_start", "toolset_initialized", "toolset_closed", "run_failed"}));
}

TEST(RunLoop, ResumedRunLeavesUserPromptsUnset) {
  LoopHarness h;
  h.agent.max_steps = 0;
  h.context.pending_tool_returns.push_back(model::ToolReturnPart{});
  ASSERT_FALSE(async::block_on(run_to_end(h.agent, AgentInput::text("hello"), h.context, nullptr)));
  EXPECT_FALSE(h.context.user_prompts);

  LoopHarness fresh;
  fresh.agent.max_steps = 0;
  ASSERT_FALSE(async::block_on(run_to_end(fresh.agent, AgentInput::text(""), fresh.context, nullptr)));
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

  auto handle = async::spawn(run_to_end(agent, AgentInput::text("hello"), context, nullptr));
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
