#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::DurableRunStatus;
using testing::at;
using testing::await;

// A run of `session` started by the ordinary road (its first checkpoint), in `lifecycle`.
void start_run(SqliteSessionStore store, const std::string& session, const std::string& run,
               core::RunLifecycle lifecycle = core::RunLifecycle::running) {
  auto checkpoint = testing::checkpoint_at("ckpt_" + run, 1, run);
  checkpoint.resume.status = lifecycle;
  ASSERT_TRUE(await(store.commit_checkpoint(core::SessionId(session), checkpoint)));
}

session::RunRecord run_of(SqliteSessionStore store, const std::string& session, const std::string& run) {
  return await(store.load_run(core::SessionId(session), core::RunId(run))).value();
}

session::SessionRecord session_of(SqliteSessionStore store, const std::string& session) {
  return await(store.load_session(core::SessionId(session))).value();
}

// An expired lease of another run of the session, left for the expiry sweep.
void hold_by_expired_lease(const testing::StoreFixture& f, const std::string& session) {
  const session::RunAdmissionLease lease{.target = {.namespace_id = "local", .session_id = session, .run_id = "rx"},
                                         .admission_id = "adm_1",
                                         .host_instance_id = "host_1",
                                         .fencing_generation = 1,
                                         .lease_expires_at = at(0)};
  f.execute("INSERT INTO run_admissions (namespace_id, session_id, run_id, generation, host_instance_id, "
            "lease_expires_at, record) VALUES ('local', ?1, 'rx', 1, 'host_1', ?2, ?3)",
            session, format_column_time(at(0)), sqlite::serialize_json_record(lease).value());
}

// A process killed in an ordinary run leaves it its session's active run, in no lease. The pass
// ends each such run that nothing has written for a lease's length, page after page, and leaves
// every other active run; a session it cannot read does not stop it.
TEST(UnownedRuns, ThePassEndsTheRunsLeftForALeasesLength) {
  testing::StoreFixture f;
  auto store = f.store.with_maintenance_batch(2);  // three pages
  start_run(store, "s1", "dead1");
  start_run(store, "s3", "gone");
  start_run(store, "s4", "waits", core::RunLifecycle::waiting);
  start_run(store, "s5", "leased");
  hold_by_expired_lease(f, "s5");
  start_run(store, "s6", "dead6");
  f.execute("DELETE FROM run_records WHERE run_id = 'gone'");  // s3 names a run it cannot load
  f.clock->advance(std::chrono::seconds(1));
  start_run(store, "s2", "recent");
  f.clock->advance(std::chrono::seconds(29));
  const auto before = session_of(store, "s1");

  const auto ended = await(store.reclaim_unowned_runs());
  ASSERT_TRUE(ended) << ended.error().display();
  const std::vector<session::ManagedRunTarget> expected = {
      {.namespace_id = "local", .session_id = "s1", .run_id = "dead1"},
      {.namespace_id = "local", .session_id = "s6", .run_id = "dead6"}};
  EXPECT_EQ(*ended, expected);

  struct Case {
    const char* session;
    const char* run;
    DurableRunStatus status;
    bool still_active;
  };
  const std::vector<Case> cases = {
      {"s1", "dead1", DurableRunStatus::cancelled, false},  {"s2", "recent", DurableRunStatus::running, true},
      {"s4", "waits", DurableRunStatus::waiting, true},     {"s5", "leased", DurableRunStatus::running, true},
      {"s6", "dead6", DurableRunStatus::cancelled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    const auto run = run_of(store, c.session, c.run);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(session_of(store, c.session).active_run_id.has_value(), c.still_active);
    if (c.status != DurableRunStatus::cancelled) continue;
    ASSERT_TRUE(run.terminal_error.has_value());
    EXPECT_EQ(run.terminal_error->code, "admission_lease_expired");
    EXPECT_EQ(run.terminal_error->message, "interrupted after host lease expired");
    EXPECT_EQ(run.output_preview, "interrupted after host lease expired");
    EXPECT_EQ(run.updated_at, f.clock->now());
  }
  const auto after = session_of(store, "s1");
  EXPECT_EQ(after.revision, before.revision + 1);
  EXPECT_EQ(after.updated_at, f.clock->now());
  EXPECT_EQ(session_of(store, "s3").active_run_id, core::RunId("gone"));
  EXPECT_EQ(f.count("host_event_publication_outbox"), 4);  // each run's change and its output

  // Nothing is left to end: a second pass changes nothing.
  const auto outbox = f.text("SELECT group_concat(record, ';') FROM host_event_publication_outbox");
  EXPECT_EQ(await(store.reclaim_unowned_runs()).value(), std::vector<session::ManagedRunTarget>{});
  EXPECT_EQ(f.text("SELECT group_concat(record, ';') FROM host_event_publication_outbox"), outbox);
}

// The pass ends a run exactly as the session's next run would: the same run record and the same
// announcements.
TEST(UnownedRuns, ThePassEndsARunAsTheNextRunOfItsSessionWould) {
  testing::StoreFixture by_pass;
  testing::StoreFixture by_next_run;
  for (const auto* f : {&by_pass, &by_next_run}) {
    start_run(f->store, "s1", "dead");
    f->clock->advance(std::chrono::seconds(30));
  }
  ASSERT_EQ(await(by_pass.store.reclaim_unowned_runs()).value().size(), 1u);
  start_run(by_next_run.store, "s1", "next");

  EXPECT_EQ(run_of(by_pass.store, "s1", "dead"), run_of(by_next_run.store, "s1", "dead"));
  const std::string outbox = "SELECT group_concat(record, ';') FROM host_event_publication_outbox";
  EXPECT_EQ(by_pass.text(outbox), by_next_run.text(outbox));
}

bool renew(SqliteSessionStore store, const std::string& session, const std::string& run) {
  auto renewed = await(store.renew_unowned_run(core::SessionId(session), core::RunId(run)));
  EXPECT_TRUE(renewed) << renewed.error().display();
  return renewed.value_or(false);
}

// A run whose owner renews it stays its owner's however long ago it was last written: neither the
// pass nor the next run of its session ends it, and its record is left as it was. Once the
// renewals stop, it is ended a lease's length after the last one, as a run never renewed is after
// its last write.
TEST(UnownedRuns, ARenewedRunStaysItsOwnersUntilItsRenewalsStop) {
  using Targets = std::vector<session::ManagedRunTarget>;
  testing::StoreFixture f;
  const auto& store = f.store;
  start_run(store, "s1", "long");
  start_run(store, "s2", "stopped");
  start_run(store, "s3", "dead");
  const auto written = run_of(store, "s1", "long");
  const auto renew_long_at = [&](int from, int to) {
    for (int t = from; t <= to; t += 10) {
      f.clock->set(at(1000 + t));
      EXPECT_TRUE(renew(store, "s1", "long"));
      if (t <= 20) {
        EXPECT_TRUE(renew(store, "s2", "stopped"));
      }
    }
  };
  renew_long_at(10, 40);
  f.clock->set(at(1049));  // "stopped" was last renewed 29 s ago
  EXPECT_EQ(await(store.reclaim_unowned_runs()).value(),
            (Targets{{.namespace_id = "local", .session_id = "s3", .run_id = "dead"}}));
  f.clock->set(at(1050));
  EXPECT_EQ(await(store.reclaim_unowned_runs()).value(),
            (Targets{{.namespace_id = "local", .session_id = "s2", .run_id = "stopped"}}));
  renew_long_at(50, 60);
  f.clock->set(at(1089));
  EXPECT_EQ(await(store.reclaim_unowned_runs()).value(), Targets{});
  start_run(store, "s1", "next");
  EXPECT_EQ(run_of(store, "s1", "long"), written);
  EXPECT_EQ(run_of(store, "s2", "stopped").status, DurableRunStatus::cancelled);
}

// There is nothing to renew in a run that is gone, ended or waiting: the renewal says so and writes
// nothing.
TEST(UnownedRuns, ARunThatIsNoLongerActiveIsNotRenewed) {
  testing::StoreFixture f;
  const auto& store = f.store;
  start_run(store, "s1", "waits", core::RunLifecycle::waiting);
  start_run(store, "s2", "ended", core::RunLifecycle::completed);
  start_run(store, "s3", "dead");
  f.clock->advance(std::chrono::seconds(30));
  ASSERT_EQ(await(store.reclaim_unowned_runs()).value().size(), 1u);
  f.clock->advance(std::chrono::seconds(1));
  const std::string rows = "SELECT group_concat(record || updated_at, ';') FROM run_records";
  const auto before = f.text(rows);
  for (const auto& [session, run] : std::vector<std::pair<std::string, std::string>>{
           {"s1", "waits"}, {"s2", "ended"}, {"s3", "dead"}, {"s1", "missing"}, {"s9", "missing"}}) {
    EXPECT_FALSE(renew(store, session, run)) << session << " " << run;
  }
  EXPECT_EQ(f.text(rows), before);
}

// Opening the file starts the pass, off the open's path: the run a killed process left is ended
// without any run or resume of its session.
TEST(UnownedRuns, OpeningTheFileEndsTheRunsOfDeadProcesses) {
  testing::ScratchDir dir;
  const auto path = dir.file("store.db");
  {
    auto first = SqliteSessionStore::open(path, std::make_shared<base::ManualClock>(at(1000)));
    ASSERT_TRUE(first);
    start_run(*first, "s1", "dead");
  }
  auto reopened = SqliteSessionStore::open(path, std::make_shared<base::ManualClock>(at(1030)));
  ASSERT_TRUE(reopened);
  auto run = run_of(*reopened, "s1", "dead");
  for (int i = 0; i < 3000 && run.status == DurableRunStatus::running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    run = run_of(*reopened, "s1", "dead");
  }
  EXPECT_EQ(run.status, DurableRunStatus::cancelled);
  EXPECT_EQ(session_of(*reopened, "s1").active_run_id, std::nullopt);
}

// A closed store lets go of its file at once, with or without a pass at work: an outside reader
// that opens the file right after the caller's last handle went never finds it locked. A pass that
// the close cut short leaves the rest to the next open.
TEST(UnownedRuns, AClosedStoreLetsGoOfItsFileAtOnce) {
  struct Case {
    const char* name;
    int abandoned_runs;
  };
  const std::vector<Case> cases = {{"nothing to reclaim", 0}, {"runs to reclaim", 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 10; ++round) {
      testing::ScratchDir dir;
      const auto path = dir.file("store.db");
      {
        auto first = SqliteSessionStore::open(path, std::make_shared<base::ManualClock>(at(1000)));
        ASSERT_TRUE(first);
        for (int i = 0; i < c.abandoned_runs; ++i) {
          start_run(*first, "s" + std::to_string(i), "dead" + std::to_string(i));
        }
      }
      {
        auto reopened = SqliteSessionStore::open(path, std::make_shared<base::ManualClock>(at(1030)));
        ASSERT_TRUE(reopened);
      }
      // The last connection's close removes the log file: the store let go of it.
      EXPECT_FALSE(std::filesystem::exists(path + "-wal")) << "round " << round;
      std::string read;
      try {
        read = testing::sqlite3_tool(path, "PRAGMA journal_mode;\n");
      } catch (const std::exception& failed) {
        read = failed.what();
      }
      ASSERT_EQ(read, "wal\n") << "round " << round;
      if (c.abandoned_runs == 0 || round > 0) continue;
      auto next = SqliteSessionStore::open(path, std::make_shared<base::ManualClock>(at(1030)));
      ASSERT_TRUE(next);
      const auto runs_left = [&] {
        int left = 0;
        for (int i = 0; i < c.abandoned_runs; ++i) left += session_of(*next, "s" + std::to_string(i)).active_run_id ? 1 : 0;
        return left;
      };
      for (int i = 0; i < 3000 && runs_left() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_EQ(runs_left(), 0);
    }
  }
}

}  // namespace
}  // namespace quorvantis::storage
