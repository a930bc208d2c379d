#include "quorvantis/storage/store/maintenance_batches.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/storage/store/background_testing.hpp"
#include "quorvantis/storage/store/coordination_testing.hpp"

namespace quorvantis::storage {
namespace {

using session::DurableRunStatus;
using namespace testing;

// Attempts, claims and admissions that every maintenance pass has work in, more items than the
// small batch holds. Seeded the same way in every store.
void seed_maintenance_work(SqliteSessionStore& store) {
  seed_parent(store);
  // Orphans once the clock passes 1060.
  for (const auto* id : {"o3", "o1", "o2"}) start_attempt(store, id, std::string("agent-") + id);
  auto live = acceptance("live", "agent-live");
  live.owner_lease.lease_expires_at = at(5000);
  write_attempt(store, live, true);
  // Finished attempts, retained a day from their end; three hold delivery claims: one past its
  // deadline with no run, one before its deadline, one held by a run with a live admission.
  for (int i = 1; i <= 5; ++i) {
    const auto id = "f" + std::to_string(i);
    finish_attempt(store, id, "agent-" + id, at(1010 + i));
  }
  const auto claim = [&](const std::string& attempt_id, std::optional<std::string> run, base::Timestamp deadline) {
    const session::DurableBackgroundSubagentDeliveryClaim delivery{
        .claim_id = "c-" + attempt_id, .continuation_run_id = run, .deadline = deadline};
    ASSERT_TRUE(await(store.claim_background_subagent_delivery(attempt_id, delivery)).has_value());
  };
  claim("f1", std::nullopt, at(1050));
  claim("f2", std::nullopt, at(2000));
  seed_run(store, "rc", DurableRunStatus::running);
  seed_admission(store, "rc", at(1600));
  claim("f3", "rc", at(1050));
  // Sessions whose admissions expire at 1060, and one that lives on.
  for (int i = 2; i <= 5; ++i) {
    const auto session = "s" + std::to_string(i);
    const auto run = "r" + std::to_string(i);
    seed_parent(store, session, run);
    seed_admission(store, run, i == 5 ? at(5000) : at(1060), session);
  }
}

// Every row a pass may change.
std::string maintained_rows(const StoreFixture& f) {
  std::string out;
  for (const auto* query : {
           "SELECT group_concat(attempt_id || ':' || record || ':' || ifnull(terminal_fingerprint, '-'), '\n') FROM "
           "(SELECT * FROM background_subagent_records ORDER BY attempt_id)",
           "SELECT group_concat(artifact, '\n') FROM (SELECT artifact FROM background_subagent_artifacts ORDER BY 1)",
           "SELECT group_concat(record, '\n') FROM (SELECT record FROM run_admissions ORDER BY session_id)",
           "SELECT group_concat(record, '\n') FROM (SELECT record FROM run_records ORDER BY session_id, run_id)",
           "SELECT group_concat(record, '\n') FROM (SELECT record FROM session_records ORDER BY session_id)",
           "SELECT group_concat(record, '\n') FROM\n"
           "(SELECT record FROM host_event_publication_outbox ORDER BY enqueue_sequence)",
       }) {
    out += f.text(query);
    out += "\n--\n";
  }
  return out;
}

template <class T>
std::vector<std::string> texts(const StoreResult<std::vector<T>>& result) {
  std::vector<std::string> out;
  if (!result) return {result.error().display()};
  for (const auto& item : *result) out.push_back(base::to_json_text(item));
  return out;
}

TEST(MaintenanceBatches, ABatchedPassEndsAsOneTransactionOverEverythingWould) {
  struct Pass {
    const char* name;
    std::function<std::vector<std::string>(SqliteSessionStore&)> run;
    std::size_t changed;
    // What a second pass still finds.
    std::size_t left;
  };
  const std::vector<Pass> passes = {
      {"reconciliation",
       [](SqliteSessionStore& store) { return texts(await(store.reconcile_background_subagents("local", at(1100)))); },
       // o1, o2, o3 and f1; f3's run still holds its claim.
       4, 0},
      {"retention",
       [](SqliteSessionStore& store) {
         return texts(await(store.expire_background_subagent_retention("local", at(1015 + 86400), 4)));
       },
       // Five are due: the limit leaves the last one.
       4, 1},
      {"expiry sweep",
       [](SqliteSessionStore& store) {
         return texts(await(store.reconcile_expired_run_admissions("local", at(1100))));
       },
       3, 0},
  };
  for (const auto& pass : passes) {
    SCOPED_TRACE(pass.name);
    StoreFixture whole;
    StoreFixture batched;
    seed_maintenance_work(whole.store);
    seed_maintenance_work(batched.store);
    ASSERT_EQ(maintained_rows(batched), maintained_rows(whole));
    auto one_batch = whole.store.with_maintenance_batch(1000);
    auto small_batches = batched.store.with_maintenance_batch(2);

    const auto expected = pass.run(one_batch);
    EXPECT_EQ(expected.size(), pass.changed);
    EXPECT_EQ(pass.run(small_batches), expected);
    EXPECT_EQ(maintained_rows(batched), maintained_rows(whole));
    EXPECT_EQ(pass.run(small_batches).size(), pass.left);
  }
}

TEST(MaintenanceBatches, AHeartbeatFromAnotherStoreWaitsForOneBatchNotTheWholePass) {
  constexpr int kOrphans = 2000;
  TwoHosts hosts;
  seed_parent(hosts.first);
  auto beating = acceptance("beating", "agent-beating");
  beating.owner_lease.lease_expires_at = at(5000);
  write_attempt(hosts.first, beating, true);
  {
    ASSERT_TRUE(hosts.raw.execute_batch("BEGIN IMMEDIATE").has_value());
    for (int i = 0; i < kOrphans; ++i) {
      auto orphan = advanced(acceptance("o" + std::to_string(i), "agent-" + std::to_string(i)), Execution::running,
                             at(1002));
      ASSERT_TRUE(background::save_background_record(hosts.raw, orphan, true).has_value());
    }
    ASSERT_TRUE(hosts.raw.execute_batch("COMMIT").has_value());
  }
  auto maintaining = hosts.first.with_maintenance_batch(32);
  auto pass = std::async(std::launch::async,
                         [&] { return await(maintaining.reconcile_background_subagents("local", at(1100))); });
  // Well into the pass before the heartbeat starts.
  while (hosts.first.tracker().in_flight() == 0) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const auto beat = await(hosts.second.heartbeat_background_subagent("beating", "host-a", 1, at(6000)));
  ASSERT_TRUE(beat.has_value()) << beat.error().display();
  EXPECT_EQ(pass.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the heartbeat waited for the whole pass";
  const auto changed = pass.get();
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  EXPECT_EQ(changed->size(), static_cast<std::size_t>(kOrphans));
  EXPECT_EQ(await(hosts.first.load_background_subagent("beating"))->owner_lease.lease_expires_at, at(6000));
}

TEST(MaintenanceBatches, AWriterOfThisProcessEndsTheBatchAfterTheItemInHand) {
  TwoHosts hosts;
  std::vector<int> items(40);
  for (int i = 0; i < 40; ++i) items[i] = i;
  std::atomic<bool> wrote{false};
  std::thread writer;
  // What each item saw of the other writer: with the whole pass in one batch it would get in only
  // after the last item. The writer says so while it holds the lock, so every item after it sees
  // it, however late its thread runs again after the commit.
  std::vector<bool> seen;
  auto change = [&](sqlite::Connection& connection, const int& item) -> StoreResult<std::optional<int>> {
    if (item == 0) {
      const auto waits = connection.lock_waits();
      writer = std::thread([&] {
        EXPECT_TRUE(hosts.raw.execute_batch("BEGIN IMMEDIATE").has_value());
        wrote = true;
        EXPECT_TRUE(hosts.raw.execute_batch("COMMIT").has_value());
      });
      while (connection.lock_waits() == waits) std::this_thread::yield();
    }
    seen.push_back(wrote);
    return std::optional(item * 2);
  };
  const auto changed = await(change_in_batches(hosts.first.with_maintenance_batch(1000), items, change));
  writer.join();
  ASSERT_TRUE(changed.has_value()) << changed.error().display();
  std::vector<int> doubled;
  for (int i = 0; i < 40; ++i) doubled.push_back(i * 2);
  EXPECT_EQ(*changed, doubled);
  ASSERT_EQ(seen.size(), 40u);
  EXPECT_FALSE(seen.front());
  EXPECT_TRUE(seen.back()) << "the writer waited for the whole batch";
}

}  // namespace
}  // namespace quorvantis::storage
