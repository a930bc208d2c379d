#include "quorvantis/async/frame_pool.hpp"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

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

#if defined(__SANITIZE_ADDRESS__)
TEST(FramePool, KeptFramesArePoisonedUntilHandedOutAgain) {
  // A use after free of a pooled frame must still be caught by the address sanitizer.
  void* frame = detail::allocate_frame(3000);
  EXPECT_FALSE(__asan_address_is_poisoned(static_cast<char*>(frame) + 2999));
  detail::deallocate_frame(frame, 3000);
  EXPECT_TRUE(__asan_address_is_poisoned(frame));
  EXPECT_TRUE(__asan_address_is_poisoned(static_cast<char*>(frame) + 2999));
  void* again = detail::allocate_frame(3000);
  ASSERT_EQ(again, frame);
  EXPECT_EQ(__asan_region_is_poisoned(again, 3000), nullptr);
  detail::deallocate_frame(again, 3000);
}
#endif

}  // namespace
}  // namespace quorvantis::async
