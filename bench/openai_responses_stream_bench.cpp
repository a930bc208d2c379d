// The OpenAI Responses stream parser against the work that comes before it:
// - 50k text deltas plus one call whose arguments arrive in 10k deltas: `push_event` time as a
//   ratio ("x_parse") against parsing the same event texts into JSON values;
// - one "response.completed" carrying a 100 MB output: `push_event` time as a ratio ("x_copy")
//   against one deep copy of that event value.
#include <benchmark/benchmark.h>

#include <chrono>

#include "quorvantis/base/json.hpp"
#include "quorvantis/providers/openai_responses/stream.hpp"

namespace {

using namespace quorvantis;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::vector<std::string> delta_event_texts() {
  std::vector<std::string> texts;
  for (int i = 0; i < 50'000; ++i) {
    texts.push_back(R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"delta":"word )" +
                    std::to_string(i) + R"("})");
  }
  texts.push_back(
      R"({"type":"response.output_item.added","output_index":1,"item":{"type":"function_call","id":"fc_1","call_id":"call_1","name":"write_file","arguments":""}})");
  for (int i = 0; i < 10'000; ++i) {
    texts.push_back(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"abcdefgh"})");
  }
  texts.push_back(R"({"type":"response.completed"})");
  return texts;
}

void BM_StreamDeltas(benchmark::State& state) {
  const auto texts = delta_event_texts();
  const auto parse_start = Clock::now();
  std::vector<base::Json> events;
  events.reserve(texts.size());
  for (const auto& text : texts) events.push_back(base::Json::parse(text));
  const double parse = seconds_since(parse_start);
  double pushing = 0;
  for (auto _ : state) {
    providers::openai_responses::OpenAiResponsesStreamParser parser;
    const auto start = Clock::now();
    for (const auto& event : events) {
      auto records = parser.push_event(event);
      benchmark::DoNotOptimize(records);
    }
    pushing += seconds_since(start);
  }
  state.counters["x_parse"] = pushing / static_cast<double>(state.iterations()) / parse;
}

base::Json big_completion() {
  base::Json output = base::Json::array();
  const std::string chunk(1'000, 'x');
  // 100 messages of 1,000 texts of 1 kB: 100 MB of text.
  for (int m = 0; m < 100; ++m) {
    base::Json content = base::Json::array();
    for (int i = 0; i < 1'000; ++i) content.push_back({{"type", "output_text"}, {"text", chunk}, {"annotations", base::Json::array()}});
    output.push_back({{"type", "message"}, {"id", "msg_" + std::to_string(m)}, {"content", std::move(content)}});
  }
  return {{"type", "response.completed"},
          {"response", {{"id", "resp_1"}, {"status", "completed"}, {"output", std::move(output)}}}};
}

void BM_StreamBigCompletion(benchmark::State& state) {
  const auto event = big_completion();
  const auto copy_start = Clock::now();
  base::Json copy = event;
  benchmark::DoNotOptimize(copy);
  const double copying = seconds_since(copy_start);
  double pushing = 0;
  for (auto _ : state) {
    providers::openai_responses::OpenAiResponsesStreamParser parser;
    const auto start = Clock::now();
    auto records = parser.push_event(event);
    benchmark::DoNotOptimize(records);
    pushing += seconds_since(start);
  }
  state.counters["x_copy"] = pushing / static_cast<double>(state.iterations()) / copying;
}

BENCHMARK(BM_StreamDeltas)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamBigCompletion)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
