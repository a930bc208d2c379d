#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// A fixture of the replay-log tests, for any `ReplayEventLog`: writers append one scope's events
// at once while live subscribers follow the scope.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/stream/in_memory_replay_log.hpp"

namespace quorvantis::stream::testing {

struct FollowedAppends {
  // Per subscription, the sequences it handed out, in order.
  std::vector<std::vector<std::uint64_t>> seen;
  std::size_t failed_appends = 0;
};

// `writers` threads append the events of `scope`, sequences 1 to `events`, in turn: each appends
// its position as soon as the one before is stored, while the append that stored it may still be
// going on. Every subscription but the last is opened before the appends start, the last one
// while they are under way; each is followed on a thread of its own until it handed out the last
// position.
inline FollowedAppends follow_concurrent_appends(ReplayEventLog& log, const ReplayScope& scope,
                                                 const std::function<ReplayEvent(std::uint64_t)>& event_at,
                                                 std::size_t writers, std::size_t subscribers, std::uint64_t events) {
  FollowedAppends out;
  out.seen.resize(subscribers);
  std::vector<ReplaySubscription> subscriptions(subscribers);
  std::vector<std::thread> threads;
  const auto follow = [&](std::size_t i) {
    subscriptions[i] = async::run_local(log.subscribe(scope, std::nullopt)).value();
    threads.emplace_back([&, i] {
      auto& seen = out.seen[i];
      async::run_local([&]() -> boost::asio::awaitable<void> {
        while (seen.empty() || seen.back() < events) {
          auto next = co_await subscriptions[i].next();
          if (!next || !*next) break;
          seen.push_back((*next)->sequence);
        }
      }());
    });
  };
  for (std::size_t i = 0; i + 1 < subscribers; ++i) follow(i);

  std::atomic<std::size_t> failed = 0;
  // The last position whose append has begun.
  std::atomic<std::uint64_t> begun = 0;
  for (std::size_t w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      async::run_local([&]() -> boost::asio::awaitable<void> {
        for (std::uint64_t s = w + 1; s <= events; s += writers) {
          // The position before is stored, by another writer, before this one is appended; the
          // append that stored it may still be going on. (Named arguments: GCC 12 destroys
          // temporaries made inside a co_await expression twice.)
          while (begun.load() + 1 < s) std::this_thread::yield();
          std::optional<ReplayCursor> before;
          if (s > 2) {
            before = ReplayCursor{.family = ReplayCursorFamily::replay_event, .scope = scope, .sequence = s - 2};
          }
          while (s > 1) {
            auto stored = co_await log.replay_after(scope, before, 1);
            if (stored && !stored->empty() && stored->front().sequence == s - 1) break;
            std::this_thread::yield();
          }
          begun.store(s);
          auto event = event_at(s);
          auto appended = co_await log.append(scope, std::move(event));
          if (!appended) ++failed;
        }
      }());
    });
  }
  const ReplayCursor quarter{.family = ReplayCursorFamily::replay_event, .scope = scope, .sequence = events / 4};
  while (async::run_local(log.replay_after(scope, quarter, 1)).value().empty()) std::this_thread::yield();
  follow(subscribers - 1);

  for (auto& thread : threads) thread.join();
  out.failed_appends = failed;
  return out;
}

// Empty when `seen` is exactly the sequences 1 to `events`; else where it first departs from them.
inline std::string departure_from_sequence(const std::vector<std::uint64_t>& seen, std::uint64_t events) {
  for (std::size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] != i + 1) return fmt::format("sequence {} handed out at position {}", seen[i], i + 1);
  }
  if (seen.size() != events) return fmt::format("{} of {} events handed out", seen.size(), events);
  return {};
}

}  // namespace quorvantis::stream::testing
