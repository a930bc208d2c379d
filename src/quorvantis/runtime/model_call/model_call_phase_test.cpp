#include "quorvantis/runtime/model_call/model_call_phase.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/runtime/request/request_phase.hpp"
#include "quorvantis/runtime/request/steering.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::runtime {
namespace {

using test_support::RecordingTraceRecorder;

model::ModelRequest user_request(std::string text) {
  model::ModelRequest request;
  request.parts.emplace_back(model::UserPromptPart{{model::TextContent{std::move(text)}}});
  return request;
}

// Drops every message but the last; may say it traced that itself.
class Compacting final : public AgentCapability {
 public:
  explicit Compacting(bool traces_itself) : traces_itself_(traces_itself) {}
  CapabilitySpec spec() const override { return CapabilitySpec("compacting"); }
  CapabilityTask<model::MessageHistory> prepare_model_messages_with_context(
      AgentRunState&, AgentContext& context, model::MessageHistory messages) const override {
    if (traces_itself_) context.metadata["quorvantis.history.compaction.trace_recorded"] = true;
    co_return model::MessageHistory{messages.back()};
  }

 private:
  bool traces_itself_;
};

struct ModelCallFixture {
  std::shared_ptr<RecordingTraceRecorder> recorder = std::make_shared<RecordingTraceRecorder>();
  Agent agent = Agent(std::make_shared<test_support::ProfiledModel>("p", model::ProtocolFamily::open_ai_chat_completions))
                    .with_trace_recorder(recorder);
  context::AgentRunState state;
  context::AgentContext context;
  tools::ToolRegistry registry;
  core::RunId run_id{"run_1"};
  core::ConversationId conversation_id{"conv_1"};

  ModelCallFixture() {
    state.message_history = {user_request("first"), model::ModelResponse::text("answer"), user_request("second")};
  }

  AgentResult<PreparedModelCall> run() {
    return async::block_on(prepare_model_call_phase(agent, agent.resolve_order(), state, context, registry, run_id, conversation_id));
  }
};

TEST(ModelCallPhase, RequestLimitComesFirst) {
  ModelCallFixture f;
  usage::UsageLimits limits;
  limits.request_limit = 3;
  f.agent.usage_limits = limits;
  f.state.usage.requests = 2;
  EXPECT_TRUE(f.run());
  f.state.usage.requests = 3;
  auto failed = f.run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "the next request would exceed the request_limit of 3 (next_requests=4)");
}

TEST(ModelCallPhase, CompactionSpans) {
  for (bool traces_itself : {false, true}) {
    ModelCallFixture f;
    f.agent = std::move(f.agent).with_capability(std::make_shared<Compacting>(traces_itself));
    auto call = f.run();
    ASSERT_TRUE(call);
    EXPECT_EQ(call->messages.size(), 1u);
    EXPECT_FALSE(f.context.metadata.contains("quorvantis.history.compaction.trace_recorded"));
    const auto spans = f.recorder->spans_named("quorvantis.history.compaction");
    if (traces_itself) {
      EXPECT_TRUE(spans.empty());
    } else {
      ASSERT_EQ(spans.size(), 1u);
      EXPECT_EQ(base::Json(spans[0].spec.attributes).dump(),
                R"({"quorvantis.capability.name":"compacting","quorvantis.history.messages.after":1,)"
                R"("quorvantis.history.messages.before":3})");
      EXPECT_EQ(spans[0].status, SpanStatus::ok());
    }
  }
}

TEST(ModelCallPhase, ToolsAndAvailability) {
  for (auto policy : {context::ToolAvailabilityPolicy::skip_and_report, context::ToolAvailabilityPolicy::fail_run}) {
    ModelCallFixture f;
    model::ToolDefinition request_tool;
    request_tool.name = "shared";
    request_tool.description = "from the request";
    f.agent.request_params.tools = {request_tool};
    f.registry.insert(tools::test_support::fake_tool("shared"));
    f.registry.insert(tools::test_support::fake_tool("extra"));
    auto hidden = tools::test_support::fake_tool("hidden");
    hidden->available_ = false;
    f.registry.insert(hidden);
    f.context.tool_config.unavailable_tool_policy = policy;

    auto call = f.run();
    ASSERT_EQ(f.context.events.events.size(), 1u);
    EXPECT_EQ(f.context.events.events[0]->kind, "tools_unavailable");
    EXPECT_EQ(f.context.events.events[0]->payload.dump(), R"({"available":["extra","shared"],"unavailable":["hidden"]})");
    if (policy == context::ToolAvailabilityPolicy::fail_run) {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error().display(), "capability error: unavailable tools rejected by policy: hidden");
      continue;
    }
    ASSERT_TRUE(call);
    ASSERT_EQ(call->params.tools.size(), 2u);
    EXPECT_EQ(call->params.tools[0].description, "from the request");
    EXPECT_EQ(call->params.tools[0].metadata.at("quorvantis_tool_kind"), "function");
    EXPECT_EQ(call->params.tools[1].name, "extra");
    EXPECT_EQ(*f.context.runtime.prepared_tool_names, (std::set<std::string>{"extra", "shared"}));
  }
}

TEST(ModelCallPhase, OutputToolsAndNameClashes) {
  const OutputSchema answer("answer", {{"type", "object"}});
  struct Case {
    const char* name;
    std::string request_tool;
    std::string registry_tool;
    bool duplicate;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"offered", "lookup", "grep", false, ""},
      {"request tool clash", "answer", "", false,
       "capability error: output function name \"answer\" collides with request tool"},
      {"runtime tool clash", "", "answer", false,
       "capability error: output function name \"answer\" collides with runtime tool"},
      {"duplicate", "", "", true, "capability error: duplicate output function name \"answer\""},
  };
  for (const auto& c : cases) {
    ModelCallFixture f;
    f.agent = std::move(f.agent).with_output_policy(OutputPolicy::tool(answer));
    if (c.duplicate) f.agent = std::move(f.agent).with_output_function(std::make_shared<SchemaOutputFunction>(answer));
    if (!c.request_tool.empty()) {
      model::ToolDefinition tool;
      tool.name = c.request_tool;
      f.agent.request_params.tools = {tool};
    }
    if (!c.registry_tool.empty()) f.registry.insert(tools::test_support::fake_tool(c.registry_tool));
    auto call = f.run();
    if (!c.error.empty()) {
      ASSERT_FALSE(call) << c.name;
      EXPECT_EQ(call.error().display(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(call) << c.name;
    std::string offered;
    for (const auto& tool : call->params.tools) {
      offered += tool.name + ":" + tool.metadata.at("quorvantis_tool_kind").get<std::string>() + " ";
    }
    EXPECT_EQ(offered, "lookup:function answer:output grep:function ");
    EXPECT_EQ(call->params.output_schema, answer.request_schema());
  }

  // A tool hook may not drop the output tool.
  struct Dropping final : AgentCapability {
    CapabilityTask<ToolDefinitionList> prepare_tools(AgentRunState&, ToolDefinitionList) const override {
      co_return ToolDefinitionList{};
    }
  };
  ModelCallFixture f;
  f.agent = std::move(f.agent).with_output_policy(OutputPolicy::tool(answer)).with_capability(std::make_shared<Dropping>());
  auto call = f.run();
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().display(), "capability error: prepare_tools cannot remove output tool \"answer\"");
}

// Offers the tools of fixed definitions and hands the list back as it came.
struct FixedTool final : tools::test_support::FakeTool {
  using FakeTool::FakeTool;
  bool fixed_definition() const override { return true; }
};

TEST(ModelCallPhase, UnchangedToolsAreSharedFromStepToStep) {
  struct Quiet final : AgentCapability {};
  ModelCallFixture f;
  f.agent = std::move(f.agent).with_capability(std::make_shared<Quiet>());
  f.registry.insert(std::make_shared<FixedTool>("a"));
  f.registry.insert(std::make_shared<FixedTool>("b"));
  auto first = f.run();
  ASSERT_TRUE(first);
  // A later step, and a run of another context over a copy of the registry.
  auto second = f.run();
  ModelCallFixture other;
  other.registry = f.registry;
  other.agent = f.agent;
  auto third = other.run();
  ASSERT_TRUE(second && third);
  EXPECT_TRUE(second->params.tools.shares(first->params.tools));
  EXPECT_TRUE(third->params.tools.shares(first->params.tools));
  EXPECT_EQ(*other.context.runtime.prepared_tool_names, (std::set<std::string>{"a", "b"}));
  for (const auto& tool : third->params.tools) EXPECT_EQ(tool.metadata.at("quorvantis_tool_kind"), "function");

  // A request tool repeated stays refused by the unchanged hooks' check.
  model::ToolDefinition twice;
  twice.name = "twice";
  f.agent.request_params.tools = {twice, twice};
  auto refused = f.run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "capability error: prepare_tools returned duplicate tool \"twice\"");
}

TEST(ModelCallPhase, MessagesAreStampedAndSteeringTargeted) {
  ModelCallFixture f;
  f.agent.instructions = {"S1"};
  auto call = f.run();
  ASSERT_TRUE(call);
  EXPECT_FALSE(call->steering_target);
  const auto& last = std::get<model::ModelRequest>(call->messages.back());
  EXPECT_TRUE(std::holds_alternative<model::InstructionPart>(last.parts.front()));
  for (const auto& message : call->messages) {
    std::visit(
        [&](const auto& m) {
          EXPECT_EQ(m.run_id, f.run_id);
          EXPECT_TRUE(m.timestamp);
        },
        message);
  }

  context::BusMessage steering;
  steering.id = "b1";
  steering.content = "turn left";
  steering.metadata["quorvantis.topic"] = "steering";
  f.context.subscribe_messages();
  f.context.send_message(steering);
  EXPECT_EQ(pending_steering_guard_message(f.context), std::string(kSteeringGuardMessage));
  auto steered = f.run();
  ASSERT_TRUE(steered);
  EXPECT_EQ(steered->steering_target, steered->messages.size() - 1);

  auto& request = std::get<model::ModelRequest>(steered->messages.mutate().back());
  apply_runtime_steering_messages(f.context, request.parts.mutate());
  EXPECT_FALSE(has_pending_steering_messages(f.context));
  EXPECT_EQ(f.context.steering_messages, std::vector<std::string>{"turn left"});
  EXPECT_EQ(f.context.events.events.back()->payload.dump(), R"({"id":"b1","text":"turn left"})");
  EXPECT_EQ(std::get<model::UserPromptPart>(request.parts.back()).name, "steering");
}

TEST(ModelCallPhase, ProviderRequestAndUsageHelpers) {
  ModelCallFixture f;
  struct Truncating final : AgentCapability {
    CapabilityTask<model::MessageHistory> prepare_provider_messages(AgentRunState&,
                                                                    model::MessageHistory messages) const override {
      messages.mutate().pop_back();
      co_return messages;
    }
  };
  f.agent = std::move(f.agent).with_capability(std::make_shared<Truncating>());
  auto provider = async::block_on(prepare_provider_request_phase(f.agent.resolve_order(), f.state, f.context, f.state.message_history,
                                                                 {}, std::nullopt));
  ASSERT_FALSE(provider);
  EXPECT_EQ(provider.error().display(), "capability error: prepared model history must end with a model request");

  auto response = model::ModelResponse::text("x");
  EXPECT_EQ(usage_model_id(f.agent, response), "p:m");
  response.model_name = "named";
  EXPECT_EQ(usage_model_id(f.agent, response), "named");
  const Agent anonymous(std::make_shared<test_support::ProfiledModel>(std::nullopt,
                                                                      model::ProtocolFamily::open_ai_chat_completions));
  EXPECT_EQ(usage_model_id(anonymous, model::ModelResponse::text("x")), "m");

  EXPECT_TRUE(check_usage(f.agent, f.state));
  usage::UsageLimits limits;
  limits.output_tokens_limit = 5;
  f.agent.usage_limits = limits;
  f.state.usage.output_tokens = 6;
  auto over = check_usage(f.agent, f.state);
  ASSERT_FALSE(over);
  EXPECT_EQ(agent_error_kind(over.error()), "usage_limit_exceeded");
}

}  // namespace
}  // namespace quorvantis::runtime
