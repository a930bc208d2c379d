#include "quorvantis/async/frame_pool.hpp"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace quorvantis::async {
namespace {

TEST(FramePool, FreedFramesServeTheNextOfTheirSizeClass) {
  // Sizes in one 64-byte class share blocks; the pool hands back the most recently freed one.
  void* first = detail::allocate_frame(1000);
  std::memset(first, 0xab, 1000);
  detail::deallocate_frame(first, 1000);
  void* other = detail::allocate_frame(2000);
  EXPECT_NE(other, first);
  void* again = detail::allocate_frame(970);
  EXPECT_EQ(again, first);
  std::memset(again, 0xcd, 970);

  // Frames beyond the largest class come from the heap and go back to it.
  void* huge = detail::allocate_frame(64 * 1024);
  std::memset(huge, 0, 64 * 1024);
  detail::deallocate_frame(huge, 64 * 1024);
  detail::deallocate_frame(other, 2000);
  detail::deallocate_frame(again, 970);
}

TEST(FramePool, FramesCrossThreadsAndOutliveTheirThreadsPool) {
  // A frame made on one thread and freed on another joins the freeing thread's pool; a thread's pool
  // gives its frames back when the thread ends.
  void* made = detail::allocate_frame(4000);
  std::thread([made] {
    detail::deallocate_frame(made, 4000);
    void* reused = detail::allocate_frame(4000);
    EXPECT_EQ(reused, made);
    detail::deallocate_frame(reused, 4000);
    for (int i = 0; i < 100; ++i) detail::deallocate_frame(detail::allocate_frame(64 * (i + 1)), 64 * (i + 1));
  }).join();
}

}  // namespace
}  // namespace quorvantis::async
