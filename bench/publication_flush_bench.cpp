// Flushing one stream publication of 10,000 replay events into the SQLite replay event log, against
// inserting the same rows in one transaction on the same file, in the same run. The flush appends
// event by event (each its own statement and lock turn, as the log's contract is per event), so the
// ratio is the price of that contract over a bulk insert.
#include <benchmark/benchmark.h>

#include <chrono>

#include "quorvantis/agent/durable/publication_flush.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/storage/replay/replay_log.hpp"
#include "quorvantis/storage/replay/replay_statements.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/stream/display/projector.hpp"

namespace {

using namespace quorvantis;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kEvents = 10'000;
const std::string kSessionId = "session_bench";

std::vector<stream::ReplayEvent> replay_events(const stream::ReplayScope& scope) {
  std::vector<stream::ReplayEvent> events;
  const auto now = base::system_clock()->now();
  for (std::uint64_t s = 1; s <= kEvents; ++s)
    events.push_back(stream::ReplayEvent{.scope = scope, .sequence = s, .timestamp = now});
  return events;
}

// Commits a run whose publication carries the events for the replay log only.
void seed_publication(storage::SqliteSessionStore& store, const std::string& run) {
  session::RunEvidenceCommit commit;
  commit.run = session::RunRecord::create(core::SessionId(kSessionId), core::RunId(run), core::ConversationId("conv_1"));
  commit.run.status = session::DurableRunStatus::completed;
  commit.replay_events = replay_events(stream::run_scope(run));
  commit.publication_targets = {.archive = false, .replay = true};
  if (!async::block_on(store.commit_run_evidence(std::move(commit)))) throw std::runtime_error("seeding failed");
}

void insert_in_one_transaction(storage::SqliteSessionStore& store, const stream::ReplayScope& scope) {
  auto guard = store.lock().value();
  auto& connection = *guard;
  if (!connection.execute_batch("BEGIN IMMEDIATE")) throw std::runtime_error("begin failed");
  auto statement = connection.prepare(
                                 "INSERT OR IGNORE INTO replay_events (scope, sequence_no, record, created_at)\n"
                                 "VALUES (?1, ?2, ?3, ?4)")
                       .value();
  for (const auto& event : replay_events(scope)) {
    statement.reset();
    const auto text = storage::replay_sql::encode(event).value();
    if (!statement.bind_all(scope.str(), static_cast<std::int64_t>(event.sequence), text,
                            storage::format_column_time(event.timestamp)) ||
        !statement.execute())
      throw std::runtime_error("insert failed");
  }
  if (!connection.execute_batch("COMMIT")) throw std::runtime_error("commit failed");
}

void BM_FlushTenThousandReplayEvents(benchmark::State& state) {
  const base::testing::ScratchDir scratch("quorvantis-flush-bench");
  const auto path = (scratch.path() / "sessions.db").string();
  auto store = storage::SqliteSessionStore::open(path).value();
  if (!async::block_on(store.save_session(session::SessionRecord::create(core::SessionId(kSessionId)))))
    throw std::runtime_error("session failed");
  auto shared_store = std::make_shared<storage::SqliteSessionStore>(store);
  const agent::durable::RunRecorder recorder(
      kSessionId, std::nullopt, shared_store, std::make_shared<stream::DefaultDisplayMessageProjector>(),
      nullptr,
      std::make_shared<storage::SqliteReplayEventLog>(store.connection(), stream::InMemoryReplayEventLog()));

  Clock::duration flushed{};
  Clock::duration inserted{};
  int round = 0;
  for (auto _ : state) {
    const auto run = "run_" + std::to_string(++round);
    state.PauseTiming();
    seed_publication(store, run);
    state.ResumeTiming();
    const auto start = Clock::now();
    if (!async::block_on(agent::durable::flush_pending_stream_publications(recorder)))
      throw std::runtime_error("flush failed");
    const auto middle = Clock::now();
    insert_in_one_transaction(store, stream::ReplayScope("bulk:" + run));
    const auto end = Clock::now();
    flushed += middle - start;
    inserted += end - middle;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["flush_ms"] = ms(flushed);
  state.counters["one_transaction_ms"] = ms(inserted);
  state.counters["ratio"] = ms(flushed) / ms(inserted);
}
BENCHMARK(BM_FlushTenThousandReplayEvents)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
