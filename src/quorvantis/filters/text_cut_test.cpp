#include "quorvantis/filters/text_cut.hpp"

#include <gtest/gtest.h>

namespace quorvantis::filters {
namespace {

TEST(TextCut, HeadAndTailOnScalarBoundaries) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t threshold, head, tail;
    std::optional<std::string> expected;  // head|omitted|tail
  };
  const std::vector<Case> cases = {
      {"at the threshold", "abcde", 5, 2, 2, std::nullopt},
      {"multi-byte within the threshold", "\u00e9\u00e9\u00e9", 3, 1, 1, std::nullopt},
      {"one over", "abcdef", 5, 2, 2, "ab|2|ef"},
      {"multi-byte at both cuts", "\u00e9\u4e2d\U0001F600xy\u00e9\u4e2d", 5, 2, 2, "\u00e9\u4e2d|3|\u00e9\u4e2d"},
      {"an invalid byte counts as one", "a\xff" "bcd\xfe", 5, 2, 1, "a\xff|3|\xfe"},
      {"long ASCII runs, then multi-byte", "abcdefghijklmnopq\u00e9\u00e9", 5, 2, 2, "ab|15|\u00e9\u00e9"},
      {"head only", "abcdefgh", 5, 3, 0, "abc|5|"},
      {"head and tail overlap", "abcdef", 5, 4, 4, "abcd|0|ef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cut = cut_head_tail(c.text, c.threshold, c.head, c.tail);
    ASSERT_EQ(cut.has_value(), c.expected.has_value());
    if (cut) {
      EXPECT_EQ(std::string(cut->head) + "|" + std::to_string(cut->omitted) + "|" + std::string(cut->tail),
                *c.expected);
    }
  }
}

}  // namespace
}  // namespace quorvantis::filters
