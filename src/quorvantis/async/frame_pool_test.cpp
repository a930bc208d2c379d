#include "quorvantis/async/frame_pool.hpp"

#include <cstring>
#include <thread>
#include <vector>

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

TEST(FramePool, AThreadKeepsNoMoreFramesThanItHadOutAtOnce) {
  // Frames made on one thread and freed on another (a task started from Python ends on a worker)
  // go back to the heap: the freeing thread never takes them, so keeping them only grows it.
  constexpr std::size_t kSize = 1400;
  constexpr std::size_t kClassBytes = 1408;
  std::vector<void*> foreign;
  for (int i = 0; i < 1000; ++i) foreign.push_back(detail::allocate_frame(kSize));
  std::thread([&foreign] {
    for (std::size_t i = 0; i < 500; ++i) detail::deallocate_frame(foreign[i], kSize);
    EXPECT_EQ(detail::kept_frame_bytes(), 0u);

    // The thread's own frames come back to its pool and serve it again.
    std::vector<void*> own;
    for (int i = 0; i < 3; ++i) own.push_back(detail::allocate_frame(kSize));
    for (void* frame : own) detail::deallocate_frame(frame, kSize);
    EXPECT_EQ(detail::kept_frame_bytes(), 3 * kClassBytes);
    for (void*& frame : own) frame = detail::allocate_frame(kSize - 30);
    EXPECT_EQ(detail::kept_frame_bytes(), 0u);

    // While its own are out, a foreign frame may take one's place, but never adds to what is kept.
    for (std::size_t i = 500; i < 502; ++i) detail::deallocate_frame(foreign[i], kSize);
    for (void* frame : own) detail::deallocate_frame(frame, kSize);
    EXPECT_EQ(detail::kept_frame_bytes(), 3 * kClassBytes);
    for (std::size_t i = 502; i < foreign.size(); ++i) detail::deallocate_frame(foreign[i], kSize);
    EXPECT_EQ(detail::kept_frame_bytes(), 3 * kClassBytes);

    // The pool gives what it keeps back when the thread ends.
    for (int i = 0; i < 100; ++i) detail::deallocate_frame(detail::allocate_frame(64 * (i + 1)), 64 * (i + 1));
  }).join();
}

// Defined in every build, so its CTest entry, read from this source, reports it skipped rather than
// passed without it.
TEST(FramePool, KeptFramesArePoisonedUntilHandedOutAgain) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the address sanitizer";
#else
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
#endif
}

}  // namespace
}  // namespace quorvantis::async
