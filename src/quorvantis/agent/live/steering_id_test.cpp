#include "quorvantis/agent/live/steering_id.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace quorvantis::agent {
namespace {

using std::chrono::nanoseconds;

TEST(SteeringId, FollowsTheClockButNeverRepeatsWhenItStallsOrStepsBack) {
  base::ManualClock clock(base::Timestamp{nanoseconds{1'000}});
  SteeringIdSequence ids;
  EXPECT_EQ(ids.next(clock), "steering-1000");
  EXPECT_EQ(ids.next(clock), "steering-1001") << "same tick";
  clock.set(base::Timestamp{nanoseconds{500}});
  EXPECT_EQ(ids.next(clock), "steering-1002") << "clock stepped back";
  clock.set(base::Timestamp{nanoseconds{5'000}});
  EXPECT_EQ(ids.next(clock), "steering-5000") << "clock ahead again";
  clock.set(base::Timestamp{nanoseconds{-7}});
  EXPECT_EQ(ids.next(clock), "steering-5001") << "before the epoch reads as 0";

  SteeringIdSequence fresh;
  EXPECT_EQ(fresh.next(clock), "steering-1") << "a fresh sequence before the epoch";
}

TEST(SteeringId, ThreadsOnAFrozenClockGetDistinctIds) {
  const base::ManualClock clock(base::Timestamp{nanoseconds{42}});
  SteeringIdSequence ids;
  std::vector<std::vector<std::string>> taken(4);
  std::vector<std::thread> threads;
  for (auto& mine : taken) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) mine.push_back(ids.next(clock));
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& mine : taken) distinct.insert(mine.begin(), mine.end());
  EXPECT_EQ(distinct.size(), 2000u);
}

}  // namespace
}  // namespace quorvantis::agent
