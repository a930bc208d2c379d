#include "quorvantis/stream/in_memory_replay_log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/stream/in_memory_replay_log_testing.hpp"
#include "quorvantis/stream/replay_order_testing.hpp"

namespace quorvantis::stream {
namespace {

const base::Timestamp kTime = *base::parse_rfc3339("2026-01-01T00:00:00Z");

ReplayEvent event(std::string scope, std::uint64_t sequence, base::Json raw = base::Json::object()) {
  return ReplayEvent{.scope = ReplayScope(std::move(scope)), .sequence = sequence, .timestamp = kTime,
                     .event = ReplayRaw{std::move(raw)}};
}

std::vector<std::uint64_t> sequences(const std::vector<ReplayEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.sequence);
  return out;
}

std::vector<std::uint64_t> sequences(const std::deque<ReplayEvent>& events) {
  return sequences(std::vector<ReplayEvent>(events.begin(), events.end()));
}

ReplayCursor cursor_at(std::string scope, std::uint64_t sequence,
                       ReplayCursorFamily family = ReplayCursorFamily::replay_event) {
  return ReplayCursor{.family = family, .scope = ReplayScope(std::move(scope)), .sequence = sequence};
}

TEST(InMemoryReplayEventLog, AppendStoresOnceAndRefusesConflicts) {
  InMemoryReplayEventLog log;
  auto subscription = log.subscribe_now(ReplayScope("a"), std::nullopt).value();
  ASSERT_TRUE(async::run_local(log.append(ReplayScope("a"), event("a", 1))).has_value());
  ASSERT_TRUE(async::run_local(log.append(ReplayScope("a"), event("a", 1))).has_value());
  const auto conflict = log.append_now(ReplayScope("a"), event("a", 1, {{"x", 1}}));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().display(), "stream operation failed: replay event conflict for scope a at sequence 1");

  EXPECT_EQ(log.replay_after_now(ReplayScope("a"), std::nullopt, std::nullopt).value(),
            std::vector<ReplayEvent>{event("a", 1)});
  // Broadcast once.
  EXPECT_TRUE(subscription.receiver.try_recv().has_value());
  EXPECT_EQ(subscription.receiver.try_recv().error().kind, async::BroadcastRecvError::Kind::empty);

  // The log's scope replaces the event's own.
  ASSERT_TRUE(log.append_now(ReplayScope("a"), event("b", 2)).has_value());
  EXPECT_EQ(log.replay_after_now(ReplayScope("a"), std::nullopt, std::nullopt)->back().scope, ReplayScope("a"));
  EXPECT_TRUE(log.replay_after_now(ReplayScope("b"), std::nullopt, std::nullopt)->empty());
}

TEST(InMemoryReplayEventLog, ReplayAfterOrdersAndCuts) {
  InMemoryReplayEventLog log;
  for (std::uint64_t s : {3, 1, 5, 2, 4}) ASSERT_TRUE(log.append_now(ReplayScope("a"), event("a", s)).has_value());
  struct Case {
    std::optional<ReplayCursor> cursor;
    std::optional<std::size_t> limit;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {1, 2, 3, 4, 5}},
      {cursor_at("a", 2), std::nullopt, {3, 4, 5}},
      {cursor_at("a", 2), 2, {3, 4}},
      {cursor_at("a", 2), 0, {}},
      {cursor_at("a", 5), std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto replayed = async::run_local(log.replay_after(ReplayScope("a"), c.cursor, c.limit));
    ASSERT_TRUE(replayed.has_value());
    EXPECT_EQ(sequences(*replayed), c.expected);
  }
}

TEST(InMemoryReplayEventLog, CursorOfAnotherFamilyIsRefusedEverywhere) {
  InMemoryReplayEventLog log;
  const auto display = cursor_at("a", 1, ReplayCursorFamily::display);
  const std::string text =
      "invalid replay cursor: cursor family display does not match requested family replay_event";
  EXPECT_EQ(async::run_local(log.replay_after(ReplayScope("a"), display, std::nullopt)).error().display(), text);
  EXPECT_EQ(async::run_local(log.catch_up_after(ReplayScope("a"), display, std::nullopt)).error().display(), text);
  EXPECT_EQ(async::run_local(log.subscribe(ReplayScope("a"), display)).error().display(), text);
}

TEST(InMemoryReplayEventLog, SubscribeSeedsTheBacklog) {
  InMemoryReplayEventLog log;
  auto empty = log.subscribe_now(ReplayScope("a"), std::nullopt).value();
  EXPECT_TRUE(empty.backlog.empty());
  EXPECT_FALSE(empty.backlog_initialized);
  EXPECT_TRUE(log.subscribe_now(ReplayScope("a"), cursor_at("a", 0))->backlog_initialized);

  for (std::uint64_t s : {1, 2, 3}) ASSERT_TRUE(log.append_now(ReplayScope("a"), event("a", s)).has_value());
  auto all = log.subscribe_now(ReplayScope("a"), std::nullopt).value();
  EXPECT_EQ(sequences(all.backlog), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(all.backlog_initialized);
  auto after = log.subscribe_now(ReplayScope("a"), cursor_at("a", 1)).value();
  EXPECT_EQ(sequences(after.backlog), (std::vector<std::uint64_t>{2, 3}));
}

TEST(ReplaySubscription, PrependedEventsWinOverTheBacklog) {
  InMemoryReplayEventLog log;
  ASSERT_TRUE(log.append_now(ReplayScope("a"), event("a", 5, {{"old", true}})).has_value());
  ASSERT_TRUE(log.append_now(ReplayScope("a"), event("a", 6)).has_value());
  auto subscription = log.subscribe_now(ReplayScope("a"), cursor_at("a", 3)).value();
  subscription.prepend_backlog({event("a", 4), event("a", 5, {{"new", true}}), event("b", 7), event("a", 2)});
  EXPECT_EQ(sequences(subscription.backlog), (std::vector<std::uint64_t>{4, 5, 6}));
  EXPECT_EQ(std::get<ReplayRaw>(subscription.backlog[1].event).value, (base::Json{{"new", true}}));
}

TEST(InMemoryReplayEventLog, Snapshots) {
  InMemoryReplayEventLog log;
  const ReplaySnapshot other{.scope = ReplayScope("b"), .revision = 1};
  const auto refused = log.save_snapshot(ReplayScope("a"), other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail(), "snapshot scope b does not match requested scope a");

  auto compacted = async::run_local(log.compact_snapshot(ReplayScope("a"))).value();
  EXPECT_EQ(compacted, (ReplaySnapshot{.scope = ReplayScope("a")}));

  ASSERT_TRUE(log.append_now(ReplayScope("a"), event("a", 4)).has_value());
  EXPECT_EQ(async::run_local(log.compact_snapshot(ReplayScope("a")))->cursor, cursor_at("a", 4));

  const ReplaySnapshot saved{.scope = ReplayScope("a"), .revision = 9, .cursor = cursor_at("a", 2)};
  ASSERT_TRUE(log.save_snapshot(ReplayScope("a"), saved).has_value());
  EXPECT_EQ(async::run_local(log.compact_snapshot(ReplayScope("a"))).value(), saved);
}

TEST(InMemoryReplayEventLog, ExceptionInsideTheLockPoisonsTheLog) {
  InMemoryReplayEventLog log;
  ASSERT_TRUE(log.append_now(ReplayScope("a"), event("a", 1)).has_value());
  EXPECT_THROW(InMemoryReplayLogTesting::run_locked(log, [] { throw std::runtime_error("boom"); }),
               std::runtime_error);
  const std::string poisoned = "stream operation failed: poisoned lock: another task failed inside";
  EXPECT_EQ(log.append_now(ReplayScope("a"), event("a", 2)).error().display(), poisoned);
  EXPECT_EQ(log.replay_after_now(ReplayScope("a"), std::nullopt, std::nullopt).error().display(), poisoned);
  EXPECT_EQ(log.subscribe_now(ReplayScope("a"), std::nullopt).error().display(), poisoned);
  EXPECT_EQ(log.save_snapshot(ReplayScope("a"), ReplaySnapshot{.scope = ReplayScope("a")}).error().display(),
            poisoned);
  EXPECT_EQ(async::run_local(log.compact_snapshot(ReplayScope("a"))).error().display(), poisoned);
}

TEST(ReplaySubscription, SubscriberOpenedMidwaySeesEveryLaterEventOnce) {
  constexpr std::uint64_t kEvents = 10'000;
  InMemoryReplayEventLog log;
  std::atomic<bool> subscribed = false;
  std::thread writer([&] {
    for (std::uint64_t s = 1; s <= kEvents; ++s) {
      ASSERT_TRUE(log.append_now(ReplayScope("a"), event("a", s)).has_value());
      if (s == kEvents / 2) {
        while (!subscribed) std::this_thread::yield();
      }
      if (s % 64 == 0) {
        ASSERT_TRUE(log.append_now(ReplayScope("noise"), event("noise", s)).has_value());
      }
    }
  });
  while (log.replay_after_now(ReplayScope("a"), std::nullopt, std::nullopt)->size() < kEvents / 4) {
    std::this_thread::yield();
  }
  auto subscription = log.subscribe_now(ReplayScope("a"), cursor_at("a", 100)).value();
  subscribed = true;
  std::vector<std::uint64_t> seen;
  async::block_on([&]() -> boost::asio::awaitable<void> {
    while (seen.empty() || seen.back() < kEvents) {
      auto next = co_await subscription.next();
      if (!next.has_value() || !next->has_value()) break;
      seen.push_back((*next)->sequence);
    }
  }());
  writer.join();
  ASSERT_EQ(seen.size(), kEvents - 100);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 101 + i);
}

TEST(ReplaySubscription, ConcurrentWritersReachEverySubscriberOnceInSequenceOrder) {
  constexpr std::uint64_t kEvents = 10'000;
  InMemoryReplayEventLog log;
  const auto followed = testing::follow_concurrent_appends(
      log, ReplayScope("a"), [](std::uint64_t s) { return event("a", s); }, 8, 3, kEvents);
  EXPECT_EQ(followed.failed_appends, 0u);
  for (const auto& seen : followed.seen) EXPECT_EQ(testing::departure_from_sequence(seen, kEvents), "");
}

}  // namespace
}  // namespace quorvantis::stream
