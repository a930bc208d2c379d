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
// the statements, the write statements, their bytes and the transactions.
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

#include "quorvantis/agent/builder.hpp"
#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/storage/session_store.hpp"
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

// What the store's connection ran during one run: every statement with its values in place, and
// which of them wrote or opened or closed a transaction.
struct Capture {
  std::vector<std::string> writes;  // in order, transaction statements included
  std::size_t statements = 0;
  std::size_t write_statements = 0;
  std::size_t transactions = 0;
  std::int64_t changes = 0;
};

bool transaction_control(std::string_view sql) {
  return sql.starts_with("BEGIN") || sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK");
}

int trace_statement(unsigned, void* context, void* statement, void*) {
  auto& capture = *static_cast<Capture*>(context);
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  ++capture.statements;
  const std::string_view sql = sqlite3_sql(stmt);
  const bool control = transaction_control(sql);
  if (sql.starts_with("BEGIN")) ++capture.transactions;
  if (!control && sqlite3_stmt_readonly(stmt)) return 0;
  if (!control) ++capture.write_statements;
  char* expanded = sqlite3_expanded_sql(stmt);
  capture.writes.emplace_back(expanded);
  sqlite3_free(expanded);
  return 0;
}

// The store's connection handle; only touched while no operation runs.
sqlite3* raw_handle(const storage::SqliteSessionStore& store) {
  auto guard = store.lock();
  if (!guard) throw std::runtime_error(guard.error().display());
  return (**guard).handle();
}

// One durable run on a fresh runtime with the connection traced.
Capture traced_run(const std::shared_ptr<model::ModelAdapter>& model, const storage::SqliteSessionStore& store) {
  Capture capture;
  auto runtime = make_runtime(model, std::make_shared<storage::SqliteSessionStore>(store));
  sqlite3* db = raw_handle(store);
  const auto before = sqlite3_total_changes64(db);
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, trace_statement, &capture);
  auto outcome = async::block_on(runtime.run("go"));
  sqlite3_trace_v2(db, 0, nullptr, nullptr);
  if (!outcome) throw std::runtime_error("the traced run failed");
  capture.changes = sqlite3_total_changes64(db) - before;
  return capture;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool id_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; }

// The identifiers and digests the run's rows are keyed by: every run of at least 32 hexadecimal
// digits and dashes (UUIDs, SHA-256 texts) in the captured statements.
std::vector<std::string> generated_ids(const std::vector<std::string>& writes) {
  std::vector<std::string> ids;
  for (const auto& sql : writes) {
    for (std::size_t at = 0; at < sql.size();) {
      if (!id_char(sql[at])) {
        ++at;
        continue;
      }
      auto end = at;
      while (end < sql.size() && id_char(sql[end])) ++end;
      if (end - at >= 32) {
        auto id = sql.substr(at, end - at);
        if (std::ranges::find(ids, id) == ids.end()) ids.push_back(std::move(id));
      }
      at = end;
    }
  }
  return ids;
}

// `sql` with each generated id made unique to the round (same length) and the host-event outbox's
// unique enqueue sequence moved past the earlier rounds'.
std::string for_round(std::string sql, const std::vector<std::string>& ids, int round) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto fresh = ids[i];
    const auto tag = fmt::format("{:04x}{:04x}", round + 1, i);
    fresh.replace(0, tag.size(), tag);
    sql = replaced(std::move(sql), ids[i], fresh);
  }
  constexpr std::string_view kOutbox = "INSERT INTO host_event_publication_outbox";
  if (sql.starts_with(kOutbox)) {
    const auto values = sql.find("VALUES (");
    const auto at = sql.find("', ", values) + 3;
    const auto end = sql.find(',', at);
    const auto sequence = std::stoll(sql.substr(at, end - at)) + 1'000'000LL * (round + 1);
    sql.replace(at, end - at, std::to_string(sequence));
  }
  return sql;
}

// The captured writes replayed on a plain connection, each round under fresh identifiers of the
// same length. Statements are prepared before the timing; only their steps and the transactions
// are timed.
struct RawReplay {
  sqlite3* db = nullptr;
  bool owned = false;
  std::vector<std::vector<sqlite3_stmt*>> rounds;

  // On a connection of its own to the file at `path`.
  RawReplay(const std::string& path, const Capture& capture, int first_round, int count, bool one_transaction)
      : owned(true) {
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                 SQLITE_OPEN_NOMUTEX, nullptr), db);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 10'000);
    check(sqlite3_exec(db, "PRAGMA journal_mode = WAL;\nPRAGMA foreign_keys = ON;", nullptr, nullptr, nullptr), db);
    prepare_rounds(capture, first_round, count, one_transaction);
  }
  // On `connection`, which the caller keeps open (an in-memory store's, idle during the replay).
  RawReplay(sqlite3* connection, const Capture& capture, int first_round, int count, bool one_transaction)
      : db(connection) {
    prepare_rounds(capture, first_round, count, one_transaction);
  }

  void prepare_rounds(const Capture& capture, int first_round, int count, bool one_transaction) {
    const auto ids = generated_ids(capture.writes);
    for (int round = first_round; round < first_round + count; ++round) {
      std::vector<sqlite3_stmt*> statements;
      const auto prepare = [&](const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr), db);
        statements.push_back(statement);
      };
      if (one_transaction) prepare("BEGIN IMMEDIATE");
      for (const auto& write : capture.writes) {
        if (one_transaction && transaction_control(write)) continue;
        prepare(for_round(write, ids, round));
      }
      if (one_transaction) prepare("COMMIT");
      rounds.push_back(std::move(statements));
    }
  }
  ~RawReplay() {
    for (auto& statements : rounds)
      for (auto* statement : statements) sqlite3_finalize(statement);
    if (owned) sqlite3_close(db);
  }

  // The seconds of one round; throws unless it changed as many rows as the durable run did.
  double run(int round, std::int64_t changes) {
    const auto before = sqlite3_total_changes64(db);
    const auto start = Clock::now();
    for (auto* statement : rounds[round]) {
      check(sqlite3_step(statement), db);
      sqlite3_reset(statement);
    }
    const auto end = Clock::now();
    if (sqlite3_total_changes64(db) - before != changes) throw std::runtime_error("the raw replay wrote other rows");
    return std::chrono::duration<double>(end - start).count();
  }

  double median(std::int64_t changes) {
    std::vector<double> seconds;
    for (int i = 0; i < static_cast<int>(rounds.size()); ++i) {
      const double taken = run(i, changes);
      if (i >= kWarmup) seconds.push_back(taken);
    }
    std::ranges::nth_element(seconds, seconds.begin() + static_cast<long>(seconds.size() / 2));
    return seconds[seconds.size() / 2];
  }
};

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
    const auto capture = traced_run(model, sqlite);
    // QUORVANTIS_BENCH_SQL=1 lists what the durable run wrote, each statement with its size.
    if (std::getenv("QUORVANTIS_BENCH_SQL")) {
      for (const auto& sql : capture.writes) std::fprintf(stderr, "%zu %.120s\n", sql.size(), sql.c_str());
    }
    RawReplay grouped(raw_path, capture, 0, kWarmup + kRuns, false);
    const double raw = grouped.median(capture.changes);
    RawReplay single(raw_path, capture, kWarmup + kRuns, kWarmup + kRuns, true);
    const double raw_single = single.median(capture.changes);
    // The same replay on the in-memory store's connection, beside the in-memory runs.
    RawReplay memory_replay(raw_handle(memory_store), capture, 2 * (kWarmup + kRuns), kWarmup + kRuns, false);
    const double raw_memory = memory_replay.median(capture.changes);
    std::size_t bytes = 0;
    for (const auto& sql : capture.writes) bytes += sql.size();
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
  }
}
BENCHMARK(BM_DurableRunOverRawWrites)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

