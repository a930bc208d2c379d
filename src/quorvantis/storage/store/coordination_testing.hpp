#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Fixtures of the coordination tests: one database file shared by two stores, as by two hosts, each
// on a clock of its own; a raw connection to seed rows the stores would not write and to hold the
// write lock; and the outside check of the file with the `sqlite3` tool.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quorvantis/base/regex.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/session_store.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage::testing {

// Long enough for a writer to wait out another store's short transactions, short enough that a
// held lock fails a test quickly.
inline constexpr std::chrono::milliseconds kHarnessBusyTimeout{2000};

inline void set_busy_timeout(const SqliteSessionStore& store, std::chrono::milliseconds timeout) {
  auto guard = store.lock();
  ASSERT_TRUE(guard.has_value());
  ASSERT_TRUE((*guard)->set_busy_timeout(timeout).has_value());
}

// Every time column of the coordination tables, as "table.column".
inline const std::vector<std::pair<std::string, std::string>>& coordination_time_columns() {
  static const std::vector<std::pair<std::string, std::string>> columns = {
      {"hitl_resume_claims", "created_at"},
      {"session_mutation_receipts", "created_at"},
      {"run_admissions", "lease_expires_at"},
      {"run_admission_receipts", "created_at"},
      {"run_control_receipts", "created_at"},
      {"run_control_intents", "created_at"},
      {"run_control_intents", "updated_at"},
      {"host_event_publication_outbox", "occurred_at"},
      {"host_event_publication_outbox", "created_at"},
      {"host_event_records", "occurred_at"},
      {"background_subagent_records", "claim_deadline"},
      {"background_subagent_records", "owner_heartbeat_at"},
      {"background_subagent_records", "owner_lease_expires_at"},
      {"background_subagent_records", "retention_expires_at"},
      {"background_subagent_records", "accepted_at"},
      {"background_subagent_records", "updated_at"},
      {"background_subagent_artifacts", "expires_at"},
  };
  return columns;
}

// What the `sqlite3` tool finds wrong with the file: a failed integrity check, foreign-key
// violations, and time texts of the coordination tables not in the store's one form. Empty when
// the file is sound.
inline std::vector<std::string> outside_check_problems(const std::string& database) {
  std::vector<std::string> problems;
  const auto integrity = sqlite3_tool(database, "PRAGMA integrity_check;\n");
  if (integrity != "ok\n") problems.push_back("integrity_check: " + integrity);
  const auto foreign = sqlite3_tool(database, "PRAGMA foreign_key_check;\n");
  if (!foreign.empty()) problems.push_back("foreign_key_check: " + foreign);

  std::string script;
  for (const auto& [table, column] : coordination_time_columns()) {
    script += "SELECT '" + table + "." + column + "=' || " + column + " FROM " + table + " WHERE " + column +
              " IS NOT NULL;\n";
  }
  static const auto form =
      base::Regex::compile(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)").value();
  const auto output = sqlite3_tool(database, script);
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const auto line = output.substr(start, end - start);
    start = end + 1;
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      problems.push_back("time column: " + line);
      continue;
    }
    // An engine that gave up has not judged the text: its error is the problem reported.
    const auto sound = form.search(line.substr(equals + 1));
    if (!sound) {
      problems.push_back("time column: " + line + ": " + sound.error());
    } else if (!*sound) {
      problems.push_back("time column: " + line);
    }
  }
  return problems;
}

// Holds SQLite's write lock on a connection until it goes.
class WriteLockHold {
 public:
  explicit WriteLockHold(sqlite::Connection& connection) : connection_(connection) {
    EXPECT_TRUE(connection_.execute_batch("BEGIN IMMEDIATE").has_value());
  }
  ~WriteLockHold() { (void)connection_.execute_batch("ROLLBACK"); }
  WriteLockHold(const WriteLockHold&) = delete;
  WriteLockHold& operator=(const WriteLockHold&) = delete;

 private:
  sqlite::Connection& connection_;
};

// Two stores on one file, as two hosts with their own connections and clocks.
struct TwoHosts {
  ScratchDir dir;
  std::string path = dir.file("store.db");
  std::shared_ptr<base::ManualClock> first_clock = std::make_shared<base::ManualClock>(at(1000));
  std::shared_ptr<base::ManualClock> second_clock = std::make_shared<base::ManualClock>(at(1000));
  SqliteSessionStore first = open_store(first_clock);
  SqliteSessionStore second = open_store(second_clock);
  sqlite::Connection raw = open_raw();

  SqliteSessionStore open_store(std::shared_ptr<base::ManualClock> clock) const {
    auto opened = SqliteSessionStore::open(path, std::move(clock));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().display());
    set_busy_timeout(*opened, kHarnessBusyTimeout);
    return std::move(*opened);
  }
  sqlite::Connection open_raw() const {
    auto connection = sqlite::Connection::open(path);
    EXPECT_TRUE(connection.has_value());
    return std::move(*connection);
  }

  // Runs `sql` on the raw connection with the values bound; the rows it changed.
  template <class... Values>
  std::int64_t execute(const std::string& sql, const Values&... values) {
    auto changed = raw.execute(sql, values...);
    EXPECT_TRUE(changed.has_value()) << (changed ? "" : changed.error().display());
    return changed.value_or(-1);
  }
  // Column 0 of the first row as text ("<none>" without a row, "<null>" for NULL).
  template <class... Values>
  std::string text(const std::string& sql, const Values&... values) {
    auto statement = raw.prepare(sql).value();
    EXPECT_TRUE(statement.bind_all(values...).has_value());
    if (!statement.step().value()) return "<none>";
    return statement.optional_text(0).value().value_or("<null>");
  }
  std::int64_t count(const std::string& table) { return std::stoll(text("SELECT COUNT(*) || '' FROM " + table)); }

  std::vector<std::string> outside_check() const { return outside_check_problems(path); }
};

}  // namespace quorvantis::storage::testing
