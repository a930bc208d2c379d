#include "quorvantis/filters/text_cut.hpp"

#include <algorithm>

#include "quorvantis/base/utf8.hpp"

namespace quorvantis::filters {

std::optional<HeadTailCut> cut_head_tail(std::string_view text, std::size_t threshold, std::size_t head,
                                         std::size_t tail) {
  const auto count = base::utf8_scalar_count(text);
  if (count <= threshold) return std::nullopt;
  head = std::min(head, count);
  tail = std::min(tail, count - head);
  HeadTailCut cut;
  cut.head = base::utf8_prefix_scalars(text, head);
  cut.omitted = count - head - tail;
  cut.tail = text.substr(base::utf8_prefix_scalars(text, count - tail).size());
  return cut;
}

}  // namespace quorvantis::filters
