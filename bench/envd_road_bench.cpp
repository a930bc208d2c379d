// The envd road's cost, timed in the same run against the virtual provider called directly:
// - `read_bytes` and `write_text` of 1 KB, 1 MB and 10 MB through EnvdEnvironmentProvider over
//   the test server's pipes (`stdio_ratio`) and over HTTP on 127.0.0.1 (`http_ratio`);
// - 8 parallel 1 KB reads over HTTP against 8 parallel direct reads (`parallel_ratio`).
// File contents travel as JSON arrays of numbers, so large payloads pay for that encoding.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/envd/client.hpp"
#include "quorvantis/envd/environment_provider.hpp"
#include "quorvantis/envd/road_testing.hpp"

namespace {

using quorvantis::async::block_on;
using quorvantis::envd::EnvdEnvironmentProvider;
using quorvantis::envd::EnvdRpcClient;
using quorvantis::environment::EnvironmentProvider;
using quorvantis::environment::VirtualEnvironmentProvider;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::shared_ptr<EnvdEnvironmentProvider> road_provider(std::shared_ptr<EnvdRpcClient> client) {
  return std::make_shared<EnvdEnvironmentProvider>(
      EnvdEnvironmentProvider::create(std::move(client), "env_cli_default"));
}

// One read and one write of `size` bytes.
double read_write_seconds(EnvironmentProvider& provider, const std::string& content, int rounds) {
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    if (!block_on(provider.write_text("bench.txt", content))) throw std::runtime_error("write failed");
    auto read = block_on(provider.read_bytes("bench.txt", 0, std::nullopt));
    if (!read || read->size() != content.size()) throw std::runtime_error("read failed");
  }
  return seconds_since(t0);
}

void BM_EnvdRoadReadWrite(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const int rounds = size >= (1u << 20) ? 2 : 200;
  const std::string content(size, 'a');
  quorvantis::envd::testing::EnvdRoadHttpServer server(QUORVANTIS_ENVD_TEST_SERVER);
  auto stdio = road_provider(*EnvdRpcClient::spawn_stdio(QUORVANTIS_ENVD_TEST_SERVER, {"stdio"}));
  auto http = road_provider(*EnvdRpcClient::http_with_optional_token(server.endpoint(), std::nullopt));
  VirtualEnvironmentProvider direct = VirtualEnvironmentProvider::create();
  double over_stdio = 0;
  double over_http = 0;
  double directly = 0;
  for (auto _ : state) {
    over_stdio += read_write_seconds(*stdio, content, rounds);
    over_http += read_write_seconds(*http, content, rounds);
    directly += read_write_seconds(direct, content, rounds);
  }
  state.counters["stdio_ratio"] = over_stdio / directly;
  state.counters["http_ratio"] = over_http / directly;
}
BENCHMARK(BM_EnvdRoadReadWrite)
    ->Arg(1 << 10)
    ->Arg(1 << 20)
    ->Arg(10 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

double parallel_reads_seconds(EnvironmentProvider& provider, int per_thread) {
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&provider, per_thread] {
      for (int i = 0; i < per_thread; ++i) benchmark::DoNotOptimize(block_on(provider.read_bytes("a.txt", 0, 1024)));
    });
  }
  for (auto& thread : threads) thread.join();
  return seconds_since(t0);
}

void BM_EnvdRoadParallelHttpReads(benchmark::State& state) {
  quorvantis::envd::testing::EnvdRoadHttpServer server(QUORVANTIS_ENVD_TEST_SERVER);
  auto http = road_provider(*EnvdRpcClient::http_with_optional_token(server.endpoint(), std::nullopt));
  auto direct = quorvantis::envd::testing::envd_road_virtual_provider();
  constexpr int kPerThread = 50;
  double over_http = 0;
  double directly = 0;
  for (auto _ : state) {
    over_http += parallel_reads_seconds(*http, kPerThread);
    directly += parallel_reads_seconds(direct, kPerThread);
  }
  state.counters["parallel_ratio"] = over_http / directly;
}
BENCHMARK(BM_EnvdRoadParallelHttpReads)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
