// Export and import of an agent context with a 1,000-message history, per call: the full state to
// its enveloped JSON text, and that text back to a context.
#include <benchmark/benchmark.h>

#include <string>

#include "quorvantis/context/state_export.hpp"
#include "quorvantis/core/protocol.hpp"

namespace {

using namespace quorvantis;

constexpr int kMessages = 1000;

// Alternating requests (a user prompt and a tool return) and responses (text and a tool call),
// with a few hundred bytes of text each.
context::AgentContext context_with_history() {
  context::AgentContext agent(core::AgentId("bench"));
  agent.prepare_new_run();
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = "call_" + std::to_string(i);
    if (i % 2 == 0) {
      model::ModelRequest request;
      model::UserPromptPart prompt;
      prompt.content.push_back(model::TextContent{std::string(200, 'q')});
      request.parts.push_back(std::move(prompt));
      model::ToolReturnPart tool_return;
      tool_return.tool_call_id = id;
      tool_return.name = "read";
      tool_return.content = std::string(200, 'r');
      request.parts.push_back(std::move(tool_return));
      request.run_id = agent.run_id;
      agent.message_history.emplace_back(std::move(request));
    } else {
      model::ModelResponse response = model::ModelResponse::text(std::string(200, 'a'));
      model::ToolCallPart call;
      call.id = id;
      call.name = "read";
      call.arguments = model::ToolArguments::parsed({{"path", "/tmp/x"}});
      response.parts.push_back(std::move(call));
      response.usage.input_tokens = 1000;
      response.usage.output_tokens = 100;
      response.model_name = "model";
      agent.message_history.emplace_back(std::move(response));
    }
  }
  agent.tool_state.tasks.create("task", "description");
  agent.notes.notes["note"] = "text";
  return agent;
}

void BM_ExportFullStateToEnvelope(benchmark::State& state) {
  const context::AgentContext agent = context_with_history();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = core::to_versioned_json(context::export_full_state(agent));
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportFullStateToEnvelope)->Unit(benchmark::kMillisecond);

void BM_ImportFullStateFromEnvelope(benchmark::State& state) {
  const std::string text = core::to_versioned_json(context::export_full_state(context_with_history()));
  for (auto _ : state) {
    auto read = core::from_versioned_json<context::ResumableState>(text);
    if (!read) {
      state.SkipWithError(read.error().display().c_str());
      break;
    }
    context::AgentContext agent = context::from_state(std::move(*read));
    benchmark::DoNotOptimize(agent.message_history.data());
  }
}
BENCHMARK(BM_ImportFullStateFromEnvelope)->Unit(benchmark::kMillisecond);

// The in-memory part alone: the copy and projection of the state, without JSON.
void BM_ExportFullStateInMemory(benchmark::State& state) {
  const context::AgentContext agent = context_with_history();
  for (auto _ : state) {
    auto exported = context::export_full_state(agent);
    benchmark::DoNotOptimize(exported.message_history.data());
  }
}
BENCHMARK(BM_ExportFullStateInMemory)->Unit(benchmark::kMillisecond);

}  // namespace
