// The runtime-context hook on a 2,000-message history holding 200 inline images, against one
// read-only walk of the same list that visits every part's metadata, measured interleaved in one
// run. The hook takes the list by value and hands it back; moved through it, the history is never
// copied, so the ratio stays a small constant (a walk, an insertion and one render) whatever the
// images weigh: about 4 walks at a load of 13 on 8 cores, 2 of them the hop to a worker and back
// that any hook pays (a copied list would also copy its 13 MB of images).
//
// Counters:
// - hook_to_walk: time of one hook call over time of one walk;
// - pass_through_to_walk: the same for the capability's pass-through hook over the same list, the
//   share of the first ratio that is only handing the list to a worker and back;
// - runtime_blocks: runtime blocks left in the history after the last call (must be 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/bundles/context_capabilities.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/instructions.hpp"

namespace {

using namespace quorvantis;
using namespace quorvantis::model;
using Messages = std::vector<ModelMessage>;

constexpr std::size_t kMessages = 2000;
constexpr std::size_t kImages = 200;
constexpr std::size_t kImageBytes = 64 * 1024;

UserPromptPart text_prompt(std::string text) {
  UserPromptPart prompt;
  prompt.content.emplace_back(TextContent{std::move(text)});
  return prompt;
}

// Rounds of a question, an answer and a tool return; every third question of the first 600
// rounds carries an image.
Messages runtime_history() {
  Messages history;
  history.emplace_back(ModelRequest{.parts = {SystemPromptPart{.text = "You are a careful assistant."}}});
  std::size_t images = 0;
  for (std::size_t i = 1; history.size() < kMessages; ++i) {
    auto prompt = text_prompt("Look at file " + std::to_string(i));
    if (images < kImages && i % 3 == 0) {
      prompt.content.emplace_back(BinaryContent{std::vector<std::uint8_t>(kImageBytes, 0x5a), "image/png"});
      ++images;
    }
    history.emplace_back(ModelRequest{.parts = {std::move(prompt)}});
    if (history.size() == kMessages) break;
    history.emplace_back(ModelResponse::text(std::string(400, 'a')));
    if (history.size() == kMessages) break;
    history.emplace_back(ModelRequest{.parts = {ToolReturnPart{.tool_call_id = "call_" + std::to_string(i),
                                                               .name = "view",
                                                               .content = std::string(800, 'f')}}});
  }
  return history;
}

// Parts of the list whose context origin is the runtime block's: the read-only baseline.
std::size_t count_runtime_blocks(std::span<const ModelMessage> messages) {
  std::size_t found = 0;
  for (const auto& message : messages) {
    const auto* request = std::get_if<ModelRequest>(&message);
    if (!request) continue;
    for (const auto& part : request->parts) {
      const auto origin = std::visit(
          [](const auto& typed) { return instructions::context_origin_metadata(typed.metadata); }, part);
      if (origin == kContextRuntime) ++found;
    }
  }
  return found;
}

void BM_RuntimeContextHookRatio(benchmark::State& state) {
  model::MessageHistory history = runtime_history();
  const bundles::RuntimeContextCapability capability;
  context::AgentRunState run;
  context::AgentContext context;
  using Clock = std::chrono::steady_clock;
  Clock::duration hooked{}, passed{}, walked{};
  std::size_t blocks = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    history = async::block_on(capability.prepare_provider_messages_with_context(run, context, std::move(history)))
                  .value();
    const auto t1 = Clock::now();
    history =
        async::block_on(capability.prepare_model_messages_with_context(run, context, std::move(history))).value();
    const auto t2 = Clock::now();
    blocks = count_runtime_blocks(history);
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(blocks);
    hooked += t1 - t0;
    passed += t2 - t1;
    walked += t3 - t2;
  }
  state.counters["hook_to_walk"] =
      std::chrono::duration<double>(hooked).count() / std::chrono::duration<double>(walked).count();
  state.counters["pass_through_to_walk"] =
      std::chrono::duration<double>(passed).count() / std::chrono::duration<double>(walked).count();
  state.counters["runtime_blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_RuntimeContextHookRatio)->Unit(benchmark::kMicrosecond);

}  // namespace
