#include "quorvantis/runtime/loop/seeded_random_testing.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvantis::runtime {
namespace {

TEST(SeededRandom, OneSeedOneSequenceWithinBounds) {
  SeededRandom a(7);
  SeededRandom b(7);
  SeededRandom c(8);
  std::vector<std::size_t> first;
  std::vector<std::size_t> second;
  std::vector<std::size_t> other;
  for (int i = 0; i < 64; ++i) {
    first.push_back(a.below(5));
    second.push_back(b.below(5));
    other.push_back(c.below(5));
  }
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  for (auto value : first) EXPECT_LT(value, 5u);
  EXPECT_EQ(SeededRandom(1).below(1), 0u);
}

}  // namespace
}  // namespace quorvantis::runtime
