#include "quorvantis/runtime/run_loop.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"

namespace quorvantis::runtime {
namespace {

using base::Json;
using test_support::kNumberSchema;
using test_support::RecordingTraceRecorder;
using test_support::record_shape;
using test_support::render_records;
using test_support::ScriptedAttempt;
using test_support::ScriptedStreamModel;

struct TurnHarness {
  std::shared_ptr<RecordingTraceRecorder> recorder = std::make_shared<RecordingTraceRecorder>();
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<ScriptedStreamModel> model;
  Agent agent;
  AgentContext context;
  StreamRecords records;

  explicit TurnHarness(std::vector<ScriptedAttempt> attempts)
      : model(std::make_shared<ScriptedStreamModel>(std::move(attempts))),
        agent(Agent(model).with_trace_recorder(recorder)),
        context(agent.agent_id, clock) {
    context.conversation_id = core::ConversationId("conv_1");
    context.metadata.insert_or_assign("quorvantis.durable_run_id", "run_1");
  }

  AgentResult<AgentRunResult> run() {
    return async::block_on(run_with_context_and_stream_events(agent, AgentInput::text("hello"), context, records));
  }
  std::optional<SpanStatus> status_of(std::string_view span, std::size_t index = 0) const {
    auto spans = recorder->spans_named(span);
    if (spans.size() <= index) return std::nullopt;
    EXPECT_EQ(spans[index].close_calls, 1) << span;
    return spans[index].status;
  }
};

TEST(RunTurn, TextRunGolden) {
  TurnHarness h({ScriptedAttempt::text("hi there", usage::Usage{1, 10, 0, 0, 0, 3, 13, 0})});
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->output, "hi there");
  EXPECT_FALSE(result->structured_output);
  EXPECT_EQ(result->state.status, core::RunLifecycle::completed);
  EXPECT_EQ(result->history_start, 0u);
  EXPECT_EQ(result->message_history.size(), 2u);
  EXPECT_EQ(render_records(h.records), R"({"sequence":0,"event":{"kind":"run_start","run_id":"run_1","conversation_id":"conv_1"}}
{"sequence":1,"event":{"kind":"custom","event":{"kind":"run_start","payload":{"run_id":"run_1"}}}}
{"sequence":2,"event":{"kind":"node_start","node":"run_start","step":0,"status":"running"}}
{"sequence":3,"event":{"kind":"checkpoint","node":"run_start","step":0}}
{"sequence":4,"event":{"kind":"node_complete","node":"run_start","step":0,"status":"running"}}
{"sequence":5,"event":{"kind":"node_start","node":"prepare_model_request","step":0,"status":"running"}}
{"sequence":6,"event":{"kind":"checkpoint","node":"prepare_model_request","step":0}}
{"sequence":7,"event":{"kind":"node_complete","node":"prepare_model_request","step":0,"status":"running"}}
{"sequence":8,"event":{"kind":"model_request","step":0}}
{"sequence":9,"event":{"kind":"node_start","node":"before_model_request","step":0,"status":"running"}}
{"sequence":10,"event":{"kind":"checkpoint","node":"before_model_request","step":0}}
{"sequence":11,"event":{"kind":"node_complete","node":"before_model_request","step":0,"status":"running"}}
{"sequence":12,"event":{"kind":"model_stream","step":0,"event":{"kind":"final_result","parts":[{"kind":"text","text":"hi there"}],"usage":{"requests":1,"input_tokens":10,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":3,"total_tokens":13,"tool_calls":0}}}}
{"sequence":13,"event":{"kind":"model_response","step":1,"response":{"parts":[{"kind":"text","text":"hi there"}],"usage":{"requests":1,"input_tokens":10,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":3,"total_tokens":13,"tool_calls":0},"timestamp":"1970-01-01T00:00:00Z","run_id":"run_1","conversation_id":"conv_1"}}}
{"sequence":14,"event":{"kind":"custom","event":{"kind":"usage_snapshot","payload":{"agent_usages":{"main":{"agent_name":"main","model_id":"test:scripted","source":"model_request","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":10,"output_tokens":3,"requests":1,"tool_calls":0,"total_tokens":13},"usage_id":"run_1:main"}},"entries":[{"agent_id":"main","agent_name":"main","model_id":"test:scripted","source":"model_request","usage":{"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":10,"output_tokens":3,"requests":1,"tool_calls":0,"total_tokens":13},"usage_id":"run_1:main"}],"latest_usage":{"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":10,"output_tokens":3,"requests":1,"tool_calls":0,"total_tokens":13},"model_usages":{"test:scripted":{"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":10,"output_tokens":3,"requests":1,"tool_calls":0,"total_tokens":13}},"run_id":"run_1","total_usage":{"cache_read_tokens":0,"cache_write_tokens":0,"input_tokens":10,"output_tokens":3,"requests":1,"tool_calls":0,"total_tokens":13}}}}}
{"sequence":15,"event":{"kind":"node_start","node":"model_response","step":1,"status":"running"}}
{"sequence":16,"event":{"kind":"checkpoint","node":"model_response","step":1}}
{"sequence":17,"event":{"kind":"node_complete","node":"model_response","step":1,"status":"running"}}
{"sequence":18,"event":{"kind":"node_start","node":"validate_output","step":1,"status":"running"}}
{"sequence":19,"event":{"kind":"checkpoint","node":"validate_output","step":1}}
{"sequence":20,"event":{"kind":"node_complete","node":"validate_output","step":1,"status":"running"}}
{"sequence":21,"event":{"kind":"node_start","node":"run_complete","step":1,"status":"completed"}}
{"sequence":22,"event":{"kind":"checkpoint","node":"run_complete","step":1}}
{"sequence":23,"event":{"kind":"node_complete","node":"run_complete","step":1,"status":"completed"}}
{"sequence":24,"event":{"kind":"custom","event":{"kind":"run_complete","payload":{"run_id":"run_1"}}}}
{"sequence":25,"event":{"kind":"run_complete","run_id":"run_1","output":"hi there"}}
)");
  EXPECT_EQ(h.model->closes(), 1);
  EXPECT_EQ(h.status_of("gen_ai.invoke_agent"), SpanStatus::ok());
  EXPECT_EQ(h.status_of("quorvantis.loop.step"), SpanStatus::ok());
  EXPECT_EQ(h.status_of("gen_ai.inference"), SpanStatus::ok());
  EXPECT_FALSE(h.context.runtime.run_active);
  EXPECT_EQ(h.context.message_history.size(), 2u);
}

// Rewrites the text of every response it is handed into the text it was made with; with none,
// it leaves the response as it is.
class RewritingCapability final : public AgentCapability {
 public:
  RewritingCapability(std::string id, std::optional<std::string> text) : id_(std::move(id)), text_(std::move(text)) {}
  CapabilitySpec spec() const override { return CapabilitySpec(id_); }
  CapabilityTask<void> after_model_response_with_context(AgentRunState&, AgentContext&,
                                                         model::ModelResponse& response) const override {
    if (text_) response.parts = {model::TextPart{*text_}};
    co_return CapabilityResult<void>{};
  }

 private:
  std::string id_;
  std::optional<std::string> text_;
};

TEST(RunTurn, AfterResponseHooksDecideTheOutputAndTheHistory) {
  struct Case {
    std::string name;
    std::vector<std::optional<std::string>> hooks;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"no hook", {}, "from the model"},
      {"a hook that changes nothing", {std::nullopt}, "from the model"},
      {"a rewriting hook", {"rewritten"}, "rewritten"},
      {"the last of two rewrites", {"first", "second"}, "second"},
  };
  for (const auto& c : cases) {
    TurnHarness h({ScriptedAttempt::text("from the model")});
    for (std::size_t i = 0; i < c.hooks.size(); ++i) {
      h.agent = std::move(h.agent).with_capability(
          std::make_shared<RewritingCapability>("rewriting_" + std::to_string(i), c.hooks[i]));
    }
    auto result = h.run();
    ASSERT_TRUE(result) << c.name << ": " << result.error().display();
    EXPECT_EQ(result->output, c.output) << c.name;
    // The history and the run state keep the response as the hooks left it.
    const auto& last = std::get<model::ModelResponse>(result->message_history.back());
    EXPECT_EQ(last.text_output(), c.output) << c.name;
    ASSERT_TRUE(result->state.latest_response) << c.name;
    EXPECT_EQ(*result->state.latest_response, last) << c.name;
    EXPECT_EQ(std::get<model::ModelResponse>(h.context.message_history.back()), last) << c.name;
    // The response record shows what the model answered.
    const auto landed = std::find_if(h.records.begin(), h.records.end(), [](const auto& record) {
      return std::holds_alternative<stream::ModelResponseEvent>(record.event);
    });
    ASSERT_NE(landed, h.records.end()) << c.name;
    EXPECT_EQ(std::get<stream::ModelResponseEvent>(landed->event).response->text_output(), "from the model") << c.name;
  }
}

TEST(RunTurn, StructuredRunRetriesInvalidJsonOnce) {
  TurnHarness h({ScriptedAttempt::text("not json"), ScriptedAttempt::text(R"({"n": 2})")});
  h.agent = std::move(h.agent).with_output_schema(kNumberSchema);
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->structured_output, (Json{{"n", 2}}));
  EXPECT_EQ(render_records(h.records), R"({"sequence":0,"event":{"kind":"run_start","run_id":"run_1","conversation_id":"conv_1"}}
{"sequence":1,"event":{"kind":"custom","event":{"kind":"run_start","payload":{"run_id":"run_1"}}}}
{"sequence":2,"event":{"kind":"node_start","node":"run_start","step":0,"status":"running"}}
{"sequence":3,"event":{"kind":"checkpoint","node":"run_start","step":0}}
{"sequence":4,"event":{"kind":"node_complete","node":"run_start","step":0,"status":"running"}}
{"sequence":5,"event":{"kind":"node_start","node":"prepare_model_request","step":0,"status":"running"}}
{"sequence":6,"event":{"kind":"checkpoint","node":"prepare_model_request","step":0}}
{"sequence":7,"event":{"kind":"node_complete","node":"prepare_model_request","step":0,"status":"running"}}
{"sequence":8,"event":{"kind":"model_request","step":0}}
{"sequence":9,"event":{"kind":"node_start","node":"before_model_request","step":0,"status":"running"}}
{"sequence":10,"event":{"kind":"checkpoint","node":"before_model_request","step":0}}
{"sequence":11,"event":{"kind":"node_complete","node":"before_model_request","step":0,"status":"running"}}
{"sequence":12,"event":{"kind":"model_stream","step":0,"event":{"kind":"final_result","parts":[{"kind":"text","text":"not json"}],"usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0}}}}
{"sequence":13,"event":{"kind":"model_response","step":1,"response":{"parts":[{"kind":"text","text":"not json"}],"usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"timestamp":"1970-01-01T00:00:00Z","run_id":"run_1","conversation_id":"conv_1"}}}
{"sequence":14,"event":{"kind":"node_start","node":"model_response","step":1,"status":"running"}}
{"sequence":15,"event":{"kind":"checkpoint","node":"model_response","step":1}}
{"sequence":16,"event":{"kind":"node_complete","node":"model_response","step":1,"status":"running"}}
{"sequence":17,"event":{"kind":"node_start","node":"validate_output","step":1,"status":"running"}}
{"sequence":18,"event":{"kind":"checkpoint","node":"validate_output","step":1}}
{"sequence":19,"event":{"kind":"node_complete","node":"validate_output","step":1,"status":"running"}}
{"sequence":20,"event":{"kind":"output_retry","retries":1,"prompt":"parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: 'no'"}}
{"sequence":21,"event":{"kind":"node_start","node":"prepare_model_request","step":1,"status":"running"}}
{"sequence":22,"event":{"kind":"checkpoint","node":"prepare_model_request","step":1}}
{"sequence":23,"event":{"kind":"node_complete","node":"prepare_model_request","step":1,"status":"running"}}
{"sequence":24,"event":{"kind":"model_request","step":1}}
{"sequence":25,"event":{"kind":"node_start","node":"before_model_request","step":1,"status":"running"}}
{"sequence":26,"event":{"kind":"checkpoint","node":"before_model_request","step":1}}
{"sequence":27,"event":{"kind":"node_complete","node":"before_model_request","step":1,"status":"running"}}
{"sequence":28,"event":{"kind":"model_stream","step":1,"event":{"kind":"final_result","parts":[{"kind":"text","text":"{\"n\": 2}"}],"usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0}}}}
{"sequence":29,"event":{"kind":"model_response","step":2,"response":{"parts":[{"kind":"text","text":"{\"n\": 2}"}],"usage":{"requests":0,"input_tokens":0,"cache_write_tokens":0,"cache_read_tokens":0,"output_tokens":0,"total_tokens":0,"tool_calls":0},"timestamp":"1970-01-01T00:00:00Z","run_id":"run_1","conversation_id":"conv_1"}}}
{"sequence":30,"event":{"kind":"node_start","node":"model_response","step":2,"status":"running"}}
{"sequence":31,"event":{"kind":"checkpoint","node":"model_response","step":2}}
{"sequence":32,"event":{"kind":"node_complete","node":"model_response","step":2,"status":"running"}}
{"sequence":33,"event":{"kind":"node_start","node":"validate_output","step":2,"status":"running"}}
{"sequence":34,"event":{"kind":"checkpoint","node":"validate_output","step":2}}
{"sequence":35,"event":{"kind":"node_complete","node":"validate_output","step":2,"status":"running"}}
{"sequence":36,"event":{"kind":"node_start","node":"run_complete","step":2,"status":"completed"}}
{"sequence":37,"event":{"kind":"checkpoint","node":"run_complete","step":2}}
{"sequence":38,"event":{"kind":"node_complete","node":"run_complete","step":2,"status":"completed"}}
{"sequence":39,"event":{"kind":"custom","event":{"kind":"run_complete","payload":{"run_id":"run_1"}}}}
{"sequence":40,"event":{"kind":"run_complete","run_id":"run_1","output":"{\"n\": 2}"}}
)");
  // The retry prompt went to the model as the second request's last part, under the same step.
  const auto requests = h.model->requests();
  ASSERT_EQ(requests.size(), 2u);
  const auto& retry = std::get<model::ModelRequest>(requests[1].back());
  ASSERT_TRUE(std::holds_alternative<model::RetryPromptPart>(retry.parts.back()));
  EXPECT_EQ(h.recorder->spans_named("quorvantis.loop.step")[1].spec.attributes.at("quorvantis.run.step"), 1);
}

TEST(RunTurn, OutputToolFinishesTheRun) {
  model::ModelResponse calls_output;
  auto definition = OutputFunctionDefinition::from_output_schema(kNumberSchema);
  calls_output.parts.emplace_back(model::ToolCallPart{"call_1", definition.name, model::ToolArguments::parsed({{"n", 7}})});
  TurnHarness h({ScriptedAttempt::respond(calls_output)});
  h.agent = std::move(h.agent).with_output_policy(OutputPolicy::tool(kNumberSchema));
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->structured_output, (Json{{"n", 7}}));
  EXPECT_EQ(record_shape(h.records),
            "run_start custom:run_start node_start:run_start checkpoint:run_start node_complete:run_start node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request model_stream model_response node_start:model_response checkpoint:model_response node_complete:model_response node_start:run_complete checkpoint:run_complete node_complete:run_complete custom:run_complete run_complete");
}

TEST(RunTurn, OutputRetriesAndValidationShareOneBudget) {
  model::ModelResponse bad_call;
  auto definition = OutputFunctionDefinition::from_output_schema(kNumberSchema);
  bad_call.parts.emplace_back(model::ToolCallPart{"call_1", definition.name, model::ToolArguments::parsed({{"n", "x"}})});
  TurnHarness h({ScriptedAttempt::respond(bad_call), ScriptedAttempt::text("still not json")});
  h.agent = std::move(h.agent).with_output_policy(OutputPolicy::tool_or_text(kNumberSchema));
  auto result = h.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AgentError::Kind::output_retry_limit_exceeded);
  EXPECT_EQ(result.error().count(), 1u);
  // The output tool's retry used the one retry the default limit allows.
  ASSERT_TRUE(std::ranges::any_of(h.records, [](const stream::AgentStreamRecord& record) {
    const auto* retry = std::get_if<stream::OutputRetryEvent>(&record.event);
    return retry && retry->retries == 1;
  }));
  EXPECT_EQ(record_shape(h.records),
            "run_start custom:run_start node_start:run_start checkpoint:run_start node_complete:run_start node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request model_stream model_response node_start:model_response checkpoint:model_response node_complete:model_response output_retry node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request model_stream model_response node_start:model_response checkpoint:model_response node_complete:model_response node_start:validate_output checkpoint:validate_output node_complete:validate_output custom:run_failed run_failed");
  EXPECT_EQ(h.status_of("gen_ai.invoke_agent"), SpanStatus::failed("output_retry_limit_exceeded"));
}

TEST(RunTurn, DeltasBecomeModelStreamRecordsWithTraceEvents) {
  auto final_response = model::ModelResponse::text("hi");
  ScriptedAttempt attempt;
  attempt.items = {model::ModelStreamItem(model::PartStart{0, "text"}),
                   model::ModelStreamItem(model::PartDelta::text(0, "hi")),
                   model::ModelStreamItem(model::StreamDiagnostic{"transport_selected", Json{{"transport", "sse"}}, {}}),
                   model::ModelStreamItem(model::PartEnd{0, "text"}),
                   model::ModelStreamItem(final_response)};
  TurnHarness h({attempt});
  auto result = h.run();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(record_shape(h.records),
            "run_start custom:run_start node_start:run_start checkpoint:run_start node_complete:run_start node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request model_stream model_stream custom:transport_selected model_stream model_stream model_response node_start:model_response checkpoint:model_response node_complete:model_response node_start:validate_output checkpoint:validate_output node_complete:validate_output node_start:run_complete checkpoint:run_complete node_complete:run_complete custom:run_complete run_complete");
  const auto inference = h.recorder->spans_named("gen_ai.inference").front();
  std::vector<std::string> kinds;
  for (const auto& event : inference.events) {
    if (event.name == "quorvantis.model.stream_event") {
      kinds.push_back(event.attributes.at("gen_ai.response.stream_event").at("kind").get<std::string>());
    } else {
      kinds.push_back(event.name);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"quorvantis.model.request", "PartStart", "PartDelta", "PartEnd",
                                             "FinalResult", "quorvantis.model.response"}));
}

TEST(RunTurn, TwoResumesThenMissingFinalResult) {
  TurnHarness h({ScriptedAttempt{}, ScriptedAttempt{}, ScriptedAttempt{}});
  auto result = h.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "capability error: model stream did not produce a final result");
  EXPECT_EQ(record_shape(h.records),
            "run_start custom:run_start node_start:run_start checkpoint:run_start node_complete:run_start node_start:prepare_model_request checkpoint:prepare_model_request node_complete:prepare_model_request model_request node_start:before_model_request checkpoint:before_model_request node_complete:before_model_request custom:model_stream_resume custom:model_stream_resume custom:run_failed run_failed");
  for (const auto* span : {"gen_ai.inference", "quorvantis.loop.step", "gen_ai.invoke_agent"}) {
    EXPECT_EQ(h.status_of(span), SpanStatus::failed("missing_final_result")) << span;
  }
  EXPECT_EQ(h.model->requests().size(), 3u);
  std::vector<Json> resumes;
  for (const auto& event : h.context.events.events) {
    if (event->kind == "model_stream_resume") resumes.push_back(event->payload);
  }
  EXPECT_EQ(resumes, (std::vector<Json>{
                         {{"run_id", "run_1"}, {"retry", 1}, {"max_retries", 2}, {"error", "model stream ended before final result"}},
                         {{"run_id", "run_1"}, {"retry", 2}, {"max_retries", 2}, {"error", "model stream ended before final result"}}}));
  EXPECT_EQ(base::to_json_text(h.records.back().event),
            R"({"kind":"run_failed","run_id":"run_1","error_kind":"capability_error","message":"agent capability failed"})");
}

}  // namespace
}  // namespace quorvantis::runtime
