// The record codec against the JSON library's own writer and parser: writing and reading a 1 MB
// message-history-shaped record, and the ratio of the two measured in one run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "quorvantis/base/record_codec.hpp"

namespace {

using quorvantis::base::Json;
using quorvantis::base::Timestamp;
namespace base = quorvantis::base;

struct TextPart {
  static constexpr std::string_view kKind = "text";
  std::string content;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("content", &TextPart::content)); }
};
using Part = std::variant<TextPart>;

template <class Self>
struct MessageFields {
  std::vector<Part> parts;
  Timestamp timestamp;
  Json metadata = Json::object();
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("parts", &Self::parts), base::field("timestamp", &Self::timestamp),
                           base::field("metadata", &Self::metadata).defaulted().skip_if_empty());
  }
};
struct Request : MessageFields<Request> {
  static constexpr std::string_view kKind = "request";
};
struct Response : MessageFields<Response> {
  static constexpr std::string_view kKind = "response";
};
using Message = std::variant<Request, Response>;
using History = std::vector<Message>;

// About `bytes` bytes of history.
History history(std::size_t bytes) {
  History messages;
  std::size_t size = 0;
  const auto at = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  for (int i = 0; size < bytes; ++i) {
    auto fill = [&](auto message) {
      message.parts.push_back(TextPart{std::string(200, static_cast<char>('a' + i % 26))});
      message.timestamp = at;
      message.metadata = {{"step", i}, {"ratio", 0.5}};
      size += base::to_json_text(message).size();
      return message;
    };
    if (i % 2) {
      messages.emplace_back(fill(Response{}));
    } else {
      messages.emplace_back(fill(Request{}));
    }
  }
  return messages;
}

void codec_round_trip(const History& value) {
  auto text = base::to_json_text(value);
  auto read = base::from_json_text<History>(text);
  benchmark::DoNotOptimize(read);
}

void json_round_trip(const Json& value) {
  auto text = value.dump();
  auto read = Json::parse(text);
  benchmark::DoNotOptimize(read);
}

void BM_CodecWriteRead(benchmark::State& state) {
  const auto value = history(1 << 20);
  for (auto _ : state) codec_round_trip(value);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(base::to_json_text(value).size()));
}
BENCHMARK(BM_CodecWriteRead);

void BM_JsonDumpParse(benchmark::State& state) {
  const auto value = base::to_json(history(1 << 20));
  for (auto _ : state) json_round_trip(value);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(value.dump().size()));
}
BENCHMARK(BM_JsonDumpParse);

// Both in one run, interleaved, so the ratio is not skewed by the machine's state.
void BM_CodecToJsonRatio(benchmark::State& state) {
  const auto record = history(1 << 20);
  const auto value = base::to_json(record);
  using Clock = std::chrono::steady_clock;
  Clock::duration codec{}, json{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    codec_round_trip(record);
    const auto t1 = Clock::now();
    json_round_trip(value);
    const auto t2 = Clock::now();
    codec += t1 - t0;
    json += t2 - t1;
  }
  state.counters["ratio"] = std::chrono::duration<double>(codec).count() / std::chrono::duration<double>(json).count();
}
BENCHMARK(BM_CodecToJsonRatio)->Unit(benchmark::kMillisecond);

}  // namespace
