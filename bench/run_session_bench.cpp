// The run session's own costs, each as a ratio measured in the same run:
// - cutting a follow-up websocket body of 10k input items down to the new tail, against writing
//   that body once as compact JSON (which sending it whole costs at least);
// - a 50k-delta Responses stream read as stream records up to its final result, against draining
//   the same raw server-sent-event stream from the same loopback peer.
#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/model_client/run_session.hpp"
#include "quorvantis/providers/openai_responses/replay_items.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"
#include "event_stream_bench.hpp"

namespace {

namespace asio = boost::asio;
using quorvantis::base::Json;
using namespace quorvantis::model_client;
using namespace quorvantis::transport;

Json user_item(std::size_t i) {
  return Json{{"role", "user"},
              {"content", Json::array({{{"type", "input_text"}, {"text", "message number " + std::to_string(i)}}})}};
}

void BM_PrepareWebsocketBodyVersusDump(benchmark::State& state) {
  constexpr std::size_t kItems = 10'000;
  Json previous = {{"model", "m"}, {"instructions", "Be brief."}, {"stream", true}, {"type", "response.create"}};
  previous["input"] = Json::array();
  for (std::size_t i = 0; i + 2 < kItems; ++i) previous["input"].push_back(user_item(i));
  LastResponse last{"resp_1", {Json{{"type", "message"}, {"role", "assistant"}, {"id", "msg_1"}}}, 1};
  Json body = previous;
  body["input"].push_back(last.replay_items.front());
  body["input"].push_back(user_item(kItems));

  LastResponseSlot slot;
  double prepare_seconds = 0;
  double dump_seconds = 0;
  std::size_t sizes = 0;
  for (auto _ : state) {
    slot.last_response = std::make_shared<const LastResponse>(last);
    std::optional<Json> previous_body = previous;
    const auto start = std::chrono::steady_clock::now();
    const Json sent = prepare_websocket_request_body(slot, previous_body, body);
    const auto middle = std::chrono::steady_clock::now();
    const std::string text = body.dump();
    const auto end = std::chrono::steady_clock::now();
    if (sent["input"].size() != 1) state.SkipWithError("the body was not cut");
    sizes += text.size();
    prepare_seconds += std::chrono::duration<double>(middle - start).count();
    dump_seconds += std::chrono::duration<double>(end - middle).count();
  }
  benchmark::DoNotOptimize(sizes);
  state.counters["prepare_over_dump"] = benchmark::Counter(prepare_seconds / dump_seconds);
}
BENCHMARK(BM_PrepareWebsocketBodyVersusDump)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Records up to the final result; zero when the stream fails or ends without one.
asio::awaitable<std::size_t> read_to_final(std::shared_ptr<DefaultHttpClient> client, HttpRequest request) {
  auto raw = co_await client->send_event_stream_incremental(request);
  if (!raw) co_return 0;
  auto stream = canonical_openai_response_stream(std::move(*raw), request.cancellation_token, std::nullopt);
  std::size_t records = 0;
  while (auto item = co_await stream.recv()) {
    if (!*item) co_return 0;
    ++records;
    if (std::holds_alternative<quorvantis::model::ModelResponse>(**item)) co_return records;
  }
  co_return 0;
}

void BM_ResponseStreamVersusRawDrain(benchmark::State& state) {
  constexpr std::size_t kDeltas = 50'000;
  testing::HttpStub stub;
  const std::string delta = "data: {\"type\":\"response.output_text.delta\",\"delta\":\"word \"}\n\n";
  const std::string completed =
      "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"output\":[]}}\n\n";
  std::string body;
  for (std::size_t i = 0; i < kDeltas; ++i) body += delta;
  body += completed;
  stub.script("/bench/deltas", Json::array({{{"status", 200}, {"body", body}}}));
  auto client = *DefaultHttpClient::create(NetworkEnvironment{}, quorvantis::async::shared_runtime().executor());
  double raw_seconds = 0;
  double records_seconds = 0;
  const HttpRequest request = bench::stub_request(stub, "/bench/deltas");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t events = quorvantis::async::block_on(bench::drain_events(client, request));
    const auto middle = std::chrono::steady_clock::now();
    const std::size_t records = quorvantis::async::block_on(read_to_final(client, request));
    const auto end = std::chrono::steady_clock::now();
    if (events != kDeltas + 1 || records == 0) state.SkipWithError("incomplete stream");
    raw_seconds += std::chrono::duration<double>(middle - start).count();
    records_seconds += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["records_over_raw"] = benchmark::Counter(records_seconds / raw_seconds);
}
BENCHMARK(BM_ResponseStreamVersusRawDrain)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
