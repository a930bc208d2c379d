#include "quorvantis/filters/text_cut.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "quorvantis/base/utf8.hpp"

namespace quorvantis::filters {

namespace {

struct CutScalarCount {
  std::size_t count = 0;
  bool valid = true;
};

// The count of `base::utf8_scalar_count` (an invalid byte counts as one), with runs of ASCII taken
// eight bytes at a time: the texts cut here are mostly long ASCII tool output.
CutScalarCount count_cut_scalars(std::string_view text) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  CutScalarCount result;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      if ((word & kHighBits) == 0) {
        result.count += 8;
        pos += 8;
        continue;
      }
    }
    const auto length = base::utf8_sequence_length(text, pos);
    if (length == 0) result.valid = false;
    pos += std::max<std::size_t>(length, 1);
    ++result.count;
  }
  return result;
}

// Where the last `scalars` scalar values of a valid text begin: each starts at a byte that is not a
// continuation byte.
std::size_t valid_suffix_start(std::string_view text, std::size_t scalars) {
  std::size_t pos = text.size();
  for (; scalars > 0 && pos > 0; --scalars) {
    do {
      --pos;
    } while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80);
  }
  return pos;
}

}  // namespace

std::optional<HeadTailCut> cut_head_tail(std::string_view text, std::size_t threshold, std::size_t head,
                                         std::size_t tail) {
  // A text never holds more scalar values than bytes.
  if (text.size() <= threshold) return std::nullopt;
  const auto [count, valid] = count_cut_scalars(text);
  if (count <= threshold) return std::nullopt;
  head = std::min(head, count);
  tail = std::min(tail, count - head);
  const auto tail_start =
      valid ? valid_suffix_start(text, tail) : base::utf8_prefix_scalars(text, count - tail).size();
  return HeadTailCut{.head = base::utf8_prefix_scalars(text, head), .omitted = count - head - tail,
                     .tail = text.substr(tail_start)};
}

}  // namespace quorvantis::filters
