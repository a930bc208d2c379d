// 50,000 small events through the websocket worker and the event stream to `recv`, as a ratio to a
// bare Beast read loop over the same messages from the same loopback peer.
#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"
#include "quorvantis/transport/websocket.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using quorvantis::base::Json;
using namespace quorvantis::transport;

constexpr int kEvents = 50000;
constexpr std::string_view kEvent = R"({"delta":"hello","type":"response.output_text.delta"})";

Json session() {
  return Json::array({Json{{"steps", Json::array({Json{{"recv", 1}},
                                                   Json{{"send_repeat", {{"text", kEvent}, {"count", kEvents}}}},
                                                   Json{{"send", R"({"type":"response.completed"})"}}})}}});
}

std::size_t through_worker(const testing::HttpStub& stub) {
  types::HttpRequest request;
  request.url = stub.url("/bench");
  request.body = Json{{"type", "response.create"}};
  auto stream = quorvantis::async::block_on(websocket::send_websocket_event_stream_incremental(std::move(request)));
  if (!stream) return 0;
  return quorvantis::async::block_on([](ModelEventStream events) -> asio::awaitable<std::size_t> {
    std::size_t count = 0;
    while (auto item = co_await events.recv()) count += item->has_value();
    co_return count;
  }(std::move(*stream)));
}

std::size_t bare_beast(const testing::HttpStub& stub) {
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  beast::websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(resolver.resolve("127.0.0.1", std::to_string(stub.port())));
  ws.handshake("127.0.0.1", "/bench");
  ws.write(asio::buffer(std::string(R"({"type":"response.create"})")));
  std::size_t count = 0;
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    ws.read(buffer);
    ++count;
    if (beast::buffers_to_string(buffer.data()).find("response.completed") != std::string::npos) break;
  }
  ws.close(beast::websocket::close_code::normal);
  return count;
}

void BM_WebSocketWorkerVersusBareReads(benchmark::State& state) {
  testing::HttpStub stub;
  stub.ws_script("/bench", session());
  double worker_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t bare = bare_beast(stub);
    const auto middle = std::chrono::steady_clock::now();
    const std::size_t worker = through_worker(stub);
    const auto end = std::chrono::steady_clock::now();
    if (bare != kEvents + 1 || worker != kEvents + 1) state.SkipWithError("incomplete stream");
    bare_seconds += std::chrono::duration<double>(middle - start).count();
    worker_seconds += std::chrono::duration<double>(end - middle).count();
  }
  state.counters["worker_over_bare"] = benchmark::Counter(worker_seconds / bare_seconds);
}
BENCHMARK(BM_WebSocketWorkerVersusBareReads)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
