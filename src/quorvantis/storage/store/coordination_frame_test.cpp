// The frame every coordination operation runs in: one immediate transaction per writing operation,
// the integer rules of its columns, and two stores sharing one file as two hosts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/sqlite/transaction.hpp"
#include "quorvantis/storage/store/coordination_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::SessionStoreError;
using testing::TwoHosts;
using Kind = SessionStoreError::Kind;

StoreResult<void> write_scratch(sqlite::Connection& connection, std::int64_t value) {
  auto written = sqlite::execute_statement(connection, "INSERT INTO scratch (x) VALUES (?1)", value);
  if (!written) return base::forward_error(std::move(written));
  return {};
}

int refuse_commit(void*) { return 1; }

TEST(ImmediateTransactionDiscipline, OutcomesOfOneOperation) {
  struct Case {
    std::string name;
    // Runs inside the transaction after the body's two writes.
    std::function<StoreResult<void>(sqlite::Connection&)> then;
    bool hold_write_lock = false;
    std::optional<Kind> kind;
    std::string detail;  // empty: not compared
    std::int64_t rows_after;
  };
  const std::vector<Case> cases = {
      {"commits", [](sqlite::Connection&) -> StoreResult<void> { return {}; }, false, std::nullopt, "", 2},
      {"body error after writing rolls back and is the result",
       [](sqlite::Connection&) -> StoreResult<void> {
         return std::unexpected(SessionStoreError::record_conflict("the body's own"));
       },
       false, Kind::RecordConflict, "the body's own", 0},
      {"another connection's write lock fails BEGIN at once", nullptr, true, Kind::TemporarilyUnavailable,
       "database is locked", 0},
      {"a refused COMMIT rolls back and is mapped",
       [](sqlite::Connection& connection) -> StoreResult<void> {
         sqlite3_commit_hook(connection.handle(), refuse_commit, nullptr);
         return {};
       },
       false, Kind::Failed, "constraint failed", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoHosts hosts;
    hosts.execute("CREATE TABLE scratch (x INTEGER NOT NULL)");
    testing::set_busy_timeout(hosts.first, std::chrono::milliseconds(10));
    std::optional<testing::WriteLockHold> hold;
    if (c.hold_write_lock) hold.emplace(hosts.raw);

    const auto started = std::chrono::steady_clock::now();
    auto then = c.then;
    auto result = testing::await(hosts.first.run_locked(immediate([then](sqlite::Connection& connection) {
      if (auto written = write_scratch(connection, 1); !written) return written;
      if (auto written = write_scratch(connection, 2); !written) return written;
      auto outcome = then(connection);
      return outcome;
    })));
    const auto took = std::chrono::steady_clock::now() - started;
    hold.reset();
    {
      auto guard = hosts.first.lock();
      ASSERT_TRUE(guard.has_value());
      sqlite3_commit_hook((*guard)->handle(), nullptr, nullptr);
      EXPECT_TRUE((*guard)->autocommit());
    }

    if (c.kind) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), *c.kind);
      if (!c.detail.empty()) {
        EXPECT_EQ(result.error().detail(), c.detail);
      }
    } else {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    }
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(hosts.count("scratch"), c.rows_after);
  }
}

TEST(ImmediateTransactionDiscipline, APrecheckFailureLocksNothing) {
  TwoHosts hosts;
  // The lock stays held by this thread: an operation that tried to take it would never finish.
  auto guard = hosts.first.lock();
  ASSERT_TRUE(guard.has_value());
  auto refused = testing::await(hosts.first.run_locked_after(
      std::unexpected(SessionStoreError::failed("refused before locking")),
      [](sqlite::Connection&) -> StoreResult<int> { return 1; }));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "session store failed: refused before locking");
}

TEST(CoordinationIntegers, GenerationsClampSequencesRefuse) {
  constexpr std::uint64_t two_to_63 = std::uint64_t{1} << 63;
  constexpr auto largest = std::numeric_limits<std::uint64_t>::max();
  constexpr auto signed_max = std::numeric_limits<std::int64_t>::max();
  TwoHosts hosts;
  hosts.execute("CREATE TABLE scratch (x INTEGER NOT NULL)");
  for (const auto value : {two_to_63, largest}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(sqlite::clamped_sql_integer(value), signed_max);
    auto refused = sqlite::checked_sql_integer(value);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "session store failed: out of range integral type conversion attempted");
  }
  EXPECT_EQ(sqlite::clamped_sql_integer(7), 7);
  EXPECT_EQ(sqlite::checked_sql_integer(two_to_63 - 1).value(), signed_max);

  auto guard = hosts.first.lock();
  ASSERT_TRUE(guard.has_value());
  ASSERT_TRUE(write_scratch(**guard, sqlite::clamped_sql_integer(largest)).has_value());
  EXPECT_EQ(hosts.text("SELECT x || '' FROM scratch"), "9223372036854775807");
  EXPECT_EQ(sqlite::checked_unsigned(-1).error().detail(), "out of range integral type conversion attempted");
}

TEST(CoordinationHarness, TwoHostsShareOneFileWithTheirOwnClocks) {
  TwoHosts hosts;
  auto session = testing::session_at("session_1");
  ASSERT_TRUE(testing::await(hosts.first.save_session(session)).has_value());
  EXPECT_EQ(testing::await(hosts.second.load_session(core::SessionId("session_1"))).value(), session);

  hosts.second_clock->advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(testing::await(hosts.second.update_session_status(core::SessionId("session_1"),
                                                                session::SessionStatus::archived))
                  .has_value());
  const auto reread = testing::await(hosts.first.load_session(core::SessionId("session_1")));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->status, session::SessionStatus::archived);
  EXPECT_EQ(reread->updated_at, testing::at(1001, 500'000'000));
  EXPECT_EQ(hosts.text("SELECT updated_at FROM session_records"), "2026-07-21T10:31:41.500+00:00");

  EXPECT_TRUE(hosts.outside_check().empty());
}

TEST(CoordinationHarness, OutsideCheckNamesTimesOfAnotherForm) {
  TwoHosts hosts;
  hosts.execute(
      "INSERT INTO run_admissions (namespace_id, session_id, run_id, generation, host_instance_id, "
      "lease_expires_at, record) VALUES ('ns', 's', 'r', 1, 'h', '2026-07-21T10:15:00.5Z', '{}')");
  hosts.execute(
      "INSERT INTO run_admissions (namespace_id, session_id, run_id, generation, host_instance_id, "
      "lease_expires_at, record) VALUES ('ns', 's2', 'r', 1, 'h', '2026-07-21T10:15:00.500000+00:00', '{}')");
  EXPECT_EQ(hosts.outside_check(),
            std::vector<std::string>{"time column: run_admissions.lease_expires_at=2026-07-21T10:15:00.5Z"});
}

}  // namespace
}  // namespace quorvantis::storage
