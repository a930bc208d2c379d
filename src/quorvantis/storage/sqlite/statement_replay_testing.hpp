#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// For the store's benchmarks: the statements a store's connection ran, captured with their values
// in place, and those that wrote replayed through plain sqlite3 calls, in the transactions the store
// made, under fresh identifiers each round. The replay is the floor the store's own cost is
// measured against: the bare SQL of its writes.

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quorvantis::storage::testing {

// What a connection ran while traced: every statement that wrote, or opened or closed a
// transaction, with its values in place, in order; when asked, every statement it ran, reads
// included, in order; and the counts.
struct StatementCapture {
  std::vector<std::string> writes;
  bool keeps_reads = false;
  std::vector<std::string> all;
  std::size_t statements = 0;
  std::size_t write_statements = 0;
  std::size_t transactions = 0;
  std::int64_t changes = 0;

  std::size_t write_bytes() const {
    std::size_t bytes = 0;
    for (const auto& sql : writes) bytes += sql.size();
    return bytes;
  }
};

inline bool transaction_control(std::string_view sql) {
  return sql.starts_with("BEGIN") || sql.starts_with("COMMIT") || sql.starts_with("ROLLBACK");
}

inline std::string expanded_sql(sqlite3_stmt* stmt) {
  char* expanded = sqlite3_expanded_sql(stmt);
  std::string sql(expanded);
  sqlite3_free(expanded);
  return sql;
}

inline int trace_statement(unsigned, void* context, void* statement, void*) {
  auto& capture = *static_cast<StatementCapture*>(context);
  auto* stmt = static_cast<sqlite3_stmt*>(statement);
  ++capture.statements;
  const std::string_view sql = sqlite3_sql(stmt);
  const bool control = transaction_control(sql);
  if (sql.starts_with("BEGIN")) ++capture.transactions;
  const bool writes = control || !sqlite3_stmt_readonly(stmt);
  if (!writes && !capture.keeps_reads) return 0;
  auto expanded = expanded_sql(stmt);
  if (capture.keeps_reads) capture.all.push_back(expanded);
  if (!writes) return 0;
  if (!control) ++capture.write_statements;
  capture.writes.push_back(std::move(expanded));
  return 0;
}

// Traces `db` from construction to `finish`; the caller keeps the connection idle at both ends.
class StatementTrace {
 public:
  // With `keep_reads`, the capture keeps every statement in `all`, reads included.
  explicit StatementTrace(sqlite3* db, bool keep_reads = false) : db_(db), before_(sqlite3_total_changes64(db)) {
    capture_.keeps_reads = keep_reads;
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, trace_statement, &capture_);
  }
  StatementTrace(const StatementTrace&) = delete;
  StatementTrace& operator=(const StatementTrace&) = delete;
  ~StatementTrace() {
    if (db_ != nullptr) sqlite3_trace_v2(db_, 0, nullptr, nullptr);
  }
  StatementCapture finish() {
    sqlite3_trace_v2(db_, 0, nullptr, nullptr);
    capture_.changes = sqlite3_total_changes64(db_) - before_;
    db_ = nullptr;
    return std::move(capture_);
  }

 private:
  sqlite3* db_;
  std::int64_t before_;
  StatementCapture capture_;
};

inline void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// Every occurrence of `from` in `text` replaced by `to`.
inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

inline bool id_char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == '-'; }

// The identifiers and digests the rows are keyed by: every run of at least 32 hexadecimal digits
// and dashes (UUIDs, SHA-256 texts) in the captured statements.
inline std::vector<std::string> generated_ids(const std::vector<std::string>& writes) {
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
inline std::string for_round(std::string sql, const std::vector<std::string>& ids, int round) {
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

inline sqlite3* open_replay_connection(const std::string& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                              SQLITE_OPEN_NOMUTEX, nullptr), db);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, 10'000);
  check(sqlite3_exec(db, "PRAGMA journal_mode = WAL;\nPRAGMA foreign_keys = ON;\nPRAGMA journal_size_limit = 4194304;",
                     nullptr, nullptr, nullptr), db);
  return db;
}

// Runs `statement` to its end, each row's values read in place, as a store reads them.
inline void step_to_end(sqlite3_stmt* statement, sqlite3* db) {
  for (;;) {
    const int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW) {
      check(rc, db);
      return;
    }
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      switch (sqlite3_column_type(statement, column)) {
        case SQLITE_TEXT: (void)sqlite3_column_text(statement, column); break;
        case SQLITE_BLOB: (void)sqlite3_column_blob(statement, column); break;
        case SQLITE_INTEGER: (void)sqlite3_column_int64(statement, column); break;
        case SQLITE_FLOAT: (void)sqlite3_column_double(statement, column); break;
        default: break;
      }
      (void)sqlite3_column_bytes(statement, column);
    }
  }
}

// The captured writes (with `with_reads`, every captured statement, reads included: the capture
// must keep them) replayed as they are, `rounds` times, each round on the file at `path` as it was
// before the first: a round's connection does not checkpoint its log, even as it closes, and the
// log is deleted after it, so the file never holds a round's rows. Nothing else may use the file
// meanwhile. The seconds of each round (its steps and transactions; the statements are prepared
// before); throws unless each changed `capture.changes` rows.
inline std::vector<double> replay_each_round_discarded(const std::string& path, const StatementCapture& capture,
                                                       int rounds, bool with_reads = false) {
  if (with_reads && !capture.keeps_reads) throw std::runtime_error("the capture kept no reads");
  std::vector<double> seconds;
  for (int round = 0; round < rounds; ++round) {
    sqlite3* db = open_replay_connection(path);
    sqlite3_wal_autocheckpoint(db, 0);
    check(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), db);
    std::vector<sqlite3_stmt*> statements;
    for (const auto& sql : with_reads ? capture.all : capture.writes) {
      sqlite3_stmt* statement = nullptr;
      check(sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr), db);
      statements.push_back(statement);
    }
    const auto before = sqlite3_total_changes64(db);
    const auto start = std::chrono::steady_clock::now();
    for (auto* statement : statements) {
      step_to_end(statement, db);
      sqlite3_reset(statement);
    }
    const auto end = std::chrono::steady_clock::now();
    const bool same = sqlite3_total_changes64(db) - before == capture.changes;
    for (auto* statement : statements) sqlite3_finalize(statement);
    sqlite3_close(db);
    for (const char* suffix : {"-wal", "-shm"}) std::remove((path + suffix).c_str());
    if (!same) throw std::runtime_error("the raw replay wrote other rows");
    seconds.push_back(std::chrono::duration<double>(end - start).count());
  }
  return seconds;
}

// The captured writes replayed on a plain connection, each round under fresh identifiers of the
// same length. Statements are prepared before the timing; only their steps and the transactions
// are timed.
class RawReplay {
 public:
  struct Options {
    // All the writes in one transaction instead of the store's.
    bool one_transaction = false;
    // Each round under identifiers of its own; without, the statements run as captured, for a
    // replay that carries a session on from the rounds before it.
    bool fresh_ids = true;
  };

  // On a connection of its own to the file at `path`, in WAL mode with foreign keys on and the
  // store's journal size limit.
  RawReplay(const std::string& path, const StatementCapture& capture, int first_round, int count, Options options)
      : db_(open_replay_connection(path)), owned_(true), options_(options) {
    prepare_rounds(capture, first_round, count);
  }
  // On `connection`, which the caller keeps open and idle during the replay.
  RawReplay(sqlite3* connection, const StatementCapture& capture, int first_round, int count, Options options)
      : db_(connection), options_(options) {
    prepare_rounds(capture, first_round, count);
  }
  RawReplay(const RawReplay&) = delete;
  RawReplay& operator=(const RawReplay&) = delete;
  ~RawReplay() {
    for (auto& statements : rounds_)
      for (auto* statement : statements) sqlite3_finalize(statement);
    if (owned_) sqlite3_close(db_);
  }

  int rounds() const { return static_cast<int>(rounds_.size()); }

  // The seconds of one round; throws unless it changed `changes` rows.
  double run(int round, std::int64_t changes) {
    const auto before = sqlite3_total_changes64(db_);
    const auto start = std::chrono::steady_clock::now();
    for (auto* statement : rounds_[round]) {
      check(sqlite3_step(statement), db_);
      sqlite3_reset(statement);
    }
    const auto end = std::chrono::steady_clock::now();
    if (sqlite3_total_changes64(db_) - before != changes) throw std::runtime_error("the raw replay wrote other rows");
    return std::chrono::duration<double>(end - start).count();
  }

  // The median seconds of the rounds after the first `warmup`.
  double median(std::int64_t changes, int warmup) {
    std::vector<double> seconds;
    for (int i = 0; i < rounds(); ++i) {
      const double taken = run(i, changes);
      if (i >= warmup) seconds.push_back(taken);
    }
    std::ranges::nth_element(seconds, seconds.begin() + static_cast<long>(seconds.size() / 2));
    return seconds[seconds.size() / 2];
  }

 private:
  void prepare_rounds(const StatementCapture& capture, int first_round, int count) {
    const auto ids = options_.fresh_ids ? generated_ids(capture.writes) : std::vector<std::string>{};
    for (int round = first_round; round < first_round + count; ++round) {
      std::vector<sqlite3_stmt*> statements;
      const auto prepare = [&](const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &statement, nullptr), db_);
        statements.push_back(statement);
      };
      if (options_.one_transaction) prepare("BEGIN IMMEDIATE");
      for (const auto& write : capture.writes) {
        if (options_.one_transaction && transaction_control(write)) continue;
        prepare(options_.fresh_ids ? for_round(write, ids, round) : write);
      }
      if (options_.one_transaction) prepare("COMMIT");
      rounds_.push_back(std::move(statements));
    }
  }

  sqlite3* db_ = nullptr;
  bool owned_ = false;
  Options options_;
  std::vector<std::vector<sqlite3_stmt*>> rounds_;
};

}  // namespace quorvantis::storage::testing
