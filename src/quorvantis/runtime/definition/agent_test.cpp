#include "quorvantis/runtime/definition/agent.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::runtime {
namespace {

using test_support::new_log;
using test_support::RecordingTraceRecorder;
using test_support::ScriptedCapability;
using test_support::ScriptedExecutor;

model::ModelSettings settings(std::optional<std::uint32_t> max_tokens, std::optional<double> temperature) {
  model::ModelSettings out;
  out.max_tokens = max_tokens;
  out.temperature = temperature;
  return out;
}

usage::UsageLimits limits(std::uint64_t requests) {
  usage::UsageLimits out;
  out.request_limit = requests;
  return out;
}

Agent new_agent() { return Agent(std::make_shared<model::TestModel>(model::TestModel::with_text("ok"))); }

TEST(Agent, Defaults) {
  const auto agent = new_agent();
  EXPECT_EQ(agent.agent_id.str(), "main");
  EXPECT_EQ(agent.name, "main");
  EXPECT_TRUE(agent.capabilities.empty());
  EXPECT_TRUE(agent.stream_observers.empty());
  EXPECT_EQ(agent.tools.size(), 0u);
  EXPECT_TRUE(std::dynamic_pointer_cast<context::DirectAgentExecutor>(agent.executor));
  EXPECT_TRUE(std::dynamic_pointer_cast<const NoopTraceRecorder>(agent.trace_recorder));
  EXPECT_EQ(agent.max_steps, 10000u);
  EXPECT_EQ(agent.max_output_retries, 1u);
  EXPECT_FALSE(agent.request_params.output_mode);
  EXPECT_FALSE(agent.request_params.allow_text_output);
  EXPECT_FALSE(agent.request_params.allow_image_output);
  EXPECT_FALSE(agent.model_settings);
  EXPECT_FALSE(agent.usage_limits);
  EXPECT_FALSE(agent.tool_calls_after_final_output);
  EXPECT_FALSE(agent.sequential_tool_calls);
}

TEST(Agent, CopiesShareObjectsAndOwnTheRest) {
  auto tool = tools::test_support::fake_tool("a");
  tools::ToolRegistry registry;
  registry.insert(tool);
  const auto original = new_agent().with_tools(registry).with_capability(
      std::make_shared<ScriptedCapability>("cap", new_log()));
  auto copy = original;
  copy = std::move(copy).with_tools({}).with_model_settings(settings(5, std::nullopt));
  EXPECT_EQ(original.tools.size(), 1u);
  EXPECT_FALSE(original.model_settings);
  EXPECT_EQ(copy.capabilities[0], original.capabilities[0]);
  EXPECT_EQ(copy.model, original.model);
}

TEST(Agent, CapabilityBundleMerges) {
  auto log = new_log();
  auto hook = std::make_shared<ScriptedCapability>("hook", log);
  auto observer = std::make_shared<ScriptedCapability>("observer", log);

  StaticCapabilityBundle bundle("bundle");
  bundle.stream_observers_.push_back(observer);
  bundle.instructions_.push_back("be brief");
  bundle.usage_limits_ = limits(50);
  model::ModelRequestParameters params;
  params.allow_text_output = true;
  bundle = std::move(bundle)
               .with_hook(hook)
               .with_tool(tools::test_support::fake_tool("bundled"))
               .with_model_settings(settings(100, std::nullopt))
               .with_request_params(params);

  // Without settings of its own the agent takes the bundle's; with settings the bundle's set
  // fields win and the agent's others stay. Limits are replaced whole, even stricter ones.
  auto plain = new_agent().with_capability_bundle(bundle);
  EXPECT_EQ(plain.model_settings, settings(100, std::nullopt));
  auto tuned = new_agent().with_model_settings(settings(10, 0.5)).with_capability_bundle(bundle);
  EXPECT_EQ(tuned.model_settings, settings(100, 0.5));
  auto limited = new_agent();
  limited.usage_limits = limits(1);
  limited = std::move(limited).with_capability_bundle(bundle);
  EXPECT_EQ(limited.usage_limits->request_limit, 50u);

  EXPECT_EQ(plain.capabilities, std::vector<CapabilityPtr>{hook});
  EXPECT_EQ(plain.stream_observers, std::vector<CapabilityPtr>{observer});
  EXPECT_EQ(plain.instructions, std::vector<std::string>{"be brief"});
  EXPECT_TRUE(plain.tools.contains("bundled"));
  EXPECT_EQ(plain.request_params.allow_text_output, true);

  // A bundle with nothing but a name changes nothing.
  auto untouched = new_agent().with_model_settings(settings(1, std::nullopt));
  untouched.usage_limits = limits(1);
  untouched = std::move(untouched).with_capability_bundle(StaticCapabilityBundle("empty"));
  EXPECT_EQ(untouched.model_settings, settings(1, std::nullopt));
  EXPECT_EQ(untouched.usage_limits->request_limit, 1u);
  EXPECT_EQ(untouched.tools.size(), 0u);
  EXPECT_TRUE(untouched.capabilities.empty());
}

TEST(Agent, OutputPolicies) {
  const OutputSchema answer("Answer", {{"type", "object"}});
  const OutputSchema older("Older", {{"type", "object"}});
  auto extra = std::make_shared<SchemaOutputFunction>(OutputSchema("extra", base::Json::object()));

  auto tool = new_agent().with_output_schema(older).with_output_policy(OutputPolicy::tool(answer).with_function(extra));
  EXPECT_EQ(tool.output_schema->name, "Answer");
  ASSERT_EQ(tool.output_functions.size(), 2u);
  EXPECT_EQ(tool.output_functions[0]->definition().name, "Answer");
  EXPECT_EQ(tool.output_functions[1], extra);
  EXPECT_EQ(tool.request_params.output_mode, model::OutputMode::tool);
  EXPECT_EQ(tool.max_output_retries, 1u);

  auto automatic = new_agent().with_output_policy(OutputPolicy::auto_(answer));
  EXPECT_EQ(automatic.output_schema->name, "Answer");
  EXPECT_TRUE(automatic.output_functions.empty());

  OutputPolicy no_schema;
  no_schema.retries = 0;
  no_schema.allow_image_output = true;
  auto kept = new_agent().with_output_schema(older).with_output_policy(no_schema);
  EXPECT_EQ(kept.output_schema->name, "Older");
  EXPECT_EQ(kept.max_output_retries, 0u);
  EXPECT_EQ(kept.request_params.allow_image_output, true);
  EXPECT_FALSE(kept.request_params.output_mode);

  // Two policies accumulate their functions.
  auto twice = std::move(tool).with_output_policy(OutputPolicy::tool_or_text(older));
  EXPECT_EQ(twice.output_functions.size(), 3u);
  EXPECT_EQ(twice.request_params.allow_text_output, true);
}

TEST(Agent, NewContextNamesTheAgent) {
  const auto same = new_agent().new_context();
  EXPECT_FALSE(same.metadata.contains("agent_name"));
  EXPECT_EQ(same.agent_registry.at("main").agent_name, "main");

  const auto renamed = new_agent().with_agent_id(core::AgentId("worker")).new_context();
  EXPECT_EQ(renamed.agent_id.str(), "worker");
  EXPECT_EQ(renamed.metadata.at("agent_name"), "main");
  const auto& info = renamed.agent_registry.at("worker");
  EXPECT_EQ(info.agent_id, "worker");
  EXPECT_EQ(info.agent_name, "main");
  EXPECT_FALSE(info.parent_agent_id);
}

TEST(Agent, CapabilityErrorConversion) {
  struct Case {
    CapabilityError error;
    std::string_view kind;
    std::string display;
  };
  const std::vector<Case> cases = {
      {CapabilityError::retry("again"), "capability_error",
       "capability error: unexpected retry outside output validation: again"},
      {CapabilityError::skip_model_request(model::ModelResponse::text("x")), "capability_error",
       "capability error: unexpected skip model request"},
      {CapabilityError::failed("broke"), "capability_error", "capability error: broke"},
      {CapabilityError::cancelled("stop"), "cancelled", "agent run cancelled: stop"},
  };
  for (const auto& c : cases) {
    const auto error = Agent::capability_error(c.error);
    EXPECT_EQ(agent_error_kind(error), c.kind);
    EXPECT_EQ(error.display(), c.display);
  }
}

// ---- Hook callers ----

struct RunFixture {
  context::AgentRunState state;
  context::AgentContext context;
};

TEST(AgentHooks, NoCapabilitiesSucceedAtOnce) {
  const auto agent = new_agent();
  RunFixture run;
  auto input = async::block_on(agent.prepare_run_input(agent.resolve_order(), run.state, run.context, AgentInput::text("hi")));
  ASSERT_TRUE(input);
  EXPECT_EQ(*input, AgentInput::text("hi"));
  EXPECT_TRUE(async::block_on(agent.call_run_start(agent.resolve_order(), run.state, run.context)));
  EXPECT_TRUE(async::block_on(agent.call_run_complete(agent.resolve_order(), run.state, run.context)));
}

TEST(AgentHooks, CallersStopAtTheFirstFailure) {
  auto log = new_log();
  auto second = std::make_shared<ScriptedCapability>("second", log);
  second->fail("run_start", CapabilityError::failed("second broke"))
      .fail("run_input", CapabilityError::cancelled("stop now"))
      .fail("retry", CapabilityError::retry("later"))
      .fail("after_tool_result", CapabilityError::skip_model_request(model::ModelResponse::text("x")));
  const auto agent = new_agent()
                         .with_capability(std::make_shared<ScriptedCapability>("first", log))
                         .with_capability(second)
                         .with_capability(std::make_shared<ScriptedCapability>("third", log));
  RunFixture run;

  auto started = async::block_on(agent.call_run_start(agent.resolve_order(), run.state, run.context));
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().display(), "capability error: second broke");
  EXPECT_EQ(*log, (std::vector<std::string>{"first:run_start", "second:run_start"}));

  log->clear();
  auto input = async::block_on(agent.prepare_run_input(agent.resolve_order(), run.state, run.context, AgentInput::text("x")));
  ASSERT_FALSE(input);
  EXPECT_EQ(agent_error_kind(input.error()), "cancelled");
  EXPECT_EQ(input.error().display(), "agent run cancelled: stop now");

  auto retried = async::block_on(agent.call_retry(agent.resolve_order(), run.state, run.context, RetryKind::tool, 2, "search"));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().display(), "capability error: unexpected retry outside output validation: later");

  model::ToolReturnPart result;
  auto after = async::block_on(agent.call_after_tool_result(agent.resolve_order(), run.state, run.context, model::ToolCallPart{}, result));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().display(), "capability error: unexpected skip model request");
  // The first capability's change to the result stays.
  EXPECT_TRUE(result.metadata.contains("first"));
  EXPECT_FALSE(result.metadata.contains("third"));
}

TEST(AgentHooks, RunInputIsThreadedInOrder) {
  auto log = new_log();
  const auto agent = new_agent()
                         .with_capability(std::make_shared<ScriptedCapability>("b", log))
                         .with_capability(std::make_shared<ScriptedCapability>("a", log));
  RunFixture run;
  auto input = async::block_on(agent.prepare_run_input(agent.resolve_order(), run.state, run.context, AgentInput::text("user")));
  ASSERT_TRUE(input);
  EXPECT_EQ(input->text_projection(), "user\nb\na");
}

TEST(AgentHooks, StreamObserversAreTheirOwnList) {
  auto log = new_log();
  const auto agent = new_agent()
                         .with_capability(std::make_shared<ScriptedCapability>("capability", log))
                         .with_stream_observer(std::make_shared<ScriptedCapability>("observer", log));
  RunFixture run;
  EXPECT_TRUE(async::block_on(agent.call_stream_observers(agent.resolve_order(), run.state, run.context, stream::AgentStreamRecord{})));
  EXPECT_EQ(*log, std::vector<std::string>{"observer:stream_event"});
}

TEST(AgentHooks, RetryTextReachesOnlyTheTwin) {
  // A capability that only implements the plain hook sees kind and attempt.
  struct PlainRetry : AgentCapability {
    std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
    CapabilityTask<void> on_retry(AgentRunState&, RetryKind kind, std::uint64_t attempt) const override {
      seen->push_back(std::to_string(static_cast<int>(kind)) + "/" + std::to_string(attempt));
      co_return CapabilityResult<void>{};
    }
  };
  auto plain = std::make_shared<PlainRetry>();
  auto log = new_log();
  const auto agent =
      new_agent().with_capability(plain).with_capability(std::make_shared<ScriptedCapability>("twin", log));
  RunFixture run;
  ASSERT_TRUE(async::block_on(agent.call_retry(agent.resolve_order(), run.state, run.context, RetryKind::output, 1, "fix the json")));
  EXPECT_EQ(*plain->seen, std::vector<std::string>{"0/1"});
  EXPECT_EQ(*log, std::vector<std::string>{"twin:retry 1 fix the json"});
}

TEST(AgentHooks, DuplicateIdsFailEveryCallerAndValidation) {
  auto log = new_log();
  const auto agent = new_agent()
                         .with_capability(std::make_shared<ScriptedCapability>("dup", log))
                         .with_capability(std::make_shared<ScriptedCapability>("dup", log));
  RunFixture run;
  auto started = async::block_on(agent.call_run_start(agent.resolve_order(), run.state, run.context));
  ASSERT_FALSE(started);
  EXPECT_EQ(agent_error_kind(started.error()), "capability_order_error");
  auto checkpoint = async::block_on(agent.checkpoint(agent.resolve_order(), run.state, run.context, std::nullopt,
                                                     core::AgentExecutionNode::run_start));
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(agent_error_kind(checkpoint.error()), "capability_order_error");
  EXPECT_TRUE(log->empty());

  const auto order = agent.resolve_order();
  auto for_validation = order.for_validation();
  ASSERT_FALSE(for_validation);
  EXPECT_EQ(for_validation.error().kind(), CapabilityError::Kind::failed);
  EXPECT_EQ(for_validation.error().message(), "capability id 'dup' is duplicated");
}

TEST(AgentHooks, DefaultCapabilityDoesNothingAndIsNamedByItsType) {
  struct Quiet : AgentCapability {};
  auto quiet = std::make_shared<Quiet>();
  EXPECT_NE(quiet->spec().id.find("Quiet"), std::string::npos);
  EXPECT_TRUE(quiet->spec().ordering.after.empty());

  context::AgentRunState state;
  context::AgentContext context;
  std::vector<model::ToolDefinition> tools(2);
  tools[0].name = "a";
  tools[1].name = "b";
  auto prepared = async::block_on(quiet->prepare_tools_with_context(state, context, tools));
  ASSERT_TRUE(prepared);
  EXPECT_EQ(*prepared, tools);
  model::ModelRequest request;
  std::optional<model::ModelSettings> settings;
  EXPECT_TRUE(async::block_on(quiet->before_model_request_with_context(state, context, request, settings)));
  EXPECT_TRUE(async::block_on(quiet->validate_output_with_context(state, context, "out")));

  // Two instances keeping the default spec share an id.
  const auto agent = new_agent().with_capability(quiet).with_capability(std::make_shared<Quiet>());
  EXPECT_FALSE(agent.ordered_capabilities());
}

// ---- Checkpoints ----

TEST(AgentCheckpoint, TracesCursorAndHooks) {
  auto recorder = std::make_shared<RecordingTraceRecorder>();
  auto executor = std::make_shared<ScriptedExecutor>();
  auto log = new_log();
  const auto agent = new_agent()
                         .with_trace_recorder(recorder)
                         .with_executor(executor)
                         .with_capability(std::make_shared<ScriptedCapability>("cap", log));
  RunFixture run;
  run.context.trace_snapshot.trace_id = "trace-9";
  run.context.trace_snapshot.span_id = "parent";

  auto first = async::block_on(agent.checkpoint(agent.resolve_order(), run.state, run.context, std::nullopt,
                                                core::AgentExecutionNode::run_start));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->suspends());
  auto second = async::block_on(agent.checkpoint(agent.resolve_order(), run.state, run.context, 41, core::AgentExecutionNode::tool_call));
  ASSERT_TRUE(second);

  const auto received = executor->received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_FALSE(received[0].resume.cursor.stream_cursor);
  EXPECT_EQ(received[1].resume.cursor.stream_cursor, 41u);
  EXPECT_EQ(received[1].node, core::AgentExecutionNode::tool_call);
  EXPECT_EQ(received[0].metadata.at("trace_id"), "trace-9");
  EXPECT_EQ(received[0].metadata.at("span_id"), "s1");
  EXPECT_EQ(received[0].metadata.at("cap"), true);
  EXPECT_EQ(received[0].resume.trace_context.span_id, "s1");
  EXPECT_EQ(received[0].resume.trace_context.parent_span_id, "parent");

  const auto spans = recorder->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].spec.name, "quorvantis.checkpoint");
  EXPECT_EQ(spans[0].spec.attributes.at("quorvantis.checkpoint.node"), "run_start");
  EXPECT_EQ(spans[1].spec.attributes.at("quorvantis.checkpoint.node"), "tool_call");
  EXPECT_EQ(spans[0].parent.span_id, "parent");
  for (const auto& span : spans) {
    EXPECT_EQ(span.close_calls, 1);
    EXPECT_EQ(span.status, SpanStatus::ok());
  }
}

TEST(AgentCheckpoint, RecorderWithoutIdsGivesNullIds) {
  auto executor = std::make_shared<ScriptedExecutor>();
  const auto agent = new_agent()
                         .with_trace_recorder(std::make_shared<RecordingTraceRecorder>(false))
                         .with_executor(executor);
  RunFixture run;
  ASSERT_TRUE(async::block_on(agent.checkpoint(agent.resolve_order(), run.state, run.context, 0, core::AgentExecutionNode::run_start)));
  const auto checkpoint = executor->received().at(0);
  EXPECT_TRUE(checkpoint.metadata.at("trace_id").is_null());
  EXPECT_TRUE(checkpoint.metadata.at("span_id").is_null());
}

TEST(AgentCheckpoint, DirectExecutorStillOpensAndClosesTheSpan) {
  auto recorder = std::make_shared<RecordingTraceRecorder>();
  const auto agent = new_agent().with_trace_recorder(recorder);
  RunFixture run;
  auto answer = async::block_on(agent.checkpoint(agent.resolve_order(), run.state, run.context, std::nullopt,
                                                 core::AgentExecutionNode::run_complete));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->suspends());
  ASSERT_EQ(recorder->spans().size(), 1u);
  EXPECT_EQ(recorder->spans()[0].status, SpanStatus::ok());
}

TEST(AgentCheckpoint, SuspensionAndFailures) {
  struct Case {
    const char* name;
    context::CheckpointResult answer;
    bool hook_fails;
    std::optional<std::string> suspension;
    std::optional<std::string> error;
    SpanStatus status;
  };
  const std::vector<Case> cases = {
      {"executor suspends", context::CheckpointOutcome::suspend("host takes over"), false, "host takes over",
       std::nullopt, SpanStatus::ok()},
      {"executor fails", std::unexpected(context::AgentExecutorError("disk full")), false, std::nullopt,
       "executor failed: disk full", SpanStatus::failed("executor_error")},
      {"hook fails", context::CheckpointOutcome::proceed(), true, std::nullopt, "capability error: no",
       SpanStatus::failed("capability_error")},
  };
  for (const auto& c : cases) {
    auto recorder = std::make_shared<RecordingTraceRecorder>();
    auto executor = std::make_shared<ScriptedExecutor>(c.answer);
    auto capability = std::make_shared<ScriptedCapability>("cap", new_log());
    if (c.hook_fails) capability->fail("checkpoint", CapabilityError::failed("no"));
    const auto agent =
        new_agent().with_trace_recorder(recorder).with_executor(executor).with_capability(capability);
    RunFixture run;
    auto answer = async::block_on(agent.checkpoint(agent.resolve_order(), run.state, run.context, std::nullopt,
                                                   core::AgentExecutionNode::model_response));
    if (c.error) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error().display(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(answer) << c.name;
      EXPECT_EQ(answer->suspension_reason, c.suspension) << c.name;
    }
    EXPECT_EQ(executor->received().size(), c.hook_fails ? 0u : 1u) << c.name;
    // Every path closes the checkpoint span exactly once.
    ASSERT_EQ(recorder->spans().size(), 1u);
    EXPECT_EQ(recorder->spans()[0].close_calls, 1) << c.name;
    EXPECT_EQ(recorder->spans()[0].status, c.status) << c.name;
  }
}

// A capability with hooks of its own, none of them on checkpoints.
class NoCheckpointHooks final : public ScriptedCapability {
 public:
  using ScriptedCapability::ScriptedCapability;
  bool hooks_checkpoints() const override { return false; }
};

// A checkpoint is built when someone can see it: an executor that keeps checkpoints, a capability
// that hooks them, or an ordering fault the checkpoint reports.
TEST(AgentCheckpoint, ObservedOnlyWhenSomeoneSeesIt) {
  struct Case {
    const char* name;
    bool keeping_executor;
    std::vector<CapabilityPtr> capabilities;
    bool observed;
  };
  const auto quiet = [](const char* id) { return std::make_shared<NoCheckpointHooks>(id, new_log()); };
  const std::vector<Case> cases = {
      {"nothing", false, {}, false},
      {"capabilities without checkpoint hooks", false, {quiet("a"), quiet("b")}, false},
      {"one that may hook them", false, {quiet("a"), std::make_shared<ScriptedCapability>("b", new_log())}, true},
      {"an executor that keeps them", true, {quiet("a")}, true},
  };
  for (const auto& c : cases) {
    Agent agent = new_agent();
    for (const auto& capability : c.capabilities) agent = std::move(agent).with_capability(capability);
    if (c.keeping_executor) agent = std::move(agent).with_executor(std::make_shared<ScriptedExecutor>());
    EXPECT_EQ(agent.checkpoint_observed(agent.resolve_order()), c.observed) << c.name;
  }
  // Two capabilities that each want to come after the other cannot be ordered.
  auto first = std::make_shared<NoCheckpointHooks>("a", new_log());
  auto second = std::make_shared<NoCheckpointHooks>("b", new_log());
  first->after("b");
  second->after("a");
  Agent cyclic = new_agent().with_capability(first).with_capability(second);
  const auto order = cyclic.resolve_order();
  ASSERT_FALSE(order.capabilities.has_value());
  EXPECT_TRUE(cyclic.checkpoint_observed(order));
}

}  // namespace
}  // namespace quorvantis::runtime
