// Baseline figures of the JSON library itself: the yardstick the record codec is measured against.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

// A message-history-shaped value of about `bytes` bytes.
nlohmann::json history(std::size_t bytes) {
  nlohmann::json messages = nlohmann::json::array();
  std::size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    nlohmann::json message = {
        {"kind", i % 2 ? "response" : "request"},
        {"parts", {{{"kind", "text"}, {"content", std::string(200, static_cast<char>('a' + i % 26))}}}},
        {"timestamp", "2026-01-01T00:00:00Z"},
        {"metadata", {{"step", i}, {"ratio", 0.5}}},
    };
    size += message.dump().size();
    messages.push_back(std::move(message));
  }
  return messages;
}

void BM_JsonDump(benchmark::State& state) {
  auto value = history(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(value.dump());
}
BENCHMARK(BM_JsonDump);

void BM_JsonParse(benchmark::State& state) {
  auto text = history(1 << 20).dump();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_JsonParse);

}  // namespace
