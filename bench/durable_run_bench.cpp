// A durable run's store cost, in one run of the bench: the scripted 2-step run (the model calls two
// tools, then answers) on fresh `AgentRuntime`s sharing one `SqliteSessionStore` on a file, the
// same run on runtimes without a store and over a store in memory, and the very statements the
// durable run wrote, replayed through plain sqlite3 calls on a second file with the same pragmas:
// grouped in the transactions the store made ("raw"), and all in one transaction
// ("raw_one_transaction"), and grouped as the store did on the in-memory store's connection
// ("raw_in_memory"). Each figure is a median of 200 runs after 20 of warm-up.
// Counters: the medians in microseconds; "durable_over_plain" and "in_memory_over_plain";
// "store_over_raw", which is (durable - plain) / raw, the store's cost per run over the bare SQL of
// its writes (each commit point syncs the file, in the store as in the replay), and
// "in_memory_store_over_raw", the same in memory, where no sync hides the CPU; and per durable run
// the statements, the write statements, their bytes, the transactions and the trips to the blocking
// pool ("pool_trips").
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "durable_bench.hpp"
#include "quorvantis/agent/builder.hpp"
#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/blocking.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/storage/sqlite/statement_replay_testing.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace {

using namespace quorvantis;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 200;
constexpr int kWarmup = 20;

// Stateless: a conversation holding a tool return is answered "done", any other calls both tools.
std::shared_ptr<model::ModelAdapter> scripted_model() {
  return std::make_shared<model::FunctionModel>(model::FunctionModel::from_blocking(
      [](std::vector<model::ModelMessage> messages, std::optional<model::ModelSettings>,
         model::FunctionModelInfo) -> model::ModelResult<model::ModelResponse> {
        for (const auto& message : messages) {
          const auto* request = std::get_if<model::ModelRequest>(&message);
          if (!request) continue;
          for (const auto& part : request->parts) {
            if (std::holds_alternative<model::ToolReturnPart>(part)) return model::ModelResponse::text("done");
          }
        }
        model::ModelResponse response;
        response.parts.emplace_back(tools::test_support::call_of("call_add", "add", base::Json{{"a", 2}, {"b", 3}}));
        response.parts.emplace_back(tools::test_support::call_of("call_echo", "echo", base::Json{{"text", "hi"}}));
        return response;
      }));
}

agent::durable::AgentRuntime make_runtime(const std::shared_ptr<model::ModelAdapter>& model,
                                          const std::shared_ptr<session::SessionStore>& store) {
  auto runtime = agent::durable::AgentRuntimeBuilder(agent::AgentBuilder(model)
                                                         .tool(tools::test_support::fake_tool("add"))
                                                         .tool(tools::test_support::fake_tool("echo")));
  return store ? std::move(runtime).session_store(store).build() : std::move(runtime).build();
}

// The median seconds of `kRuns` runs, each on a runtime of its own made before the timing.
double median_run(const std::shared_ptr<model::ModelAdapter>& model,
                  const std::shared_ptr<session::SessionStore>& store) {
  std::vector<agent::durable::AgentRuntime> runtimes;
  for (int i = 0; i < kWarmup + kRuns; ++i) runtimes.push_back(make_runtime(model, store));
  std::vector<double> seconds;
  for (int i = 0; i < kWarmup + kRuns; ++i) {
    const auto start = Clock::now();
    auto outcome = async::block_on(runtimes[i].run("go"));
    const auto end = Clock::now();
    if (!outcome || outcome->result.output != "done") throw std::runtime_error("the run failed");
    if (i >= kWarmup) seconds.push_back(std::chrono::duration<double>(end - start).count());
  }
  std::ranges::nth_element(seconds, seconds.begin() + kRuns / 2);
  return seconds[kRuns / 2];
}

using durable_bench::raw_handle;

// One durable run on a fresh runtime with the connection traced; `trips` takes the jobs it handed
// to the blocking pool.
storage::testing::StatementCapture traced_run(const std::shared_ptr<model::ModelAdapter>& model,
                                              const storage::SqliteSessionStore& store, std::size_t& trips) {
  auto runtime = make_runtime(model, std::make_shared<storage::SqliteSessionStore>(store));
  storage::testing::StatementTrace trace(raw_handle(store));
  const auto& pool = async::shared_runtime().blocking();
  const auto before = pool.submitted();
  auto outcome = async::block_on(runtime.run("go"));
  trips = pool.submitted() - before;
  if (!outcome) throw std::runtime_error("the traced run failed");
  return trace.finish();
}

void BM_DurableRunOverRawWrites(benchmark::State& state) {
  const base::testing::ScratchDir scratch("quorvantis-durable-run-bench");
  const auto store_path = (scratch.path() / "store.db").string();
  const auto raw_path = (scratch.path() / "raw.db").string();
  auto sqlite = storage::SqliteSessionStore::open(store_path).value();
  // The raw file gets the store's schema from a store opened on it once, closed before the replay.
  { auto schema = storage::SqliteSessionStore::open(raw_path).value(); }
  const auto model = scripted_model();
  const auto store = std::make_shared<storage::SqliteSessionStore>(sqlite);

  // QUORVANTIS_BENCH_PROFILE=N runs only N durable runs in memory, for a profiler; with
  // QUORVANTIS_BENCH_PROFILE_PLAIN=1 the same runs without a store, the baseline a profile of the
  // store's share is taken against (the runs execute on the runtime's threads, so a profiler's
  // per-function toggle on the caller sees none of their work).
  if (const char* profile = std::getenv("QUORVANTIS_BENCH_PROFILE")) {
    const auto memory =
        std::getenv("QUORVANTIS_BENCH_PROFILE_PLAIN")
            ? nullptr
            : std::make_shared<storage::SqliteSessionStore>(storage::SqliteSessionStore::in_memory().value());
    for (int i = 0; i < std::atoi(profile); ++i) {
      auto runtime = make_runtime(model, memory);
      if (!async::block_on(runtime.run("go"))) throw std::runtime_error("the run failed");
    }
    for (auto _ : state) {
    }
    return;
  }

  for (auto _ : state) {
    const double plain = median_run(model, nullptr);
    const double durable = median_run(model, store);
    // The same store work without the file's syncs: what the store costs besides its I/O.
    const auto memory_store = storage::SqliteSessionStore::in_memory().value();
    const double in_memory = median_run(model, std::make_shared<storage::SqliteSessionStore>(memory_store));
    std::size_t trips = 0;
    const auto capture = traced_run(model, sqlite, trips);
    // QUORVANTIS_BENCH_SQL=1 lists what the durable run wrote, each statement with its size.
    if (std::getenv("QUORVANTIS_BENCH_SQL")) {
      for (const auto& sql : capture.writes) std::fprintf(stderr, "%zu %.120s\n", sql.size(), sql.c_str());
    }
    using storage::testing::RawReplay;
    RawReplay grouped(raw_path, capture, 0, kWarmup + kRuns, {});
    const double raw = grouped.median(capture.changes, kWarmup);
    RawReplay single(raw_path, capture, kWarmup + kRuns, kWarmup + kRuns, {.one_transaction = true});
    const double raw_single = single.median(capture.changes, kWarmup);
    // The same replay on the in-memory store's connection, beside the in-memory runs.
    RawReplay memory_replay(raw_handle(memory_store), capture, 2 * (kWarmup + kRuns), kWarmup + kRuns, {});
    const double raw_memory = memory_replay.median(capture.changes, kWarmup);
    const std::size_t bytes = capture.write_bytes();
    state.counters["plain_us"] = plain * 1e6;
    state.counters["durable_us"] = durable * 1e6;
    state.counters["in_memory_us"] = in_memory * 1e6;
    state.counters["raw_us"] = raw * 1e6;
    state.counters["raw_one_transaction_us"] = raw_single * 1e6;
    state.counters["durable_over_plain"] = durable / plain;
    state.counters["store_over_raw"] = (durable - plain) / raw;
    state.counters["raw_in_memory_us"] = raw_memory * 1e6;
    state.counters["in_memory_over_plain"] = in_memory / plain;
    state.counters["in_memory_store_over_raw"] = (in_memory - plain) / raw_memory;
    state.counters["statements"] = static_cast<double>(capture.statements);
    state.counters["write_statements"] = static_cast<double>(capture.write_statements);
    state.counters["write_bytes"] = static_cast<double>(bytes);
    state.counters["transactions"] = static_cast<double>(capture.transactions);
    state.counters["pool_trips"] = static_cast<double>(trips);
    std::printf("durable on a file - no store, over the raw replay: %.2f; in memory over no store: %.2f "
                "(durable %.0f us, no store %.0f us, raw %.0f us, in memory %.0f us)\n",
                (durable - plain) / raw, in_memory / plain, durable * 1e6, plain * 1e6, raw * 1e6, in_memory * 1e6);
  }
}
BENCHMARK(BM_DurableRunOverRawWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

