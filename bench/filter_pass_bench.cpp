// One full pass of the eighteen context filters, in table order, over histories of 100, 1,000 and
// 5,000 messages, without images and with 20 inline PNG images within the model's limits, against
// one compact serialisation of the same history, measured interleaved in one run. The filters read
// every message once or twice and images only from their headers, so the ratio must stay flat as
// the history grows: about 2.6 µs of CPU per message from 100 to 5,000 messages, between 0.8 and 1.7
// serialisations of the history on a loaded machine, with or without the images.
//
// A second benchmark replays 50 steps the way the run loop does (the filtered list becomes the
// stored history, then a response and a new request with an image and a waiting bus message are
// added) and reports how many bytes of request metadata each step adds: about 7.6 KB, nearly all of
// it the media preflight report of every image still in the history, written again into each new
// last request.
//
// Counters:
// - pass_to_serialise: time of the pass over time of serialising the history;
// - metadata_bytes_step_1, _step_50 and _per_step: compact JSON bytes of all request metadata added
//   by the first step, by the last one, and on average over the 50.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/filters/message.hpp"
#include "quorvantis/filters/named_filter.hpp"
#include "quorvantis/media/codecs.hpp"

namespace {

using namespace quorvantis;
using namespace quorvantis::model;
using Messages = std::vector<ModelMessage>;

constexpr std::size_t kImages = 20;
constexpr std::size_t kSteps = 50;

// A 64×48 gradient PNG, well within the default limits.
const media::Bytes& small_png() {
  static const media::Bytes png = [] {
    media::Image image{.width = 64, .height = 48, .channels = 3, .pixels = {}, .colour_map = {}};
    image.pixels.resize(image.stride() * image.height);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = static_cast<std::uint8_t>(i * 7);
    return media::encode_png(image).value();
  }();
  return png;
}

ModelRequest image_request(std::string text) {
  UserPromptPart prompt;
  prompt.content = {TextContent{std::move(text)}, BinaryContent{small_png(), "image/png"}};
  return ModelRequest{.parts = {std::move(prompt)}};
}

// A system prompt, then rounds of a question, an answer with a tool call and its tool return; the
// last `images` questions carry an image each.
Messages filter_history(std::size_t messages, std::size_t images) {
  Messages history;
  history.emplace_back(ModelRequest{.parts = {SystemPromptPart{.text = "You are a careful assistant."}}});
  const std::size_t rounds = (messages - 1 + 2) / 3;
  const std::string answer(600, 'a');
  const std::string file(1200, 'f');
  for (std::size_t i = 1; history.size() < messages; ++i) {
    const std::string question = "Look at file " + std::to_string(i);
    if (rounds - i < images) {
      history.emplace_back(image_request(question));
    } else {
      history.emplace_back(ModelRequest{.parts = {filters::message::text_user_part(question)}});
    }
    if (history.size() == messages) break;
    ModelResponse response = ModelResponse::text(answer);
    response.parts.push_back(ToolCallPart{.id = "call_" + std::to_string(i),
                                          .name = "read_file",
                                          .arguments = ToolArguments::parsed({{"path", "src/file.cpp"}})});
    history.emplace_back(std::move(response));
    if (history.size() == messages) break;
    history.emplace_back(ModelRequest{
        .parts = {ToolReturnPart{.tool_call_id = "call_" + std::to_string(i), .name = "read_file", .content = file}}});
  }
  return history;
}

struct FilterBenchRun {
  std::vector<runtime::CapabilityPtr> filters = filters::named::default_filter_capabilities_with_media_uploader({}, nullptr);
  context::AgentRunState run;
  context::AgentContext context;

  FilterBenchRun() {
    context.model_config.capabilities = {context::ModelCapability::vision};
    context.subscribe_messages();
  }

  model::MessageHistory pass(model::MessageHistory messages) {
    return async::block_on([&]() -> boost::asio::awaitable<model::MessageHistory> {
      for (const auto& filter : filters) {
        auto result = co_await filter->prepare_model_messages_with_context(run, context, std::move(messages));
        messages = std::move(result.value());
      }
      co_return messages;
    }());
  }
};

void BM_FilterPassRatio(benchmark::State& state) {
  const auto history = filter_history(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  FilterBenchRun bench;
  using Clock = std::chrono::steady_clock;
  Clock::duration passed{}, serialised{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto result = bench.pass(history);
    const auto t1 = Clock::now();
    auto text = base::to_json_text(history);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(text);
    passed += t1 - t0;
    serialised += t2 - t1;
  }
  state.counters["pass_to_serialise"] =
      std::chrono::duration<double>(passed).count() / std::chrono::duration<double>(serialised).count();
}
BENCHMARK(BM_FilterPassRatio)
    ->ArgsProduct({{100, 1000, 5000}, {0, kImages}})
    ->ArgNames({"messages", "images"})
    ->Unit(benchmark::kMillisecond);

std::size_t request_metadata_bytes(std::span<const ModelMessage> messages) {
  std::size_t bytes = 0;
  for (const auto& message : messages) {
    if (const auto* request = std::get_if<ModelRequest>(&message)) bytes += base::Json(request->metadata).dump().size();
  }
  return bytes;
}

void BM_MetadataGrowthPerStep(benchmark::State& state) {
  std::size_t first = 0, last = 0, total = 0;
  for (auto _ : state) {
    FilterBenchRun bench;
    model::MessageHistory history = filter_history(100, kImages);
    std::size_t before = request_metadata_bytes(history);
    for (std::size_t step = 1; step <= kSteps; ++step) {
      bench.context.send_message(context::BusMessage::text("step " + std::to_string(step) + " is green", "ci"));
      history = bench.pass(std::move(history));
      const std::size_t after = request_metadata_bytes(history);
      if (step == 1) first = after - before;
      last = after - before;
      history.emplace_back(ModelResponse::text("looked at it"));
      history.emplace_back(image_request("and this one " + std::to_string(step)));
      before = request_metadata_bytes(history);
    }
    total = before - request_metadata_bytes(filter_history(100, kImages));
  }
  state.counters["metadata_bytes_step_1"] = static_cast<double>(first);
  state.counters["metadata_bytes_step_50"] = static_cast<double>(last);
  state.counters["metadata_bytes_per_step"] = static_cast<double>(total) / kSteps;
}
BENCHMARK(BM_MetadataGrowthPerStep)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
