// A durable live run of 100 tool steps that nobody reads, started from the runtime's session and
// finished through `AgentRuntime::finish_stream` over a session store on a temporary SQLite file,
// with the run's context snapshot kept at every stream record (as a stream whose holder may ask for
// its recoverable state at any time) and only at the run's end. Both are timed in the same run;
// `ratio` is what the per-record snapshot costs over the whole run. The second row is the same run
// on a runtime without a store, where the store's writes do not hide the snapshot's cost.
#include <benchmark/benchmark.h>

#include <chrono>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace {

using namespace quorvantis;
using Clock = std::chrono::steady_clock;
using runtime::test_support::ScriptedAttempt;

constexpr int kSteps = 100;
const std::string kSessionId = "session_bench";

std::vector<ScriptedAttempt> script() {
  std::vector<ScriptedAttempt> attempts;
  for (int i = 0; i < kSteps; ++i) {
    attempts.push_back(ScriptedAttempt::respond(
        runtime::test_support::calling({tools::test_support::call_of("call_" + std::to_string(i), "noop")})));
  }
  attempts.push_back(ScriptedAttempt::text("done"));
  return attempts;
}

struct Timed {
  Clock::duration elapsed{};
  std::uint64_t records = 0;
};

// One run on a fresh runtime, over the store when there is one; the runtime's build is not timed.
void run_once(const std::shared_ptr<storage::SqliteSessionStore>& store, agent::ContextSnapshots snapshots,
              Timed& timed) {
  auto model = std::make_shared<runtime::test_support::ScriptedStreamModel>(script(), false);
  auto tool = tools::test_support::fake_tool("noop");
  auto builder = agent::durable::AgentRuntimeBuilder(agent::AgentBuilder(model).tool(tool)).durable_session_id(kSessionId);
  if (store) builder = std::move(builder).session_store(store);
  auto runtime = std::move(builder).build();
  const auto input = runtime::AgentInput::text("go");
  const auto start = Clock::now();
  auto handle = runtime.session().stream_with_stream_options(
      "go", agent::AgentStreamOptions{agent::kDefaultStreamBufferSize, agent::AgentStreamDropPolicy::drop_newest},
      snapshots);
  handle.close_receiver();
  auto finished = async::block_on(runtime.finish_stream(std::move(handle), input));
  if (!finished) throw std::runtime_error(finished.error().display());
  timed.elapsed += Clock::now() - start;
  timed.records += finished->records.size();
}

void BM_StreamWithoutReader(benchmark::State& state) {
  const bool durable = state.range(0) != 0;
  const base::testing::ScratchDir scratch("quorvantis-durable-stream-bench");
  std::shared_ptr<storage::SqliteSessionStore> store;
  if (durable) {
    store = std::make_shared<storage::SqliteSessionStore>(
        storage::SqliteSessionStore::open((scratch.path() / "sessions.db").string()).value());
    if (!async::block_on(store->save_session(session::SessionRecord::create(core::SessionId(kSessionId)))))
      throw std::runtime_error("session failed");
  }
  state.SetLabel(durable ? "durable, SQLite file" : "no store");
  Timed every_record;
  Timed at_end;
  for (auto _ : state) {
    run_once(store, agent::ContextSnapshots::every_record, every_record);
    run_once(store, agent::ContextSnapshots::at_end, at_end);
  }
  const auto per_record_us = [](const Timed& timed) {
    return std::chrono::duration<double, std::micro>(timed.elapsed).count() / static_cast<double>(timed.records);
  };
  state.counters["records_per_run"] = static_cast<double>(at_end.records) / static_cast<double>(state.iterations());
  state.counters["every_record_us_per_record"] = per_record_us(every_record);
  state.counters["at_end_us_per_record"] = per_record_us(at_end);
  state.counters["ratio"] = per_record_us(every_record) / per_record_us(at_end);
}
BENCHMARK(BM_StreamWithoutReader)->Arg(1)->Arg(0)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
