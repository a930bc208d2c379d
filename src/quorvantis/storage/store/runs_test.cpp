#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::DurableRunStatus;
using session::RunRecord;
using session::SessionStoreError;
using testing::at;
using testing::await;
using testing::run_at;
using testing::session_at;

struct RunsFixture : testing::StoreFixture {
  RunsFixture() { EXPECT_TRUE(await(store.save_session(session_at("s1")))); }

  RunRecord run(const std::string& id, std::uint64_t sequence = 0,
                DurableRunStatus status = DurableRunStatus::queued) const {
    auto record = run_at("s1", id);
    record.sequence_no = sequence;
    record.status = status;
    if (status == DurableRunStatus::failed) record.terminal_error = session::RunTerminalError{"boom", "it failed"};
    return record;
  }
  std::string rows() const {
    return text("SELECT group_concat(run_id || '=' || sequence_no || ':' || record, ';') FROM run_records") +
           text("SELECT record FROM session_records");
  }
  session::SessionRecord session() {
    const core::SessionId id("s1");
    return await(store.load_session(id)).value();
  }
};

std::vector<std::uint64_t> sequences(const std::vector<RunRecord>& runs) {
  std::vector<std::uint64_t> out;
  for (const auto& run : runs) out.push_back(run.sequence_no);
  return out;
}

TEST(SqliteRuns, SequenceNumbersAreGivenOnceAndKept) {
  RunsFixture f;
  struct Step {
    const char* run;
    std::uint64_t offered;
    std::uint64_t sequence;  // 0: the append fails
    std::uint64_t revision;
    std::string error;
  };
  const std::vector<Step> steps = {
      {"r1", 0, 1, 1, ""},
      {"r2", 0, 2, 1, ""},
      {"r1", 0, 1, 2, ""},
      {"r1", 1, 1, 3, ""},
      {"r1", 5, 0, 0, "session store failed: run sequence is immutable for session s1 and run r1: persisted 1, received 5"},
      {"r3", 10, 10, 1, ""},
      {"r4", 0, 11, 1, ""},
      {"r5", 2, 0, 0, "session store failed: UNIQUE constraint failed: run_records.session_id, run_records.sequence_no"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.run) + " offered " + std::to_string(step.offered));
    const auto before = f.rows();
    auto appended = f.store.append_run_allocated(f.run(step.run, step.offered));
    if (step.error.empty()) {
      ASSERT_TRUE(appended.has_value()) << appended.error().display();
      EXPECT_EQ(appended->sequence_no, step.sequence);
      EXPECT_EQ(appended->revision, step.revision);
      const core::SessionId s("s1");
      const core::RunId r(step.run);
      EXPECT_EQ(await(f.store.load_run(s, r)).value(), *appended);
    } else {
      ASSERT_FALSE(appended.has_value());
      EXPECT_EQ(appended.error().display(), step.error);
      EXPECT_EQ(f.rows(), before);
    }
  }
  const core::SessionId s("s1");
  EXPECT_EQ(sequences(await(f.store.list_runs(s)).value()), (std::vector<std::uint64_t>{1, 2, 10, 11}));
}

TEST(SqliteRuns, AppendsProjectOntoTheSession) {
  RunsFixture f;
  struct Step {
    const char* run;
    DurableRunStatus status;
    std::optional<std::string> head, active, head_success;
  };
  const std::vector<Step> steps = {
      {"r1", DurableRunStatus::running, "r1", "r1", std::nullopt},
      {"r1", DurableRunStatus::completed, "r1", std::nullopt, "r1"},
      {"r2", DurableRunStatus::running, "r2", "r2", "r1"},
      {"r2", DurableRunStatus::failed, "r2", std::nullopt, "r1"},
  };
  std::uint64_t revision = f.session().revision;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.run) + " " + std::string(session::status_text(step.status)));
    f.clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(f.store.append_run_allocated(f.run(step.run, 0, step.status)).has_value());
    const auto session = f.session();
    auto id = [](const std::optional<core::RunId>& run) {
      return run ? std::optional(run->str()) : std::nullopt;
    };
    EXPECT_EQ(id(session.head_run_id), step.head);
    EXPECT_EQ(id(session.active_run_id), step.active);
    EXPECT_EQ(id(session.head_success_run_id), step.head_success);
    EXPECT_EQ(session.revision, ++revision);
    EXPECT_EQ(session.updated_at, f.clock->now());
  }
}

TEST(SqliteRuns, RefusedAppendsAndMissingRecords) {
  RunsFixture f;
  auto failed = f.run("r1", 0, DurableRunStatus::failed);
  failed.terminal_error.reset();
  // Refused before the lock is taken: the test holds it meanwhile.
  {
    auto guard = f.store.lock();
    auto refused = std::async(std::launch::async, [&] { return f.store.append_run_allocated(failed); });
    ASSERT_EQ(refused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(refused.get().error().display(),
              "session store failed: invalid run state for r1: failed run requires a terminal diagnostic");
  }
  auto orphan = run_at("s9", "r1");
  EXPECT_EQ(await(f.store.append_run(orphan)), std::unexpected(SessionStoreError::not_found("s9")));
  const core::SessionId s("s1");
  const core::RunId r("r9");
  EXPECT_EQ(await(f.store.load_run(s, r)).error().display(), "session record not found: s1:r9");
  EXPECT_EQ(f.count("run_records"), 0);
}

TEST(SqliteRuns, LegacyStatusUpdate) {
  RunsFixture f;
  auto running = f.run("r1", 0, DurableRunStatus::running);
  running.output_preview = "partial";
  ASSERT_TRUE(await(f.store.append_run(running)));
  const core::SessionId s("s1");
  const core::RunId r("r1");
  f.clock->set(at(2000));
  ASSERT_TRUE(await(f.store.update_run_status(s, r, DurableRunStatus::failed, "ignored")));
  const auto after = await(f.store.load_run(s, r)).value();
  EXPECT_EQ(after.status, DurableRunStatus::failed);
  EXPECT_EQ(after.terminal_error, (session::RunTerminalError{"legacy_status_update_failed", "run failed"}));
  EXPECT_EQ(after.output_preview, std::nullopt);
  EXPECT_EQ(after.revision, 2u);
  EXPECT_EQ(after.updated_at, at(2000));
  EXPECT_EQ(f.session().active_run_id, std::nullopt);

  const auto before = f.rows();
  f.clock->set(at(3000));
  ASSERT_TRUE(await(f.store.update_run_status(s, r, DurableRunStatus::failed, std::nullopt)));
  EXPECT_EQ(f.rows(), before);

  const core::RunId missing("r9");
  EXPECT_EQ(await(f.store.update_run_status(s, missing, DurableRunStatus::running, std::nullopt)),
            std::unexpected(SessionStoreError::not_found("s1:r9")));
}

TEST(SqliteRuns, RecentRunsAndPages) {
  RunsFixture f;
  for (const auto* id : {"r1", "r2", "r3", "r4", "r5"}) ASSERT_TRUE(f.store.append_run_allocated(f.run(id)));
  const core::SessionId s("s1");
  EXPECT_EQ(sequences(await(f.store.list_recent_runs(s, 2)).value()), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_TRUE(await(f.store.list_recent_runs(s, 0)).value().empty());

  struct Page {
    std::vector<std::uint64_t> runs;
    std::optional<std::uint64_t> next;
    bool more;
  };
  auto page = [&](std::optional<std::uint64_t> before) {
    const auto query = session::RunPageQuery::create(before, 2).value();
    auto got = await(f.store.list_run_page(s, query)).value();
    return Page{sequences(got.runs), got.next_key, got.has_more};
  };
  const std::vector<std::pair<std::optional<std::uint64_t>, Page>> walk = {
      {std::nullopt, {{5, 4}, 4, true}},
      {4, {{3, 2}, 2, true}},
      {2, {{1}, 1, false}},
      {1, {{}, 1, false}},
  };
  for (const auto& [before, expected] : walk) {
    const auto got = page(before);
    EXPECT_EQ(got.runs, expected.runs);
    EXPECT_EQ(got.next, expected.next);
    EXPECT_EQ(got.more, expected.more);
  }
  const auto huge = session::RunPageQuery::create(std::uint64_t{1} << 63, 2).value();
  EXPECT_EQ(await(f.store.list_run_page(s, huge)).error().display(),
            "session store failed: out of range integral type conversion attempted");
  EXPECT_EQ(await(f.store.list_recent_runs(s, std::numeric_limits<std::size_t>::max())).error().display(),
            "session store failed: out of range integral type conversion attempted");
}

TEST(SqliteRuns, StoredRunsThatCannotBeUsed) {
  RunsFixture f;
  ASSERT_TRUE(f.store.append_run_allocated(f.run("r1")));
  const core::SessionId s("s1");
  const core::RunId r("r1");

  auto stored = await(f.store.load_run(s, r)).value();
  stored.config_snapshot = session::RuntimeConfigSnapshotRef{.generation = 0, .etag = "e", .materialization_digest = "d"};
  f.execute("UPDATE run_records SET record = ?1", sqlite::serialize_json_record(stored).value());
  const std::string provenance = "session store failed: runtime config generation must be positive";
  EXPECT_EQ(await(f.store.load_run(s, r)).error().display(), provenance);
  EXPECT_EQ(await(f.store.list_runs(s)).error().display(), provenance);
  EXPECT_EQ(await(f.store.list_recent_runs(s, 3)).error().display(), provenance);
  const auto query = session::RunPageQuery::create(std::nullopt, 3).value();
  EXPECT_EQ(await(f.store.list_run_page(s, query)).error().display(), provenance);

  stored.config_snapshot.reset();
  stored.revision = std::numeric_limits<std::uint64_t>::max();
  f.execute("UPDATE run_records SET record = ?1", sqlite::serialize_json_record(stored).value());
  EXPECT_EQ(f.store.append_run_allocated(f.run("r1")).error().display(), "session store failed: run r1 revision overflow");

  EXPECT_EQ(f.store.append_run_allocated(f.run("r2", std::uint64_t{1} << 63)).error().display(),
            "session store failed: out of range integral type conversion attempted");
  EXPECT_EQ(f.count("run_records"), 1);
}

TEST(SqliteRuns, TwoConnectionsAllocateDistinctConsecutiveNumbers) {
  const testing::ScratchDir dir;
  const auto path = dir.file("runs.db");
  auto first = SqliteSessionStore::open(path).value();
  auto second = SqliteSessionStore::open(path).value();
  ASSERT_TRUE(await(first.save_session(session_at("s1"))));
  constexpr int kEach = 20;
  auto append = [](const SqliteSessionStore& store, const std::string& prefix) {
    std::vector<std::uint64_t> got;
    for (int i = 0; i < kEach; ++i) got.push_back(store.append_run_allocated(run_at("s1", prefix + std::to_string(i))).value().sequence_no);
    return got;
  };
  auto a = std::async(std::launch::async, append, std::cref(first), "a");
  auto b = std::async(std::launch::async, append, std::cref(second), "b");
  std::set<std::uint64_t> all;
  for (auto n : a.get()) all.insert(n);
  for (auto n : b.get()) all.insert(n);
  ASSERT_EQ(all.size(), 2u * kEach);
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), 2u * kEach);
}

}  // namespace
}  // namespace quorvantis::storage
