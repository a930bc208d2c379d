// The SQLite session store against raw SQLite on the same connection, measured in one run:
// `save_context_state` of a 1 MB state (load, decode, replace, encode, upsert in one transaction)
// as a ratio to upserting the same envelope bytes directly.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace {

namespace base = quorvantis::base;
namespace context = quorvantis::context;
namespace core = quorvantis::core;
namespace session = quorvantis::session;
namespace storage = quorvantis::storage;

using Clock = std::chrono::steady_clock;

context::ResumableState megabyte_state() {
  context::ResumableState state;
  state.started_at = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  for (int i = 0; i < 1024; ++i) state.notes["note-" + std::to_string(i)] = std::string(1000, 'a' + i % 26);
  return state;
}

void BM_SaveContextStateRatio(benchmark::State& state) {
  auto store = storage::SqliteSessionStore::in_memory().value();
  const core::SessionId id("session_bench");
  auto record = session::SessionRecord::create(id);
  record.state = megabyte_state();
  (void)quorvantis::async::block_on(store.save_session(record));
  const auto envelope = storage::sqlite::serialize_json_record(record).value();
  const auto time = storage::format_column_time(record.updated_at);
  const auto context_state = record.state;
  Clock::duration store_time{}, raw_time{};
  for (auto _ : state) {
    // The store takes the state by value: the caller's copy is made before the clock starts, as
    // the raw side's envelope is.
    auto offered = context_state;
    const auto t0 = Clock::now();
    auto saved = quorvantis::async::block_on(store.save_context_state(id, std::move(offered)));
    benchmark::DoNotOptimize(saved);
    const auto t1 = Clock::now();
    {
      auto guard = store.lock().value();
      auto written = guard->execute(
          "INSERT INTO session_records (session_id, record, created_at, updated_at) VALUES (?1, ?2, ?3, ?4) "
          "ON CONFLICT(session_id) DO UPDATE SET record = excluded.record, created_at = excluded.created_at, "
          "updated_at = excluded.updated_at",
          id.str(), envelope, time, time);
      benchmark::DoNotOptimize(written);
    }
    const auto t2 = Clock::now();
    store_time += t1 - t0;
    raw_time += t2 - t1;
  }
  state.counters["store/raw"] =
      std::chrono::duration<double>(store_time).count() / std::chrono::duration<double>(raw_time).count();
}
BENCHMARK(BM_SaveContextStateRatio)->Unit(benchmark::kMillisecond);

}  // namespace
