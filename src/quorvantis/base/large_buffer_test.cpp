#include "quorvantis/base/large_buffer.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace quorvantis::base {
namespace {

using large_buffers::blocks_in_use;
using large_buffers::kept_bytes;
using large_buffers::kMapped;

constexpr std::size_t kMB = std::size_t{1} << 20;

struct Block {
  explicit Block(std::size_t bytes) : size(bytes), data(large_buffers::allocate(bytes)) {}
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { large_buffers::deallocate(data); }
  std::size_t size;
  void* data;
};

TEST(LargeBuffers, LargeTextsAreMappedAndNothingIsKeptOnceNoneIsInUse) {
  ASSERT_EQ(blocks_in_use(), 0U);
  {
    LargeString small(kMapped / 2, 's');
    EXPECT_EQ(blocks_in_use(), 0U) << "a small text is the allocator's";
    LargeString text;
    for (int i = 0; i < 3000; ++i) text.append(1000, static_cast<char>('a' + i % 26));
    EXPECT_EQ(blocks_in_use(), 1U);
    EXPECT_GE(large_buffers::usable_size(text.data()), text.size());
    EXPECT_EQ(text[2999 * 1000], static_cast<char>('a' + 2999 % 26));
    // Each block the text grew out of was given back while the text's next one was in use.
    EXPECT_GT(kept_bytes(), 0U);
  }
  EXPECT_EQ(blocks_in_use(), 0U);
  EXPECT_EQ(kept_bytes(), 0U);
}

TEST(LargeBuffers, AGivenBackBlockServesTheNextAboutAsLarge) {
  const Block held(kMapped);
  void* first = nullptr;
  {
    const Block block(8 * kMB);
    first = block.data;
    std::memset(block.data, 1, block.size);
  }
  EXPECT_GE(kept_bytes(), 8 * kMB);
  struct Case {
    std::size_t bytes;
    bool reused;
  };
  // Larger than the kept block, or so much smaller that most of it would lie unused: mapped anew.
  for (const auto& c : {Case{9 * kMB, false}, Case{kMapped, false}, Case{7 * kMB, true}}) {
    const Block block(c.bytes);
    EXPECT_EQ(block.data == first, c.reused) << c.bytes;
  }
  EXPECT_EQ(blocks_in_use(), 1U);
}

TEST(LargeBuffers, WhatIsKeptStaysWithinItsBoundsAndMakesWayForLargerBlocks) {
  const Block held(kMapped);
  {
    std::vector<std::unique_ptr<Block>> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(std::make_unique<Block>(12 * kMB));
  }
  EXPECT_LE(kept_bytes(), large_buffers::kKeptBytes);
  EXPECT_LE(kept_bytes(), large_buffers::kKeptBlocks * (12 * kMB + 4096));
  void* larger = nullptr;
  {
    const Block block(30 * kMB);
    larger = block.data;
  }
  const Block again(30 * kMB);
  EXPECT_EQ(again.data, larger) << "the larger block was kept in place of a smaller one";
  EXPECT_LE(kept_bytes(), large_buffers::kKeptBytes);
}

TEST(LargeBuffers, ThreadsGivingBlocksBackLeaveNothingKept) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        LargeString text(kMapped + static_cast<std::size_t>((i * 7 + t) % 5) * kMB, 'x');
        text.back() = 'y';
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(blocks_in_use(), 0U);
  EXPECT_EQ(kept_bytes(), 0U);
}

// A child forked while blocks are kept and in use has its own copies of both: it reuses, frees and
// releases them as its own, and the parent's are left as they were.
TEST(LargeBuffers, AForkedChildUsesAndReleasesWhatItInherited) {
  auto held = std::make_unique<Block>(2 * kMB);
  void* kept_block = nullptr;
  {
    const Block block(4 * kMB);
    kept_block = block.data;
  }
  const auto kept_before = kept_bytes();
  ASSERT_GT(kept_before, 0U);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);
    bool ok = false;
    {
      const Block block(4 * kMB);
      std::memset(block.data, 2, block.size);
      ok = block.data == kept_block && kept_bytes() == 0;
    }
    held.reset();
    ok = ok && blocks_in_use() == 0 && kept_bytes() == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(kept_bytes(), kept_before);
  EXPECT_EQ(blocks_in_use(), 1U);
  held.reset();
  EXPECT_EQ(kept_bytes(), 0U);
}

}  // namespace
}  // namespace quorvantis::base
