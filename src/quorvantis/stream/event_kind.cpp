#include "quorvantis/stream/event_kind.hpp"

#include <algorithm>

#include "quorvantis/base/ascii.hpp"

namespace quorvantis::stream {

std::string normalize_event_kind(std::string_view kind) {
  std::string out(kind);
  for (char& c : out) {
    c = base::ascii_lower(c);
    if (c == '-' || c == '.') c = '_';
  }
  return out;
}

bool custom_event_kind_matches(std::string_view normalized_kind, std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view name) {
    if (normalized_kind == name) return true;
    return normalized_kind.size() > name.size() && normalized_kind.ends_with(name) &&
           normalized_kind[normalized_kind.size() - name.size() - 1] == '_';
  });
}

}  // namespace quorvantis::stream
