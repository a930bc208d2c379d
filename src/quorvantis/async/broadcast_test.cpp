#include "quorvantis/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quorvantis/async/block_on.hpp"

namespace quorvantis::async {
namespace {

using Kind = BroadcastRecvError::Kind;

TEST(Broadcast, EveryReceiverGetsWhatWasSentAfterItSubscribed) {
  auto sender = broadcast_channel<int>(4);
  EXPECT_FALSE(sender.send(0));  // nobody listens: nothing kept
  auto first = sender.subscribe();
  EXPECT_TRUE(sender.send(1));
  auto second = sender.subscribe();
  EXPECT_TRUE(sender.send(2));

  EXPECT_EQ(first.try_recv(), 1);
  EXPECT_EQ(first.try_recv(), 2);
  EXPECT_EQ(first.try_recv().error().kind, Kind::empty);
  EXPECT_EQ(second.try_recv(), 2);
  EXPECT_EQ(sender.receiver_count(), 2u);
}

TEST(Broadcast, SlowReceiverLosesTheOldestAndLearnsHowMany) {
  auto sender = broadcast_channel<int>(3);
  auto receiver = sender.subscribe();
  for (int i = 1; i <= 5; ++i) sender.send(i);
  EXPECT_EQ(receiver.try_recv().error(), (BroadcastRecvError{Kind::lagged, 2}));
  EXPECT_EQ(receiver.try_recv(), 3);
  EXPECT_EQ(receiver.try_recv(), 4);
  EXPECT_EQ(receiver.try_recv(), 5);
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceDrained) {
  auto sender = std::make_optional(broadcast_channel<int>(2));
  auto receiver = sender->subscribe();
  sender->send(7);
  sender.reset();
  EXPECT_EQ(block_on(receiver.recv()), 7);
  EXPECT_EQ(block_on(receiver.recv()).error().kind, Kind::closed);
}

TEST(Broadcast, WaitingReceiverWakesOnSend) {
  auto sender = broadcast_channel<int>(256);
  auto receiver = sender.subscribe();
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) sender.send(i);
  });
  std::vector<int> seen;
  std::uint64_t missed = 0;
  while (seen.size() + missed < 1000) {
    auto value = block_on(receiver.recv());
    if (value) {
      seen.push_back(*value);
    } else {
      ASSERT_EQ(value.error().kind, Kind::lagged);
      missed += value.error().missed;
    }
  }
  producer.join();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 999);
}

}  // namespace
}  // namespace quorvantis::async
