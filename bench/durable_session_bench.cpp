// A durable session's cost per turn as its tool results grow, in one run of the bench: one session
// of T turns, each a run where the scripted model asks for one tool, the tool returns N bytes of
// text that differs at every turn and that JSON must escape (quotes, tabs, newlines, non-ASCII),
// and the model answers "ok". Sizes: 1 KB x 200, 100 KB x 30, 1 MB x 15 (one benchmark each, so
// `--benchmark_filter` picks sizes).
//
// Each size runs four sessions, each in a child process of its own (so each peak resident size is
// that session's alone, over a start of a few MB that the table prints), one after another:
// - "none": the same turns on a runtime without a store;
// - "file": durable on a `SqliteSessionStore` on a file;
// - "memory": durable on a store in memory;
// - "replay": durable on a file again; before its last five turns, its file is copied (SQLite's
//   backup) to a second file and into a fresh store in memory, then the store's connection is
//   traced, and after each of those turns the very statements it wrote (values in place, in the
//   store's transactions) are replayed through plain sqlite3 calls on the copy ("raw file": WAL,
//   full sync, foreign keys and the store's journal size limit; no checkpoint on the commit path, as
//   the store's own connection has none; the log is folded after each turn, untimed) and on the
//   in-memory store's connection ("raw memory"). Only the steps and the transactions are timed; the
//   statements are prepared before.
// Per turn: wall and CPU seconds (the whole process's CPU: workers, blocking pool, checkpointer),
// the store's file and log bytes, and the peak resident size so far. Per size it prints the ratio
// (durable turn - the same turn without a store) / raw replay, each term the median of the last
// five turns, on a file and in memory, and checks that the runs completed (every answer "ok", the
// history 4 messages a turn), that each replayed turn changed as many rows as the store did, that the
// timed sessions ran as many write statements in those turns as the traced one, and that the copies
// end with the same rows and bytes as the traced store (the timed stores: the same rows, the bytes
// within 0.01 %, for times whose texts may be shorter).
//
//     build/bench/durable_session_bench [--benchmark_filter=100KB]
//
// QUORVANTIS_BENCH_TOTAL=1 runs only the durable session on a file of 100 KB x 30 and 1 MB x 15 and
// prints each one's total wall time, to compare two builds run alternately, e.g.
//
//     for round in 1 2 3; do for tree in /path/a/build /path/b/build; do
//       QUORVANTIS_BENCH_TOTAL=1 $tree/bench/durable_session_bench --benchmark_filter='100KB|1MB'; done; done
//
// This process leaves glibc's allocator as it is. A Python module that sets the mmap threshold
// (1 MB) makes its hosts allocate otherwise: to measure such a build as a Python host runs it,
// give its bench the same setting, MALLOC_MMAP_THRESHOLD_=1048576.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "durable_bench.hpp"
#include "quorvantis/agent/builder.hpp"
#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/storage/sqlite/statement_replay_testing.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace {

using namespace quorvantis;
using durable_bench::raw_handle;
using Clock = std::chrono::steady_clock;
using storage::testing::check;

struct Size {
  std::size_t bytes;
  int turns;
};
constexpr Size kSizes[] = {{1024, 200}, {100 * 1024, 30}, {1024 * 1024, 15}};
constexpr int kLast = 5;

// `bytes` of text for `turn`: lines that differ at every turn, with quotes, tabs, a backslash and
// non-ASCII letters, padded to the exact size with ASCII.
std::string tool_text(std::size_t bytes, int turn) {
  std::string text;
  text.reserve(bytes);
  std::uint64_t state = 0x9e3779b97f4a7c15ULL * static_cast<std::uint64_t>(turn + 1);
  for (int line = 0;; ++line) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    auto next = fmt::format("{:05d}\t{:016x}\t\"naïve café\" — Grüße, 東京 \\ {}\n", line, state, turn);
    if (text.size() + next.size() > bytes) break;
    text += next;
  }
  text.append(bytes - text.size(), 'x');
  return text;
}

// Asks for the tool unless the newest message returns it, then answers "ok".
std::shared_ptr<model::ModelAdapter> scripted_model() {
  return std::make_shared<model::FunctionModel>(model::FunctionModel::sharing_history(
      [](model::MessageHistory messages, std::optional<model::ModelSettings>,
         model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        const auto* request = messages.empty() ? nullptr : std::get_if<model::ModelRequest>(&messages.back());
        if (request) {
          for (const auto& part : request->parts) {
            if (std::holds_alternative<model::ToolReturnPart>(part)) co_return model::ModelResponse::text("ok");
          }
        }
        model::ModelResponse response;
        response.parts.emplace_back(tools::test_support::call_of("call-1", "fetch"));
        co_return response;
      }));
}

agent::durable::AgentRuntime make_runtime(std::size_t bytes, const std::shared_ptr<session::SessionStore>& store) {
  auto tool = tools::test_support::fake_tool("fetch");
  auto turn = std::make_shared<int>(0);
  tool->handler_ = [bytes, turn](tools::ToolContext, base::Json) -> boost::asio::awaitable<tools::ToolOutcome> {
    co_return tools::ToolResult(base::Json(tool_text(bytes, (*turn)++)));
  };
  auto runtime = agent::durable::AgentRuntimeBuilder(agent::AgentBuilder(scripted_model()).tool(tool));
  if (!store) return std::move(runtime).build();
  return std::move(runtime).session_store(store).durable_session_id("session").build();
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS").
double status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  throw std::runtime_error("no " + field + " in /proc/self/status");
}

std::uintmax_t file_bytes(const std::string& path) {
  std::uintmax_t bytes = 0;
  for (const auto& name : {path, path + "-wal"}) {
    std::error_code error;
    const auto size = std::filesystem::file_size(name, error);
    if (!error) bytes += size;
  }
  return bytes;
}

// The rows of every table and the bytes of all their values.
base::Json content_of(sqlite3* db) {
  std::vector<std::string> tables;
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite_%'", -1,
                           &statement, nullptr), db);
  while (sqlite3_step(statement) == SQLITE_ROW)
    tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  std::int64_t rows = 0;
  double bytes = 0;
  for (const auto& table : tables) {
    std::vector<std::string> columns;
    check(sqlite3_prepare_v2(db, fmt::format("SELECT name FROM pragma_table_info('{}')", table).c_str(), -1, &statement,
                             nullptr), db);
    while (sqlite3_step(statement) == SQLITE_ROW)
      columns.push_back(fmt::format("total(length(CAST(\"{}\" AS BLOB)))",
                                    reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))));
    sqlite3_finalize(statement);
    const auto sql = fmt::format("SELECT count(*), {} FROM \"{}\"", fmt::join(columns, " + "), table);
    check(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), db);
    check(sqlite3_step(statement), db);
    rows += sqlite3_column_int64(statement, 0);
    bytes += sqlite3_column_double(statement, 1);
    sqlite3_finalize(statement);
  }
  return base::Json{{"rows", rows}, {"bytes", static_cast<std::int64_t>(bytes)}};
}

// `from`'s database copied over `to`'s.
void copy_database(sqlite3* from, sqlite3* to) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) throw std::runtime_error(sqlite3_errmsg(to));
  const int rc = sqlite3_backup_step(backup, -1);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errstr(rc));
}

void copy_database(sqlite3* from, const std::string& path) {
  sqlite3* to = nullptr;
  check(sqlite3_open(path.c_str(), &to), to);
  try {
    copy_database(from, to);
  } catch (...) {
    sqlite3_close(to);
    throw;
  }
  sqlite3_close(to);
}

int count_write(unsigned, void* context, void* statement, void*) {
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  if (!sqlite3_stmt_readonly(stmt) && !storage::testing::transaction_control(sqlite3_sql(stmt)))
    ++*static_cast<std::int64_t*>(context);
  return 0;
}

enum class Mode { none, file, memory, replay };
constexpr const char* kModeNames[] = {"no store", "file", "memory", "traced and replayed"};

// One session of `size` in this process; its figures as JSON.
base::Json session(Size size, Mode mode, const std::filesystem::path& directory) {
  base::Json out{{"start_rss", status_bytes("VmRSS")}};
  const auto store_path = (directory / "store.db").string();
  const auto raw_path = (directory / "raw.db").string();
  std::optional<storage::SqliteSessionStore> sqlite;
  if (mode == Mode::file || mode == Mode::replay) sqlite = storage::SqliteSessionStore::open(store_path).value();
  if (mode == Mode::memory) sqlite = storage::SqliteSessionStore::in_memory().value();
  auto runtime = make_runtime(size.bytes, sqlite ? std::make_shared<storage::SqliteSessionStore>(*sqlite) : nullptr);

  // The replay's targets: copies of the traced store as it was before the last turns.
  sqlite3* raw_file = nullptr;
  std::optional<storage::SqliteSessionStore> raw_memory;
  // The timed sessions only count their writes, to compare with the traced one.
  std::int64_t writes = 0;
  if (sqlite && mode != Mode::replay) sqlite3_trace_v2(raw_handle(*sqlite), SQLITE_TRACE_STMT, count_write, &writes);

  for (int turn = 0; turn < size.turns; ++turn) {
    const bool traced = mode == Mode::replay && turn >= size.turns - kLast;
    if (traced && raw_file == nullptr) {
      copy_database(raw_handle(*sqlite), raw_path);
      raw_file = storage::testing::open_replay_connection(raw_path);
      sqlite3_wal_autocheckpoint(raw_file, 0);
      raw_memory = storage::SqliteSessionStore::in_memory().value();
      copy_database(raw_handle(*sqlite), raw_handle(*raw_memory));
    }
    std::optional<storage::testing::StatementTrace> trace;
    if (traced) trace.emplace(raw_handle(*sqlite));
    const auto before_writes = writes;
    {
      const double cpu = cpu_seconds();
      const auto start = Clock::now();
      auto outcome = async::block_on(runtime.run("go"));
      const auto end = Clock::now();
      out["cpu"].push_back(cpu_seconds() - cpu);
      out["wall"].push_back(std::chrono::duration<double>(end - start).count());
      if (!outcome) throw std::runtime_error(fmt::format("turn {} failed: {}", turn + 1, outcome.error().display()));
      if (outcome->result.output != "ok" ||
          outcome->result.message_history.size() != 4 * static_cast<std::size_t>(turn + 1))
        throw std::runtime_error(fmt::format("turn {} did not complete: {:?}, {} messages", turn + 1,
                                             outcome->result.output, outcome->result.message_history.size()));
    }
    out["peak_rss"].push_back(status_bytes("VmHWM"));
    if (mode == Mode::file || mode == Mode::replay) out["file_bytes"].push_back(file_bytes(store_path));
    if (mode == Mode::file || mode == Mode::memory) out["writes"].push_back(writes - before_writes);
    if (!traced) continue;

    const auto capture = trace->finish();
    trace.reset();
    out["traced_writes"].push_back(capture.write_statements);
    out["sql_bytes"].push_back(capture.write_bytes());
    using storage::testing::RawReplay;
    {
      RawReplay replay(raw_file, capture, 0, 1, {.fresh_ids = false});
      out["raw_file"].push_back(replay.run(0, capture.changes));
    }
    check(sqlite3_wal_checkpoint_v2(raw_file, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), raw_file);
    RawReplay replay(raw_handle(*raw_memory), capture, 0, 1, {.fresh_ids = false});
    out["raw_memory"].push_back(replay.run(0, capture.changes));
  }
  if (sqlite) out["content"] = content_of(raw_handle(*sqlite));
  if (mode == Mode::replay) {
    out["raw_file_content"] = content_of(raw_file);
    out["raw_memory_content"] = content_of(raw_handle(*raw_memory));
    sqlite3_close(raw_file);
  }
  return out;
}

// `session` in a child process (the parent starts no runtime, so the child's is its own).
base::Json in_child(Size size, Mode mode) {
  std::fflush(nullptr);
  const auto began = Clock::now();
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(fds[0]);
    int status = 0;
    std::string text;
    try {
      const base::testing::ScratchDir scratch("quorvantis-durable-session-bench");
      text = session(size, mode, scratch.path()).dump();
    } catch (const std::exception& error) {
      text = base::Json{{"error", error.what()}}.dump();
      status = 1;
    }
    for (std::size_t at = 0; at < text.size();) {
      const auto wrote = write(fds[1], text.data() + at, text.size() - at);
      if (wrote <= 0) _exit(2);
      at += static_cast<std::size_t>(wrote);
    }
    close(fds[1]);
    _exit(status);  // the runtime's threads are never shut down
  }
  close(fds[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  std::fprintf(stderr, "%s: %.1f s\n", kModeNames[static_cast<int>(mode)],
               std::chrono::duration<double>(Clock::now() - began).count());
  auto result = base::Json::parse(text.empty() ? "{}" : text);
  if (result.contains("error")) throw std::runtime_error(result["error"].get<std::string>());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the bench's child process failed");
  return result;
}

double median_of_last(const base::Json& values) {
  std::vector<double> last;
  for (std::size_t i = values.size() - kLast; i < values.size(); ++i) last.push_back(values[i].get<double>());
  std::ranges::sort(last);
  return last[kLast / 2];
}

double total(const base::Json& values) {
  double sum = 0;
  for (const auto& value : values) sum += value.get<double>();
  return sum;
}

std::string size_name(Size size) {
  return size.bytes >= 1024 * 1024 ? fmt::format("{} MB", size.bytes >> 20) : fmt::format("{} KB", size.bytes >> 10);
}

// `tolerance`: the share of the bytes that may differ (another session's times may be shorter
// texts: trailing zeros of a fraction are left out).
void same_content(const base::Json& wrote, const base::Json& replayed, const char* what, double tolerance = 0) {
  const auto bytes = wrote["bytes"].get<double>();
  if (wrote["rows"] != replayed["rows"] || std::abs(bytes - replayed["bytes"].get<double>()) > tolerance * bytes)
    throw std::runtime_error(
        fmt::format("{}: the traced store holds {} and this {}", what, wrote.dump(), replayed.dump()));
}

void BM_DurableSession(benchmark::State& state, int index) {
  const Size size = kSizes[index];
  const double mb = 1e6;
  for (auto _ : state) {
    try {
      if (std::getenv("QUORVANTIS_BENCH_TOTAL")) {
        const auto file = in_child(size, Mode::file);
        std::printf("%s x %d on a file: total %.2f s wall, %.2f s CPU; last five turns median %.3f s; "
                    "file %.0f MB; peak RSS %.0f MB\n",
                    size_name(size).c_str(), size.turns, total(file["wall"]), total(file["cpu"]),
                    median_of_last(file["wall"]), file["file_bytes"].back().get<double>() / mb,
                    file["peak_rss"].back().get<double>() / mb);
        state.counters["total_s"] = total(file["wall"]);
        continue;
      }
      const auto none = in_child(size, Mode::none);
      const auto file = in_child(size, Mode::file);
      const auto memory = in_child(size, Mode::memory);
      const auto replay = in_child(size, Mode::replay);
      same_content(replay["content"], replay["raw_file_content"], "raw file");
      same_content(replay["content"], replay["raw_memory_content"], "raw memory");
      // The timed sessions wrote what the traced one did (the same rows; ids and times of the same
      // lengths).
      same_content(replay["content"], file["content"], "file session", 1e-4);
      same_content(replay["content"], memory["content"], "memory session", 1e-4);
      const int first_traced = size.turns - kLast;
      for (int i = 0; i < kLast; ++i) {
        const auto& traced = replay["traced_writes"][i];
        if (file["writes"][first_traced + i] != traced || memory["writes"][first_traced + i] != traced)
          throw std::runtime_error("the timed sessions ran other write statements than the traced one");
      }

      std::printf("\n%s x %d turns: per turn, ms wall/CPU; write statements; the last %d turns' raw replay ms and its SQL"
                  " (MB of statement text with the values in place, a blob in hex); the store's file+log MB; peak RSS"
                  " MB on a file/in memory/with no store\n",
                  size_name(size).c_str(), size.turns, kLast);
      std::printf("%5s %9s %9s %9s %9s %9s %7s %9s %9s %9s %7s %6s %6s %6s\n", "turn", "none", "file", "file cpu",
                  "memory", "mem cpu", "writes", "raw file", "raw mem", "SQL MB", "file", "rss f", "rss m", "rss n");
      for (int turn = 0; turn < size.turns; ++turn) {
        std::string raw;
        if (turn >= first_traced) {
          const auto i = static_cast<std::size_t>(turn - first_traced);
          raw = fmt::format(" {:9.2f} {:9.2f} {:9.2f}", replay["raw_file"][i].get<double>() * 1e3,
                            replay["raw_memory"][i].get<double>() * 1e3, replay["sql_bytes"][i].get<double>() / mb);
        } else {
          raw = fmt::format(" {:>9} {:>9} {:>9}", "-", "-", "-");
        }
        std::printf("%5d %9.1f %9.1f %9.1f %9.1f %9.1f %7lld%s %7.0f %6.0f %6.0f %6.0f\n", turn + 1,
                    none["wall"][turn].get<double>() * 1e3, file["wall"][turn].get<double>() * 1e3,
                    file["cpu"][turn].get<double>() * 1e3, memory["wall"][turn].get<double>() * 1e3,
                    memory["cpu"][turn].get<double>() * 1e3,
                    static_cast<long long>(file["writes"][turn].get<std::int64_t>()), raw.c_str(),
                    file["file_bytes"][turn].get<double>() / mb, file["peak_rss"][turn].get<double>() / mb,
                    memory["peak_rss"][turn].get<double>() / mb, none["peak_rss"][turn].get<double>() / mb);
      }
      const double plain = median_of_last(none["wall"]);
      const double file_ratio = (median_of_last(file["wall"]) - plain) / median_of_last(replay["raw_file"]);
      const double memory_ratio = (median_of_last(memory["wall"]) - plain) / median_of_last(replay["raw_memory"]);
      std::printf("%s x %d: (durable - no store) / raw replay, medians of the last %d turns: file %.2f, memory %.2f; "
                  "totals %.2f s on a file, %.2f s in memory, %.2f s without a store; start RSS %.0f MB; "
                  "stored %lld rows, %.0f MB\n",
                  size_name(size).c_str(), size.turns, kLast, file_ratio, memory_ratio, total(file["wall"]),
                  total(memory["wall"]), total(none["wall"]), file["start_rss"].get<double>() / mb,
                  static_cast<long long>(replay["content"]["rows"].get<std::int64_t>()),
                  replay["content"]["bytes"].get<double>() / mb);
      state.counters["file_over_raw"] = file_ratio;
      state.counters["memory_over_raw"] = memory_ratio;
      state.counters["file_total_s"] = total(file["wall"]);
      state.counters["memory_total_s"] = total(memory["wall"]);
      state.counters["none_total_s"] = total(none["wall"]);
      state.counters["file_peak_rss_mb"] = file["peak_rss"].back().get<double>() / mb;
      state.counters["memory_peak_rss_mb"] = memory["peak_rss"].back().get<double>() / mb;
      state.counters["file_mb"] = file["file_bytes"].back().get<double>() / mb;
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
  }
}
BENCHMARK_CAPTURE(BM_DurableSession, 1KB, 0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DurableSession, 100KB, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_DurableSession, 1MB, 2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
