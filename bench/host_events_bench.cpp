// The host-event outbox and log against raw SQLite on the same file, each measured in one run:
// enqueueing and materializing 10^4 publications as a ratio to inserting the same envelope texts
// into a scratch table, and reading one replay page (limit 500) out of a 10^6-event log for a
// global, a session and a run filter as a ratio to a raw indexed SELECT of the same rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace {

namespace base = quorvantis::base;
namespace core = quorvantis::core;
namespace session = quorvantis::session;
namespace storage = quorvantis::storage;

using Clock = std::chrono::steady_clock;
using session::DurableHostEventClass;

constexpr std::size_t kLogSize = 1'000'000;

const base::Timestamp kAt = *base::parse_rfc3339("2026-01-01T00:00:00Z");

// A store on a scratch file, removed afterwards.
struct ScratchStore {
  storage::testing::ScratchDir dir;
  storage::SqliteSessionStore store = storage::SqliteSessionStore::open(dir.file("store.db")).value();
};

// A deterministic spread over 100 sessions of 10 runs each; a fifth of a session's events are its
// own, half of all events are run_changed, and no filter follows the position order.
std::uint64_t spread(std::size_t i) { return (static_cast<std::uint64_t>(i) * 2654435761U) % 4294967296U; }

session::DurableHostEventScope scope_of(std::size_t i) {
  const auto h = spread(i);
  const auto session_id = core::SessionId("session_" + std::to_string(h % 100));
  if ((h / 1000) % 5 == 0) return session::SessionScope{session_id};
  return session::RunScope{session_id, core::RunId("run_" + std::to_string((h / 100) % 10))};
}

DurableHostEventClass class_of(std::size_t i) {
  return (spread(i) / 5000) % 2 == 0 ? DurableHostEventClass::run_changed : DurableHostEventClass::output_available;
}

session::PendingHostEventPublication publication(std::size_t i) {
  return session::PendingHostEventPublication::create("bench:" + std::to_string(i), 0, scope_of(i), class_of(i),
                                                      base::Json{{"index", i}}, kAt)
      .value();
}

double ratio(Clock::duration a, Clock::duration b) {
  return std::chrono::duration<double>(a).count() / std::chrono::duration<double>(b).count();
}

void BM_HostEventEnqueueAndMaterializeRatio(benchmark::State& state) {
  constexpr std::size_t kCount = 10'000;
  constexpr std::size_t kBatch = session::kMaxHostEventBatch;
  Clock::duration store_time{}, raw_time{};
  for (auto _ : state) {
    state.PauseTiming();
    ScratchStore scratch;
    std::vector<session::PendingHostEventPublication> publications;
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < kCount; ++i) {
      publications.push_back(publication(i));
      texts.push_back(storage::sqlite::serialize_json_record(publications.back()).value());
    }
    // The store takes its lists by value: they are cut before the clock starts.
    std::vector<std::vector<session::PendingHostEventPublication>> batches;
    for (std::size_t start = 0; start < kCount; start += kBatch) {
      batches.emplace_back(publications.begin() + start, publications.begin() + start + kBatch);
    }
    {
      auto guard = scratch.store.lock().value();
      (void)guard->execute_batch("CREATE TABLE scratch (key TEXT PRIMARY KEY, record TEXT NOT NULL)");
    }
    state.ResumeTiming();

    const auto t0 = Clock::now();
    for (auto& batch : batches) {
      auto queued = quorvantis::async::block_on(scratch.store.enqueue_host_event_publications(std::move(batch)));
      if (!queued) state.SkipWithError("enqueue failed");
    }
    std::size_t logged = 0;
    for (;;) {
      auto moved = quorvantis::async::block_on(scratch.store.materialize_host_event_publications(kBatch));
      if (!moved || moved->empty()) break;
      logged += moved->size();
    }
    if (logged != kCount) state.SkipWithError("not every publication was materialized");
    const auto t1 = Clock::now();
    {
      auto guard = scratch.store.lock().value();
      for (std::size_t start = 0; start < kCount; start += kBatch) {
        (void)guard->execute_batch("BEGIN IMMEDIATE");
        auto insert = guard->prepare("INSERT INTO scratch (key, record) VALUES (?1, ?2)").value();
        for (std::size_t i = start; i < start + kBatch; ++i) {
          (void)insert.bind_all(publications[i].publication_key.value, texts[i]);
          (void)insert.execute();
          insert.reset();
        }
        (void)guard->execute_batch("COMMIT");
      }
    }
    const auto t2 = Clock::now();
    store_time += t1 - t0;
    raw_time += t2 - t1;
  }
  state.counters["store/raw"] = ratio(store_time, raw_time);
}
BENCHMARK(BM_HostEventEnqueueAndMaterializeRatio)->Iterations(3)->Unit(benchmark::kMillisecond);

std::string class_name(DurableHostEventClass event_class) { return base::to_json(event_class).get<std::string>(); }

// The 10^6-event log, written with raw inserts of the rows the store itself would write.
void write_log(ScratchStore& scratch) {
  auto guard = scratch.store.lock().value();
  (void)guard->execute_batch("BEGIN IMMEDIATE");
  auto insert = guard->prepare(
                         "INSERT INTO host_event_records (position, publication_key, event_id, scope_kind, "
                         "session_id, run_id, event_class, record, occurred_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
                         "?7, ?8, ?9)")
                    .value();
  const auto occurred = storage::format_column_time(kAt);
  for (std::size_t i = 0; i < kLogSize; ++i) {
    auto pending = publication(i);
    const session::DurableHostEventRecord record{.position = i + 1,
                                                 .publication_key = pending.publication_key,
                                                 .event_id = pending.event_id,
                                                 .scope = pending.scope,
                                                 .event_class = pending.event_class,
                                                 .projection = pending.projection,
                                                 .occurred_at = pending.occurred_at};
    const auto text = storage::sqlite::serialize_json_record(record).value();
    const auto* run = std::get_if<session::RunScope>(&pending.scope);
    const auto* own = std::get_if<session::SessionScope>(&pending.scope);
    const std::string session_id = run ? run->session_id.str() : own->session_id.str();
    const storage::sqlite::Value run_id = run ? storage::sqlite::Value(run->run_id.view()) : nullptr;
    const auto event_class = class_name(pending.event_class);
    (void)insert.bind_all(static_cast<std::int64_t>(i + 1), pending.publication_key.value, pending.event_id,
                          run ? "run" : "session", std::string_view(session_id), run_id,
                          std::string_view(event_class), std::string_view(text), std::string_view(occurred));
    (void)insert.execute();
    insert.reset();
  }
  (void)guard->execute_batch("UPDATE host_event_log_state SET last_position = " + std::to_string(kLogSize) +
                             "; COMMIT");
}

ScratchStore& big_log() {
  static ScratchStore scratch;
  static const bool written = (write_log(scratch), true);
  (void)written;
  return scratch;
}

// The filter of each argument: the store's query, and the same rows read by hand through the index
// meant for them. Argument 3 (the global filter over both classes the log holds) is not one of the
// three filters a page is measured for; it shows the plan a many-class global page gets.
struct Filter {
  session::DurableHostEventScope scope;
  std::set<DurableHostEventClass> classes{DurableHostEventClass::run_changed};
  std::string raw_sql;
  std::vector<std::string> ids{};
};

Filter filter_of(std::int64_t kind) {
  constexpr std::string_view kTail = " AND position > ? AND event_class IN ('run_changed') ORDER BY position LIMIT 501";
  const core::SessionId session_id("session_7");
  switch (kind) {
    case 1:
      return {.scope = session::SessionScope{session_id},
              .raw_sql = "SELECT record FROM host_event_records INDEXED BY ix_host_event_records_session_position "
                         "WHERE session_id = ?" + std::string(kTail),
              .ids = {"session_7"}};
    case 2:
      return {.scope = session::RunScope{session_id, core::RunId("run_3")},
              .raw_sql = "SELECT record FROM host_event_records INDEXED BY ix_host_event_records_run_position "
                         "WHERE scope_kind = 'run' AND session_id = ? AND run_id = ?" + std::string(kTail),
              .ids = {"session_7", "run_3"}};
    case 3:
      return {.scope = session::GlobalScope{},
              .classes = {DurableHostEventClass::run_changed, DurableHostEventClass::output_available},
              .raw_sql = "SELECT record FROM host_event_records NOT INDEXED WHERE position > ? AND event_class IN "
                         "('run_changed', 'output_available') ORDER BY position LIMIT 501"};
    default:
      return {.scope = session::GlobalScope{},
              .raw_sql = "SELECT record FROM host_event_records INDEXED BY ix_host_event_records_class_position "
                         "WHERE 1 = 1" + std::string(kTail)};
  }
}

void BM_HostEventReplayPageRatio(benchmark::State& state) {
  auto& scratch = big_log();
  const auto filter = filter_of(state.range(0));
  Clock::duration store_time{}, raw_time{};
  std::uint64_t after = 0;
  std::size_t rows = 0;
  const auto raw_page = [&] {
    auto guard = scratch.store.lock().value();
    auto statement = guard->prepare(filter.raw_sql).value();
    int index = 0;
    for (const auto& id : filter.ids) (void)statement.bind(++index, std::string_view(id));
    (void)statement.bind(++index, static_cast<std::int64_t>(after));
    while (statement.step().value_or(false)) benchmark::DoNotOptimize(statement.text(0));
  };
  for (auto _ : state) {
    // Both reads find the page's rows in SQLite's cache: whichever ran first would otherwise pay
    // for reading them from the file alone.
    state.PauseTiming();
    raw_page();
    state.ResumeTiming();
    const auto t0 = Clock::now();
    auto page = quorvantis::async::block_on(scratch.store.replay_host_events(session::DurableHostEventQuery{
        .scope = filter.scope, .classes = filter.classes, .after_position = after, .limit = 500}));
    if (!page) state.SkipWithError("replay failed");
    benchmark::DoNotOptimize(page);
    const auto t1 = Clock::now();
    raw_page();
    const auto t2 = Clock::now();
    store_time += t1 - t0;
    raw_time += t2 - t1;
    if (page) rows += page->records.size();
    // Pages start across the log, so the later ones of a narrow filter hold fewer rows.
    after = (after + 100'003) % 900'000;
  }
  state.counters["store/raw"] = ratio(store_time, raw_time);
  state.counters["rows_per_page"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HostEventReplayPageRatio)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
