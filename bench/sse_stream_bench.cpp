// A 50 MB server-sent-event body of small events read through the parser and the event stream to
// `recv`, as a ratio to reading the same body over the same loopback connection and discarding it;
// "values_over_raw" adds the reader's reading of each event as a JSON value.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/transport/http_client.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"
#include "quorvantis/transport/sse.hpp"
#include "event_stream_bench.hpp"

namespace {

namespace asio = boost::asio;
using quorvantis::base::Json;
using namespace quorvantis::transport;

constexpr std::string_view kEvent = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hello\"}\n\n";
constexpr std::size_t kBodyBytes = 50 * 1000 * 1000;

asio::awaitable<std::size_t> read_raw(std::shared_ptr<DefaultHttpClient> client, HttpRequest request) {
  auto transfer = co_await client->send_request(std::move(request));
  std::size_t bytes = 0;
  if (!transfer) co_return 0;
  for (;;) {
    auto chunk = co_await transfer->next_chunk();
    if (!chunk || !*chunk) break;
    bytes += (*chunk)->size();
  }
  co_return bytes;
}

void BM_SseStreamVersusRawBody(benchmark::State& state) {
  testing::HttpStub stub;
  const std::size_t count = kBodyBytes / kEvent.size();
  stub.script("/bench", Json::array({{{"status", 200}, {"repeat", {{"data", kEvent}, {"count", count}}}}}));
  auto client = *DefaultHttpClient::create(NetworkEnvironment{}, quorvantis::async::shared_runtime().executor());
  double raw_seconds = 0;
  double sse_seconds = 0;
  double values_seconds = 0;
  const HttpRequest request = bench::stub_request(stub, "/bench");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t bytes = quorvantis::async::block_on(read_raw(client, request));
    const auto middle = std::chrono::steady_clock::now();
    const std::size_t events = quorvantis::async::block_on(bench::drain_events(client, request));
    const auto end = std::chrono::steady_clock::now();
    const std::size_t values = quorvantis::async::block_on(bench::drain_events(client, request, true));
    const auto values_end = std::chrono::steady_clock::now();
    if (bytes != count * kEvent.size() || events != count || values != count) state.SkipWithError("incomplete body");
    raw_seconds += std::chrono::duration<double>(middle - start).count();
    sse_seconds += std::chrono::duration<double>(end - middle).count();
    values_seconds += std::chrono::duration<double>(values_end - end).count();
  }
  state.counters["raw_MBps"] = benchmark::Counter(kBodyBytes / 1e6 * state.iterations() / raw_seconds);
  state.counters["sse_MBps"] = benchmark::Counter(kBodyBytes / 1e6 * state.iterations() / sse_seconds);
  state.counters["sse_over_raw"] = benchmark::Counter(sse_seconds / raw_seconds);
  // The same with every event read as a JSON value by the reader.
  state.counters["values_over_raw"] = benchmark::Counter(values_seconds / raw_seconds);
}
BENCHMARK(BM_SseStreamVersusRawBody)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The parser alone on the same body, in 64 KiB pieces, without the network or the channel: "MBps"
// with each event's data handed over as text, "values_MBps" with each event read as a JSON value on
// top (the road the event stream takes), and "json_MBps" the JSON values alone (each event's data
// parsed and dropped).
class CountingSink final : public SseEventSink {
 public:
  void data(std::string_view joined_data) override {
    ++events;
    bytes += joined_data.size();
  }
  void error(quorvantis::model::ModelError) override { ++errors; }
  std::size_t events = 0;
  std::size_t bytes = 0;
  std::size_t errors = 0;
};

void BM_SseDecoderOnly(benchmark::State& state) {
  std::string body;
  const std::size_t count = kBodyBytes / kEvent.size();
  for (std::size_t i = 0; i < count; ++i) body.append(kEvent);
  const std::string_view data = kEvent.substr(6, kEvent.size() - 8);
  double text_seconds = 0;
  double values_seconds = 0;
  double json_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    CountingSink sink;
    {
      SseBodyDecoder decoder;
      for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
        decoder.push_bytes(std::string_view(body).substr(at, 64 * 1024), sink);
      }
      decoder.finish(sink);
    }
    const auto text_end = std::chrono::steady_clock::now();
    std::size_t values = 0;
    {
      SseBodyDecoder decoder;
      std::vector<ModelEventItem> items;
      for (std::size_t at = 0; at < body.size(); at += 64 * 1024) {
        decoder.push_bytes(std::string_view(body).substr(at, 64 * 1024), items);
        values += items.size();
        items.clear();
      }
      decoder.finish(items);
      values += items.size();
    }
    const auto values_end = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      auto value = parse_sse_json_event(data);
      benchmark::DoNotOptimize(value);
    }
    const auto end = std::chrono::steady_clock::now();
    if (sink.events != count || sink.bytes != count * data.size() || sink.errors != 0 || values != count) {
      state.SkipWithError("events lost");
    }
    text_seconds += std::chrono::duration<double>(text_end - start).count();
    values_seconds += std::chrono::duration<double>(values_end - text_end).count();
    json_seconds += std::chrono::duration<double>(end - values_end).count();
  }
  const double megabytes = static_cast<double>(body.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MBps"] = benchmark::Counter(megabytes / text_seconds);
  state.counters["values_MBps"] = benchmark::Counter(megabytes / values_seconds);
  state.counters["json_MBps"] = benchmark::Counter(megabytes / json_seconds);
}
BENCHMARK(BM_SseDecoderOnly)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
