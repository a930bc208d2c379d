// Building one provider body per family from a 1,000-message history, with and without one 5 MB
// image, as a ratio to what any send must do at least: one record-codec dump of the same history
// and one base64 encoding of the image.
#include <benchmark/benchmark.h>

#include <chrono>

#include "quorvantis/base/base64.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/model/prepare_request.hpp"
#include "quorvantis/model_client/protocol_client.hpp"

namespace {

using namespace quorvantis;
using model::ProtocolFamily;

std::vector<model::ModelMessage> history(bool with_image) {
  std::vector<model::ModelMessage> messages;
  for (int i = 0; i < 500; ++i) {
    model::UserPromptPart prompt;
    prompt.content.emplace_back(model::TextContent{"question number " + std::to_string(i) + " about the data"});
    if (with_image && i == 0) {
      model::BinaryContent image;
      image.data.assign(5 * 1000 * 1000, 0x5a);
      image.media_type = "image/png";
      prompt.content.emplace_back(std::move(image));
    }
    model::ModelRequest request;
    request.parts.emplace_back(std::move(prompt));
    messages.emplace_back(std::move(request));
    model::ModelResponse response;
    response.parts.emplace_back(model::TextPart{"answer number " + std::to_string(i) + " with some words"});
    messages.emplace_back(std::move(response));
  }
  return messages;
}

void BM_WireBodyOverBaseline(benchmark::State& state) {
  const auto family = static_cast<ProtocolFamily>(state.range(0));
  const bool with_image = state.range(1) != 0;
  const auto messages = history(with_image);
  model_client::ProtocolModelClient client("openai", "m", model::ModelProfile::for_protocol(family),
                                           model::HttpModelConfig("http://127.0.0.1:9", "v1"), nullptr);
  model::PreparedModelRequest prepared;
  const std::string image(5 * 1000 * 1000, '\x5a');
  double body_seconds = 0;
  double baseline_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto body = client.build_wire_body(messages, std::nullopt, prepared);
    const auto middle = std::chrono::steady_clock::now();
    std::string dumped = base::to_json_text(messages);
    std::string encoded;
    if (with_image) encoded = base::base64_encode(std::string_view(image));
    const auto end = std::chrono::steady_clock::now();
    if (!body) state.SkipWithError(body.error().display().c_str());
    benchmark::DoNotOptimize(dumped);
    benchmark::DoNotOptimize(encoded);
    body_seconds += std::chrono::duration<double>(middle - start).count();
    baseline_seconds += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["body_over_baseline"] = benchmark::Counter(body_seconds / baseline_seconds);
}
BENCHMARK(BM_WireBodyOverBaseline)
    ->ArgsProduct({{static_cast<int>(ProtocolFamily::open_ai_chat_completions),
                    static_cast<int>(ProtocolFamily::open_ai_responses),
                    static_cast<int>(ProtocolFamily::anthropic_messages),
                    static_cast<int>(ProtocolFamily::gemini_generate_content),
                    static_cast<int>(ProtocolFamily::bedrock_converse)},
                   {0, 1}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
