// Preparing one model turn (request phase, model call phase, provider request phase) over histories
// of 100, 1,000 and 10,000 messages with 0 and 5 capabilities, against one serialisation of the
// same history (the turn's own request excluded). The "ratio" counter is the turn's time over the serialisation's: it must stay flat
// as the history grows (the cost is linear in the history, not quadratic).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/runtime/model_call/model_call_phase.hpp"
#include "quorvantis/runtime/request/request_phase.hpp"

namespace {

using namespace quorvantis;

// Keeps the default hooks: every point passes the list through.
class Passive final : public runtime::AgentCapability {
 public:
  explicit Passive(int index) : id_("passive-" + std::to_string(index)) {}
  runtime::CapabilitySpec spec() const override { return runtime::CapabilitySpec(id_); }

 private:
  std::string id_;
};

std::vector<model::ModelMessage> history(int messages) {
  std::vector<model::ModelMessage> out;
  model::ModelRequest first;
  first.parts.emplace_back(model::UserPromptPart{{model::TextContent{"Summarise the build failures."}}});
  out.emplace_back(std::move(first));
  for (int i = 1; i < messages; ++i) {
    if (i % 2 == 1) {
      auto response = model::ModelResponse::text("Looking at run " + std::to_string(i));
      response.parts.emplace_back(
          model::ToolCallPart{"call_" + std::to_string(i), "read_file", model::ToolArguments::parsed({{"path", "a"}})});
      out.emplace_back(std::move(response));
    } else {
      model::ModelRequest request;
      model::ToolReturnPart result;
      result.tool_call_id = "call_" + std::to_string(i - 1);
      result.name = "read_file";
      result.content = std::string(200, 'x');
      request.parts.emplace_back(std::move(result));
      out.emplace_back(std::move(request));
    }
  }
  return out;
}

double seconds_of(auto&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PrepareTurn(benchmark::State& bench) {
  const auto messages = static_cast<int>(bench.range(0));
  const auto capabilities = static_cast<int>(bench.range(1));
  auto agent = runtime::Agent(std::make_shared<model::TestModel>(model::TestModel::with_text("ok")));
  agent.instructions = {"Be brief."};
  for (int i = 0; i < capabilities; ++i) agent = std::move(agent).with_capability(std::make_shared<Passive>(i));
  context::AgentRunState state;
  state.message_history = history(messages);
  context::AgentContext context;
  tools::ToolRegistry registry;
  const core::RunId run_id("run_bench");
  const core::ConversationId conversation_id("conv_bench");

  const auto order = agent.resolve_order();
  std::string failure;
  double turn_seconds = 0;
  double serialise_seconds = 0;
  for (auto _ : bench) {
    turn_seconds += seconds_of([&] {
      async::run_local([&]() -> boost::asio::awaitable<void> {
        auto turn = co_await runtime::prepare_request_phase(agent, order, state, context,
                                                            {"continue", {}, false, run_id, conversation_id});
        // The loop appends the turn's request before the model call; taken out again below.
        state.message_history.emplace_back(std::move(turn->request));
        auto call =
            co_await runtime::prepare_model_call_phase(agent, order, state, context, registry, run_id, conversation_id);
        state.message_history.mutate().pop_back();
        if (!call) {
          failure = call.error().display();
          co_return;
        }
        model::MessageHistory messages(std::move(call->messages));
        auto provider = co_await runtime::prepare_provider_request_phase(order, state, context, std::move(messages),
                                                                         std::move(call->params),
                                                                         std::move(turn->settings));
        benchmark::DoNotOptimize(provider);
      }());
    });
    if (!failure.empty()) {
      bench.SkipWithError(failure.c_str());
      return;
    }
    serialise_seconds += seconds_of([&] { benchmark::DoNotOptimize(base::to_json_text(state.message_history)); });
  }
  bench.counters["ratio"] = turn_seconds / serialise_seconds;
}
BENCHMARK(BM_PrepareTurn)->ArgsProduct({{100, 1000, 10000}, {0, 5}})->Unit(benchmark::kMillisecond);

}  // namespace
