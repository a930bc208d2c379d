// The run evidence commit against raw SQLite on the same file, measured in one run: a commit of N
// stream records with as many display messages and replay events, on fresh rows and over rows the
// archive stored before, as a ratio to inserting the same envelope bytes into the same tables in one
// transaction. The ratio should not grow from 100 to 1,000 records.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/uuid.hpp"
#include "quorvantis/storage/replay/stream_archive.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace {

namespace base = quorvantis::base;
namespace core = quorvantis::core;
namespace session = quorvantis::session;
namespace storage = quorvantis::storage;
namespace stream = quorvantis::stream;

using Clock = std::chrono::steady_clock;

session::RunEvidenceCommit commit_of(const std::string& run, std::uint64_t records) {
  const auto at = *base::parse_rfc3339("2026-01-01T00:00:00Z");
  base::ManualClock fixed(at);
  session::RunEvidenceCommit c;
  c.run = session::RunRecord::create(core::SessionId("s"), core::RunId(run), core::ConversationId("conv"), fixed);
  c.run.status = session::DurableRunStatus::completed;
  c.context_state.started_at = at;
  for (std::uint64_t s = 1; s <= records; ++s) {
    c.stream_records.push_back({.sequence = s, .event = stream::CustomEvent{core::AgentEvent("note", std::string(200, 'x'))}});
    stream::DisplayMessage m;
    m.sequence = s;
    m.session_id = "s";
    m.run_id = run;
    m.timestamp = at;
    m.payload = {{"text", std::string(100, 'y')}};
    c.display_messages.push_back(std::move(m));
    c.replay_events.push_back(stream::ReplayEvent{.scope = stream::ReplayScope("run:" + run), .sequence = s, .timestamp = at});
  }
  return c;
}

struct RawRows {
  std::string run;
  std::string scope;
  std::vector<std::string> stream, display, replay;
  std::string time;
};

// The bytes a commit writes into the three row tables, encoded beforehand.
RawRows raw_rows(const session::RunEvidenceCommit& c) {
  RawRows rows;
  rows.run = c.run.run_id.str();
  rows.scope = "run:" + rows.run;
  for (std::size_t i = 0; i < c.stream_records.size(); ++i) {
    rows.stream.push_back(storage::sqlite::serialize_json_record(c.stream_records[i]).value());
    auto display = storage::display_message_row(stream::ReplayScope(rows.scope), c.display_messages[i]).value();
    rows.display.push_back(std::move(display.record));
    rows.time = display.created_at;
    rows.replay.push_back(storage::sqlite::serialize_json_record(c.replay_events[i]).value());
  }
  return rows;
}

void raw_insert(storage::SqliteSessionStore& store, const RawRows& rows) {
  auto guard = store.lock().value();
  (void)guard->execute_batch("BEGIN IMMEDIATE");
  auto stream_insert = guard->prepare("INSERT INTO stream_records (session_id, run_id, sequence_no, record) VALUES (?1, ?2, ?3, ?4)").value();
  auto display_insert = guard->prepare("INSERT INTO display_message_records (scope, sequence_no, record, created_at) VALUES (?1, ?2, ?3, ?4)").value();
  auto replay_insert = guard->prepare("INSERT INTO replay_events (scope, sequence_no, record, created_at) VALUES (?1, ?2, ?3, ?4)").value();
  for (std::size_t i = 0; i < rows.stream.size(); ++i) {
    const auto sequence = static_cast<std::int64_t>(i + 1);
    (void)stream_insert.bind_all("s", rows.run, sequence, rows.stream[i]);
    (void)stream_insert.execute();
    stream_insert.reset();
    (void)display_insert.bind_all(rows.scope, sequence, rows.display[i], rows.time);
    (void)display_insert.execute();
    display_insert.reset();
    (void)replay_insert.bind_all(rows.scope, sequence, rows.replay[i], rows.time);
    (void)replay_insert.execute();
    replay_insert.reset();
  }
  (void)guard->execute_batch("COMMIT");
}

void BM_RunEvidenceCommitRatio(benchmark::State& state) {
  const auto records = static_cast<std::uint64_t>(state.range(0));
  const bool prestored = state.range(1) != 0;
  const auto path = std::filesystem::temp_directory_path() / ("quorvantis-evidence-bench-" + base::uuid_v4());
  auto connection = storage::sqlite::open_sqlite_connection(path.string()).value();
  auto storage_handle = storage::SqliteStorage::from_connection(std::move(connection)).value();
  auto store = storage_handle.session_store();
  storage::SqliteStreamArchive archive(storage_handle.connection());
  auto session_record = session::SessionRecord::create(core::SessionId("s"));
  (void)quorvantis::async::block_on(store.save_session(session_record));
  Clock::duration commit_time{}, raw_time{};
  int iteration = 0;
  for (auto _ : state) {
    auto commit = commit_of("run_c" + std::to_string(iteration), records);
    state.PauseTiming();
    const auto raw = raw_rows(commit_of("run_r" + std::to_string(iteration++), records));
    state.ResumeTiming();
    if (prestored) {
      state.PauseTiming();
      auto rows = commit.stream_records;
      auto shown = commit.display_messages;
      (void)quorvantis::async::block_on(archive.append_raw_records(commit.run.session_id, commit.run.run_id, std::move(rows)));
      (void)quorvantis::async::block_on(archive.append_display_messages(stream::ReplayScope("run:" + commit.run.run_id.str()), std::move(shown)));
      state.ResumeTiming();
    }
    const auto t0 = Clock::now();
    auto committed = storage_handle.commit_run_evidence(std::move(commit));
    benchmark::DoNotOptimize(committed);
    const auto t1 = Clock::now();
    raw_insert(store, raw);
    const auto t2 = Clock::now();
    commit_time += t1 - t0;
    raw_time += t2 - t1;
  }
  state.counters["commit/raw"] =
      std::chrono::duration<double>(commit_time).count() / std::chrono::duration<double>(raw_time).count();
  std::error_code ignored;
  for (const auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix, ignored);
}
BENCHMARK(BM_RunEvidenceCommitRatio)->Args({100, 0})->Args({1000, 0})->Args({100, 1})->Args({1000, 1})->Unit(benchmark::kMillisecond);

}  // namespace
