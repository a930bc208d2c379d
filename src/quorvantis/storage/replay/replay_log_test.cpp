#include "quorvantis/storage/replay/replay_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/store_testing.hpp"
#include "quorvantis/stream/replay_order_testing.hpp"

namespace quorvantis::storage {
namespace {

using stream::ReplayCursor;
using stream::ReplayCursorFamily;
using stream::ReplayEvent;
using stream::ReplayScope;
using testing::at;
using testing::await;

const ReplayScope kScope("run:r1");

ReplayEvent raw_event(std::uint64_t sequence, std::string note = "n", ReplayScope scope = kScope) {
  return ReplayEvent{.scope = std::move(scope), .sequence = sequence, .timestamp = at(0, 1'500'000),
                     .event = stream::ReplayRaw{base::Json{{"note", std::move(note)}}}};
}

ReplayEvent display_event(std::uint64_t sequence, std::string text) {
  stream::DisplayMessage message;
  message.sequence = sequence;
  message.session_id = "s1";
  message.run_id = "r1";
  message.timestamp = at(static_cast<std::int64_t>(sequence));
  message.payload = {{"text", std::move(text)}};
  return ReplayEvent::display(kScope, std::move(message));
}

ReplayCursor cursor_at(std::uint64_t sequence, ReplayCursorFamily family = ReplayCursorFamily::replay_event,
                       ReplayScope scope = kScope) {
  return ReplayCursor{.family = family, .scope = std::move(scope), .sequence = sequence};
}

std::vector<std::uint64_t> sequences(const std::vector<ReplayEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& event : events) out.push_back(event.sequence);
  return out;
}

std::vector<std::uint64_t> sequences(const std::deque<ReplayEvent>& events) {
  return sequences(std::vector<ReplayEvent>(events.begin(), events.end()));
}

// Everything the subscription's live receiver holds right now, without waiting.
std::vector<ReplayEvent> drain_live(stream::ReplaySubscription& subscription) {
  std::vector<ReplayEvent> out;
  for (auto next = subscription.receiver.try_recv(); next; next = subscription.receiver.try_recv()) {
    out.push_back(std::move(*next));
  }
  return out;
}

SqliteStorage open_storage(const std::string& path) {
  return SqliteStorage::from_connection(sqlite::open_sqlite_connection(path).value()).value();
}

// The single value `sql` selects, as text.
std::string rows(const SqliteReplayEventLog& log, const std::string& sql) {
  auto guard = log.replay_lock().value();
  auto statement = guard->prepare("SELECT CAST((" + sql + ") AS TEXT)").value();
  EXPECT_TRUE(statement.step().value());
  return statement.optional_text(0).value().value_or("<none>");
}

TEST(SqliteReplayEventLog, AppendStoresAndBroadcastsOncePerPositionUnderTheArgumentScope) {
  auto log = SqliteReplayEventLog::in_memory().value();
  auto subscription = await(log.subscribe(kScope, std::nullopt)).value();

  ASSERT_TRUE(await(log.append(kScope, raw_event(1, "n", ReplayScope("elsewhere")))));
  ASSERT_TRUE(await(log.append(kScope, raw_event(1, "n", ReplayScope("elsewhere")))));
  const auto stored = await(log.replay_after(kScope, std::nullopt, std::nullopt)).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], raw_event(1));
  EXPECT_EQ(rows(log, "SELECT group_concat(scope || '/' || sequence_no || '/' || created_at) FROM replay_events"),
            "run:r1/1/2026-07-21T10:15:00.001500+00:00");
  EXPECT_EQ(rows(log, "SELECT json_extract(record, '$.payload.scope') FROM replay_events"), "run:r1");

  const auto conflict = await(log.append(kScope, raw_event(1, "other")));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().display(), "stream operation failed: replay event conflict for scope run:r1 at sequence 1");
  EXPECT_EQ(await(log.replay_after(kScope, std::nullopt, std::nullopt)).value(), stored);

  const auto live = drain_live(subscription);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], raw_event(1));
}

TEST(SqliteReplayEventLog, ALogOpenedAnewOnTheFileBroadcastsAStoredEventOnce) {
  const testing::ScratchDir dir;
  const auto path = dir.file("replay.db");
  {
    auto first = open_storage(path).replay_event_log();
    ASSERT_TRUE(await(first.append(kScope, raw_event(1))));
  }
  const auto storage = open_storage(path);
  auto log = storage.replay_event_log();
  auto subscription = await(log.subscribe(kScope, std::nullopt)).value();
  EXPECT_EQ(sequences(subscription.backlog), std::vector<std::uint64_t>{1});
  ASSERT_TRUE(await(log.append(kScope, raw_event(1))));
  ASSERT_TRUE(await(log.append(kScope, raw_event(1))));
  EXPECT_EQ(sequences(drain_live(subscription)), std::vector<std::uint64_t>{1});
  EXPECT_EQ(rows(log, "SELECT COUNT(*) FROM replay_events"), "1");
}

TEST(SqliteReplayEventLog, ReplayAfterACursorWithALimit) {
  auto log = SqliteReplayEventLog::in_memory().value();
  for (std::uint64_t s = 1; s <= 5; ++s) ASSERT_TRUE(await(log.append(kScope, raw_event(s))));

  const std::string range = "stream operation failed: out of range integral type conversion attempted";
  struct Case {
    std::string name;
    std::optional<ReplayCursor> cursor;
    std::optional<std::size_t> limit;
    std::vector<std::uint64_t> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"everything", std::nullopt, std::nullopt, {1, 2, 3, 4, 5}, ""},
      {"limit 0", cursor_at(1), 0, {}, ""},
      {"limit 2", cursor_at(1), 2, {2, 3}, ""},
      {"limit 2^63", cursor_at(1), std::size_t{1} << 63, {}, range},
      {"start 2^63", cursor_at(std::numeric_limits<std::int64_t>::max()), std::nullopt, {}, range},
      {"display cursor", cursor_at(1, ReplayCursorFamily::display), std::nullopt, {},
       "invalid replay cursor: cursor family display does not match requested family replay_event"},
      {"cursor of another scope", cursor_at(1, ReplayCursorFamily::replay_event, ReplayScope("run:r2")),
       std::nullopt, {}, "invalid replay cursor: cursor scope run:r2 does not match requested scope run:r1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto events = await(log.replay_after(kScope, c.cursor, c.limit));
    if (!c.error.empty()) {
      ASSERT_FALSE(events.has_value());
      EXPECT_EQ(events.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(events.has_value()) << events.error().display();
    EXPECT_EQ(sequences(*events), c.expected);
    const auto caught_up = await(log.catch_up_after(kScope, c.cursor, c.limit));
    EXPECT_EQ(caught_up, events);
  }
}

TEST(SqliteReplayEventLog, SubscriptionsRegisterLiveThenSeedFromTheDatabase) {
  const auto storage = SqliteStorage::from_connection(sqlite::open_in_memory_sqlite_connection().value()).value();
  auto log = storage.replay_event_log();
  for (std::uint64_t s = 1; s <= 4; ++s) ASSERT_TRUE(await(log.append(kScope, raw_event(s))));

  const auto refused =
      await(log.subscribe(kScope, cursor_at(1, ReplayCursorFamily::replay_event, ReplayScope("run:r2"))));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid replay cursor: cursor scope run:r2 does not match requested scope run:r1");
  EXPECT_EQ(storage.live_replay_log().subscriber_count(), 0u);

  auto subscription = await(log.subscribe(kScope, cursor_at(2))).value();
  EXPECT_EQ(storage.live_replay_log().subscriber_count(), 1u);
  EXPECT_TRUE(subscription.backlog_initialized);
  EXPECT_EQ(sequences(subscription.backlog), (std::vector<std::uint64_t>{3, 4}));

  // A second log of the same storage delivers to the same subscribers.
  auto other = storage.replay_event_log();
  ASSERT_TRUE(await(other.append(kScope, raw_event(5))));
  EXPECT_EQ(sequences(drain_live(subscription)), std::vector<std::uint64_t>{5});
}

TEST(SqliteReplayEventLog, ASubscriberOpenedDuringAppendsSeesEachEventOnceInOrder) {
  constexpr std::uint64_t kEvents = 500;
  auto log = SqliteReplayEventLog::in_memory().value();
  std::atomic<bool> failed = false;
  std::thread writer([&] {
    for (std::uint64_t s = 1; s <= kEvents; ++s) {
      if (!await(log.append(kScope, raw_event(s)))) failed = true;
    }
  });
  while (await(log.replay_after(kScope, std::nullopt, std::nullopt))->size() < 50) std::this_thread::yield();
  auto subscription = await(log.subscribe(kScope, std::nullopt)).value();
  std::vector<std::uint64_t> seen;
  async::block_on([&]() -> boost::asio::awaitable<void> {
    while (seen.empty() || seen.back() < kEvents) {
      auto next = co_await subscription.next();
      if (!next.has_value() || !next->has_value()) break;
      seen.push_back((*next)->sequence);
    }
  }());
  writer.join();
  EXPECT_FALSE(failed);
  ASSERT_EQ(seen.size(), kEvents);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1);
}

TEST(SqliteReplayEventLog, ConcurrentWritersReachEverySubscriberOnceInSequenceOrder) {
  constexpr std::uint64_t kEvents = 10'000;
  auto log = SqliteReplayEventLog::in_memory().value();
  const auto followed = stream::testing::follow_concurrent_appends(
      log, kScope, [](std::uint64_t s) { return raw_event(s); }, 8, 3, kEvents);
  EXPECT_EQ(followed.failed_appends, 0u);
  for (const auto& seen : followed.seen) EXPECT_EQ(stream::testing::departure_from_sequence(seen, kEvents), "");
}

TEST(SqliteReplayEventLog, CompactSnapshotsBuiltAndSaved) {
  auto log = SqliteReplayEventLog::in_memory().value();
  const auto empty = await(log.compact_snapshot(kScope)).value();
  EXPECT_EQ(empty, (stream::ReplaySnapshot{.scope = kScope}));

  ASSERT_TRUE(await(log.append(kScope, display_event(1, "one"))));
  ASSERT_TRUE(await(log.append(kScope, raw_event(2))));
  ASSERT_TRUE(await(log.append(kScope, display_event(3, "three"))));
  const auto built = await(log.compact_snapshot(kScope)).value();
  EXPECT_EQ(built.revision, 3u);
  EXPECT_EQ(built.cursor, cursor_at(3));
  ASSERT_EQ(built.display_messages.size(), 2u);
  EXPECT_EQ(built.display_messages[0].payload, (base::Json{{"text", "one"}}));
  EXPECT_EQ(built.display_messages[1].payload, (base::Json{{"text", "three"}}));
  EXPECT_TRUE(built.metadata.empty());
  EXPECT_EQ(rows(log, "SELECT COUNT(*) FROM replay_snapshot_records"), "0");

  auto display_cursor = built;
  display_cursor.cursor = cursor_at(3, ReplayCursorFamily::display);
  const auto refused = log.save_snapshot(kScope, display_cursor);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "invalid replay cursor: cursor family display does not match requested family replay_event");
  EXPECT_EQ(rows(log, "SELECT COUNT(*) FROM replay_snapshot_records"), "0");

  auto saved = built;
  saved.revision = 7;
  saved.metadata = {{"by", "test"}};
  ASSERT_TRUE(log.save_snapshot(kScope, saved));
  ASSERT_TRUE(await(log.append(kScope, raw_event(4))));
  EXPECT_EQ(await(log.compact_snapshot(kScope)).value(), saved);
}

TEST(SqliteReplayEventLog, InMemoryLogsShareNeitherRowsNorSubscribers) {
  auto first = SqliteReplayEventLog::in_memory().value();
  auto second = SqliteReplayEventLog::in_memory().value();
  auto watching_second = await(second.subscribe(kScope, std::nullopt)).value();
  ASSERT_TRUE(await(first.append(kScope, raw_event(1))));
  EXPECT_TRUE(await(second.replay_after(kScope, std::nullopt, std::nullopt)).value().empty());
  EXPECT_TRUE(drain_live(watching_second).empty());
  // The same position holds a different event in the other log without conflict.
  EXPECT_TRUE(await(second.append(kScope, raw_event(1, "other"))));
}

}  // namespace
}  // namespace quorvantis::storage
