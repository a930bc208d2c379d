#pragma once
// Shortening long texts for replay to a model: a head and a tail around a note of how much was left
// out. Lengths count Unicode scalar values and cuts fall on their boundaries.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvantis::filters {

struct HeadTailCut {
  std::string_view head;
  // Scalar values between head and tail.
  std::size_t omitted = 0;
  // Empty for a head-only cut.
  std::string_view tail;
};

// Nothing when `text` has at most `threshold` scalar values; otherwise its first `head` and last
// `tail` of them (at most the whole text between them).
std::optional<HeadTailCut> cut_head_tail(std::string_view text, std::size_t threshold, std::size_t head,
                                         std::size_t tail);

}  // namespace quorvantis::filters
