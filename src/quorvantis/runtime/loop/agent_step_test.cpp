// One agent step driven by hand, as the run loop will drive it: the scripted model asks for a tool,
// the tool runs, its return goes back in the next request, and the model's text finishes the run.

#include <utility>

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/loop/response_phases.hpp"
#include "quorvantis/runtime/model_call/provider_invocation.hpp"
#include "quorvantis/runtime/tool_calls/tool_execution.hpp"
#include "quorvantis/runtime/tool_calls/tool_phases.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::runtime {
namespace {

using base::Json;
using Step = ProviderInvocationStep;

// Streams one model call to its final response (the stand-in for the loop's model turn).
asio::awaitable<std::optional<model::ModelResponse>> model_turn(model::ModelRunSession& session,
                                                                std::vector<model::ModelMessage> messages,
                                                                const tools::ToolRegistry& registry,
                                                                const AgentContext& context) {
  PreparedProviderRequest request;
  request.messages = std::move(messages);
  request.params.tools = registry.definitions_for_context(context);
  ProviderInvocation invocation(std::move(request), model::ModelRequestContext(core::RunId(), core::ConversationId()));
  std::optional<model::ModelResponse> last;
  for (;;) {
    Step step = co_await invocation.next(session);
    if (step.is<Step::StreamEnded>()) step = invocation.finish_stream_attempt(std::exchange(last, std::nullopt));
    if (const auto* item = step.get_if<Step::StreamItem>()) {
      if (const auto* response = std::get_if<model::ModelResponse>(&item->event)) last = *response;
    } else if (auto* response = step.get_if<Step::Response>()) {
      co_return std::move(response->response);
    } else if (!step.is<Step::Resume>()) {
      co_return std::nullopt;
    }
  }
}

TEST(AgentStep, ModelToolsReturnsAndTheNextRequest) {
  model::ModelResponse asks;
  asks.parts.emplace_back(tools::test_support::call_of("call_1", "echo", Json{{"text", "hi"}}));
  auto scripted = model::TestModel::with_responses({asks, model::ModelResponse::text("all done")});
  auto model = std::make_shared<model::TestModel>(scripted);
  tools::ToolRegistry registry;
  registry.insert(tools::test_support::fake_tool("echo"));
  Agent agent = Agent(model).with_tools(registry);
  auto session = model->start_run_session();
  const auto order = agent.resolve_order();

  AgentRunState state;
  AgentContext context = agent.new_context();
  model::ModelRequest first;
  first.parts.emplace_back(model::UserPromptPart{{model::TextContent{"say hi"}}, std::nullopt, {}});
  state.message_history.emplace_back(first);

  // Turn 1: the model calls the tool.
  auto response = async::block_on(model_turn(*session, {state.message_history.begin(), state.message_history.end()}, agent.tools, context));
  ASSERT_TRUE(response);
  state.apply_model_response(*response);
  auto tool_calls = async::block_on(after_model_response_phase(order, state, context));
  ASSERT_TRUE(tool_calls && *tool_calls);
  auto decision =
      async::block_on(prepare_tools_phase(agent, order, state, context, **tool_calls, agent.tools, 0));
  ASSERT_TRUE(decision);
  const auto& calls = std::get<ToolPhaseDecision::ToolCalls>(decision->value).calls;
  // The fake tool declares no dependencies, so it counts as legacy and runs alone.
  EXPECT_TRUE(tool_calls_run_sequentially(agent.sequential_tool_calls, agent.tools, calls));
  const auto shared_registry = std::make_shared<const tools::ToolRegistry>(agent.tools);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto prepared = async::block_on([&]() -> asio::awaitable<std::optional<model::ToolReturnPart>> {
      auto ready = co_await prepare_tool_execution(agent, order, state, context, agent.tools, calls[i], core::TraceContext{},
                                                   {}, false, i);
      if (!ready) co_return std::nullopt;
      auto [index, part] = co_await execute_prepared_tool_call(shared_registry, ready->call, ready->tool_context, i,
                                                               nullptr);
      ready->assembly.apply_to(context);
      ready->span.close(SpanStatus::ok());
      co_return std::move(part);
    }());
    ASSERT_TRUE(prepared);
    state.pending_tool_returns.push_back(*prepared);
  }
  auto after = execute_tools_phase(state, context, std::nullopt, state.run_id, state.conversation_id);
  ASSERT_TRUE(std::holds_alternative<ExecuteToolsOutcome::Continue>(after.value));
  append_pending_tool_returns_request(state, state.run_id, state.conversation_id, true, "step");
  state.pending_tool_returns.clear();

  // Turn 2: the next request carries the tool's return; the model answers with text.
  response = async::block_on(model_turn(*session, {state.message_history.begin(), state.message_history.end()}, agent.tools, context));
  ASSERT_TRUE(response);
  const auto sent = scripted.captured_messages();
  ASSERT_EQ(sent.size(), 2u);
  const auto& returns = std::get<model::ModelRequest>(sent[1].back());
  ASSERT_EQ(returns.parts.size(), 1u);
  const auto& part = std::get<model::ToolReturnPart>(returns.parts[0]);
  EXPECT_EQ(part.tool_call_id, "call_1");
  EXPECT_EQ(part.content, (Json{{"text", "hi"}}));

  state.apply_model_response(*response);
  tool_calls = async::block_on(after_model_response_phase(order, state, context));
  ASSERT_TRUE(tool_calls && !*tool_calls);
  const auto text = std::as_const(state.latest_response)->text_output();
  ASSERT_TRUE(async::block_on(validate_final_output(agent, order, state, context, text)));
  EXPECT_EQ(finalize_phase(state, text, state.structured_output), "all done");
  EXPECT_EQ(state.status, core::RunLifecycle::completed);
}

}  // namespace
}  // namespace quorvantis::runtime
