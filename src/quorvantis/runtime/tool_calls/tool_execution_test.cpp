#include "quorvantis/runtime/tool_calls/tool_execution.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::runtime {
namespace {

using base::Json;
using tools::test_support::call_of;
using tools::test_support::fake_tool;

// block_on needs a default-constructible result.
asio::awaitable<std::optional<PreparedToolExecution>> prepared_or_none(AgentTask<PreparedToolExecution> task) {
  auto prepared = co_await std::move(task);
  if (!prepared) co_return std::nullopt;
  co_return std::move(*prepared);
}

TEST(ToolExecution, PreparationBuildsContextStoreAndSpan) {
  auto recorder = std::make_shared<test_support::RecordingTraceRecorder>();
  Agent agent = Agent(std::make_shared<model::TestModel>(model::TestModel::with_text("ok"))).with_trace_recorder(recorder);
  tools::ToolRegistry registry;
  auto tool = fake_tool("read");
  tool->metadata_ = {{"quorvantis_tool_dependencies",
                      Json{{"profile", "strict"}, {"host_capabilities", Json::array()}, {"shell_environment", false}}}};
  registry.insert(tool);
  AgentRunState state;
  state.run_step = 2;
  AgentContext context;
  context.metadata["k"] = "v";
  const std::map<std::string, std::uint64_t> retries = {{"other", 5}};

  for (const bool streaming : {false, true}) {
    auto invalid = call_of("c1", "read");
    invalid.arguments = model::ToolArguments::invalid("{", "eof");
    auto prepared = async::block_on(prepared_or_none(
        prepare_tool_execution(agent, agent.resolve_order(), state, context, registry, invalid, core::TraceContext{}, retries, streaming, 3)));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->index, 3u);
    EXPECT_EQ(prepared->tool_context.retry, 0u);
    EXPECT_EQ(prepared->tool_context.max_retries, 3u);
    EXPECT_EQ(prepared->tool_context.run_step, 2u);
    EXPECT_EQ(prepared->tool_context.context_metadata, context.metadata);
    EXPECT_EQ(prepared->tool_context.trace_context, prepared->span.context());
    const auto& store = prepared->tool_context.dependencies;
    EXPECT_TRUE(store.get<TraceRecorderHandle>());
    EXPECT_EQ(store.get<tools::ToolCallIdentity>()->tool_call_id, "c1");
    EXPECT_EQ(static_cast<bool>(store.get<stream::AgentStreamSink>()), streaming);
    EXPECT_EQ(static_cast<bool>(prepared->stream_sink), streaming);
  }
  const auto spans = recorder->spans_named("gen_ai.execute_tool");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].spec.attributes.at("gen_ai.tool.name"), "read");
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0].name, "quorvantis.tool.call");
  EXPECT_EQ(spans[0].events[0].attributes.at("gen_ai.tool.call.arguments"), (Json{{"redacted", true}}));
  // Dropped without being closed.
  EXPECT_EQ(spans[0].status, SpanStatus::failed("tool_execution_dropped"));
}

TEST(ToolExecution, ACallOfAToolTheRequestDidNotOfferIsRefused) {
  auto registry = std::make_shared<tools::ToolRegistry>();
  registry->insert(fake_tool("dangerous"));
  registry->insert(fake_tool("safe"));
  const auto offered = std::make_shared<const std::set<std::string>>(std::set<std::string>{"safe"});
  const auto refused = async::block_on(execute_prepared_tool_call(
      registry, call_of("c1", "dangerous", Json{{"x", 1}}), tools::ToolContext("run", "conv", 0), 0, offered));
  EXPECT_EQ(refused.second, tools::error_return(call_of("c1", "dangerous", Json{{"x", 1}}),
                                                tools::ToolError::not_found("dangerous")));
  const auto ran = async::block_on(
      execute_prepared_tool_call(registry, call_of("c2", "safe", Json{{"x", 1}}), tools::ToolContext("run", "conv", 0), 1, offered));
  EXPECT_EQ(ran.first, 1u);
  EXPECT_FALSE(ran.second.is_error);
  EXPECT_EQ(ran.second.content, (Json{{"x", 1}}));
}

}  // namespace
}  // namespace quorvantis::runtime
